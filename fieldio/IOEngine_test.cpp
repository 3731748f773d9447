/*
 * Drives IOEngine through its public calls and checks return values, report entries and what
 * arrives on in-memory buses. A typical test writes points to the configuration, builds an engine
 * with or without buses, installs the points and uses the returned handles. Faults arrive as
 * thrown Error objects, which are caught and turned into values so that code, level and info can
 * be compared. Order matters: Interbus settings must be written before the engine is constructed,
 * because the constructor opens the buses, and a point must be written before it is installed.
 */
#include "fieldio/IOEngine.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

#include "tests/support/TestEnvironment.h"
#include "tests/support/IOTestPoints.h"
#include "fieldio/MemoryFieldBus.h"

namespace {

// Runs f once and hands back a copy of the Error it threw, or nullopt when it returned normally.
// Other exception types pass through and fail the test.
template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// Compares the whole info text, so an entry that merely contains the wanted words does not count.
bool Reported(int32_t code, const std::string& info) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo() == info) return true;
  return false;
}

// Joins the two parts without putting a separator between them.
std::string Key(const std::string& rest) { return std::string(IOEngine::kIOConfigKey) + rest; }

// GoogleTest builds a new fixture for each test, so configuration and counters start afresh. The
// buses are shared pointers because the test keeps using them while the engine holds them too: it
// sets inputs and reads outputs behind the engine's back.
class IOEngineTest : public ::testing::Test {
 protected:
  // No bus at all: the whole engine simulates.
  std::unique_ptr<IOEngine> Simulated() { return std::make_unique<IOEngine>(); }
  // The in-memory bus in the Interbus place (and optionally another as CAN).
  std::unique_ptr<IOEngine> OnInterbus(bool withCan = false) {
    // Has to come before the engine is built: without a configured device the constructor leaves
    // Interbus unopened.
    ConfigureInterbus();
    return std::make_unique<IOEngine>(FieldBuses{interbus, withCan ? can : nullptr});
  }
  // CAN needs no configuration here; the Interbus place stays empty.
  std::unique_ptr<IOEngine> OnCan() { return std::make_unique<IOEngine>(FieldBuses{nullptr, can}); }

  // Declared first, so it exists before the buses and is destroyed after them.
  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> interbus = std::make_shared<MemoryFieldBus>("Interbus");
  std::shared_ptr<MemoryFieldBus> can = std::make_shared<MemoryFieldBus>("CAN");
};

// --- construction and the buses --------------------------------------------------------

TEST_F(IOEngineTest, WithoutBusesTheEngineSimulatesAndSaysSo) {
  auto engine = Simulated();
  EXPECT_TRUE(engine->IsSimulating());
  EXPECT_FALSE(engine->IsBusAvailable(BUS_INTERBUS));
  EXPECT_FALSE(engine->IsBusAvailable(BUS_CAN));
  // Both buses are missing, yet there is a single report for the engine as a whole, not one per
  // bus.
  ASSERT_EQ(TestEnvironment::ListEntries(19).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(19)[0].GetLevel(), Error::FATAL);
  EXPECT_TRUE(TestEnvironment::ListEntries(2029).empty());
  // Without CAN the sync call answers false and does not throw.
  EXPECT_FALSE(engine->SendCanSyncMessage());
}

TEST_F(IOEngineTest, OpensCanAndInterbusAndStartsCan) {
  // The frequency is configured as text and must come back as the number 62.5.
  ConfigureInterbus("IBS_PCI_SC/I-T", "62.5");
  IOEngine engine(FieldBuses{interbus, can});
  EXPECT_FALSE(engine.IsSimulating());
  EXPECT_TRUE(engine.IsBusAvailable(BUS_INTERBUS));
  EXPECT_TRUE(engine.IsBusAvailable(BUS_CAN));
  EXPECT_FLOAT_EQ(engine.GetInterbusFrequency(), 62.5f);
  EXPECT_TRUE(Reported(2029, "CAN Bus initialized!"));
  EXPECT_TRUE(Reported(2029, "Interbus initialized!"));
  // The constructor must also start CAN after opening it. MemoryFieldBus only counts the starts,
  // so a second one would show up here.
  EXPECT_EQ(can->StartCount(), 1u);
  EXPECT_TRUE(TestEnvironment::ListEntries(19).empty());
  EXPECT_TRUE(engine.SendCanSyncMessage());
  EXPECT_EQ(can->SyncCount(), 1u);
}

TEST_F(IOEngineTest, InterbusIsOpenedOnlyWhenItsDeviceIsConfigured) {
  // An Interbus object is passed in, but no device name is configured, so the engine must not
  // touch it.
  IOEngine engine(FieldBuses{interbus, can});
  EXPECT_EQ(interbus->OpenCount(), 0u);
  EXPECT_FALSE(engine.IsBusAvailable(BUS_INTERBUS));
  // The opened CAN bus alone keeps the engine out of simulation.
  EXPECT_FALSE(engine.IsSimulating());
  // 50 is the value reported when no frequency has been configured.
  EXPECT_FLOAT_EQ(engine.GetInterbusFrequency(), 50.0f);
  EXPECT_TRUE(TestEnvironment::ListEntries(19).empty());  // nothing wanted, nothing lost
}

TEST_F(IOEngineTest, DeviceNameWithoutFrequencyIsAConfigurationFault) {
  ConfigureInterbus("IBS_PCI_SC/I-T", std::nullopt);
  // The constructor itself throws, so the engine is built inside the lambda and no object remains
  // afterwards.
  auto error = Thrown([&] { IOEngine engine(FieldBuses{interbus, can}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 203);
  // The info names the missing value, not the device that was configured.
  EXPECT_EQ(error->GetInfo(), "InterbusFreq[Hz]");
}

TEST_F(IOEngineTest, AFailedInterbusOpenLeavesCanWorking) {
  // Must be set before the engine exists, since the constructor makes the first open attempt.
  interbus->SetOpenResult(false);
  auto engine = OnInterbus(/*withCan=*/true);
  EXPECT_FALSE(engine->IsSimulating());
  EXPECT_FALSE(engine->IsBusAvailable(BUS_INTERBUS));
  EXPECT_TRUE(engine->IsBusAvailable(BUS_CAN));
  const auto reports = TestEnvironment::ListEntries(19);
  // One report only: it names the lost bus and says that the other one continues.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].GetInfo().find("Interbus"), std::string::npos);
  EXPECT_NE(reports[0].GetInfo().find("CAN goes on"), std::string::npos);
}

// --- address checks ------------------------------------------------------------------

struct AddressCase {
  // Shown by SCOPED_TRACE when a check fails, so that the table row can be found.
  const char* label;
  // Installed first and expected to succeed; the second point is the one being judged.
  PointShape first;
  PointShape second;
  const char* expectedInfo;  // null: the second point is accepted
};

// Builds a digital point with default 0. The default matters even for active points: a simulated
// engine treats each point as inactive and refuses one without DefaultVal.
PointShape Digital(const char* name, int32_t type, int32_t node, int32_t bit, bool active,
                  int32_t width = 2) {
  PointShape p;
  p.path = "Automation\\Loader";
  p.name = name;
  p.type = type;
  p.node = node;
  p.bit = bit;
  p.active = active;
  p.width = width;
  p.defaultVal = 0;
  return p;
}

TEST_F(IOEngineTest, AddressChecks) {
  using namespace ModuleType;
  // The point being installed (B) appears with its full key, the one already in the list (A) with
  // name and path.
  const std::string sameAddress =
      "The two IO-Modules (" + Key("Automation\\Loader\\B") +
      " and A(Path:Automation\\Loader)) are using the same address.";
  const std::string widths =
      "Two IO-Modules (IOConfig\\Automation\\Loader\\B and A(Automation\\Loader)) are using the "
      "same 'Node' but differs in 'ModuleByteCnt'. This is not allowed.";
  // The rows keep raw pointers into the two strings above, which therefore have to outlive the
  // table.
  const AddressCase cases[] = {
      {"same node, bit and type, both active", Digital("A", IBS_DIGITALIN, 4, 3, true),
       Digital("B", IBS_DIGITALIN, 4, 3, true), sameAddress.c_str()},
      {"first inactive", Digital("A", IBS_DIGITALIN, 4, 3, false),
       Digital("B", IBS_DIGITALIN, 4, 3, true), nullptr},
      {"second inactive", Digital("A", IBS_DIGITALIN, 4, 3, true),
       Digital("B", IBS_DIGITALIN, 4, 3, false), nullptr},
      {"other bit", Digital("A", IBS_DIGITALIN, 4, 3, true), Digital("B", IBS_DIGITALIN, 4, 4, true),
       nullptr},
      {"input and output on one address", Digital("A", IBS_DIGITALIN, 4, 3, true),
       Digital("B", IBS_DIGITALOUT, 4, 3, true), nullptr},
      {"same node, other width", Digital("A", IBS_DIGITALOUT, 4, 1, true, 2),
       Digital("B", IBS_DIGITALOUT, 4, 2, true, 1), widths.c_str()},
      {"other width, one inactive", Digital("A", IBS_DIGITALOUT, 4, 1, true, 2),
       Digital("B", IBS_DIGITALOUT, 4, 2, false, 1), nullptr},
      {"CAN: same node, bit and type", Digital("A", CAN_DIGITALIN, 7, 2, true),
       Digital("B", CAN_DIGITALIN, 7, 2, true), sameAddress.c_str()},
      {"CAN: the width is not compared", Digital("A", CAN_DIGITALOUT, 7, 1, true, 2),
       Digital("B", CAN_DIGITALOUT, 7, 2, true, 1), nullptr},
  };
  for (const AddressCase& c : cases) {
    // Each row runs with and without buses and must give the same result. Simulation makes the
    // points inactive, but the address checks go by the configured activity, so a conflict is
    // found in both passes.
    for (bool simulated : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (simulated ? " (simulated)" : " (on buses)"));
      // New buses and a new engine for each pass, so that records from an earlier row cannot cause
      // a conflict.
      auto ib = std::make_shared<MemoryFieldBus>("Interbus");
      auto canBus = std::make_shared<MemoryFieldBus>("CAN");
      // The setting stays written for later rows; their simulated engines receive no bus objects,
      // so it does not change them.
      if (!simulated) ConfigureInterbus();
      IOEngine engine(simulated ? FieldBuses{} : FieldBuses{ib, canBus});
      WritePoint(c.first);
      WritePoint(c.second);
      // Not wrapped in Thrown: a fault in the first point is unexpected and should fail the test
      // directly.
      engine.InstallIOModule(c.first.name, c.first.path);
      auto error = Thrown([&] { engine.InstallIOModule(c.second.name, c.second.path); });
      if (c.expectedInfo == nullptr) {
        // GoogleTest evaluates the streamed text only when the check fails, so the empty optional
        // is not dereferenced on success.
        EXPECT_FALSE(error) << error->GetInfo();
        EXPECT_EQ(engine.GetModuleCount(), 2);
      } else {
        // ASSERT leaves the test at once, which keeps the lines below from reading an empty
        // optional.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->GetCode(), 211);
        EXPECT_EQ(error->GetLevel(), Error::FATAL);
        EXPECT_EQ(error->GetInfo(), c.expectedInfo);
        EXPECT_EQ(engine.GetModuleCount(), 1);  // the list is unchanged
      }
    }
  }
}

TEST_F(IOEngineTest, PcpReservationsKeepTheirWords) {
  using namespace ModuleType;
  auto engine = OnInterbus();
  PCPCONFIG pcp;
  // 9 is the Interbus serial terminal, with one reserved word for input and a different one for
  // output.
  pcp.pcpType = 9;
  pcp.name = "COM_PCP";
  pcp.nodeIn = 10;
  pcp.nodeOut = 12;
  pcp.active = true;
  const int reservation = engine->ReservePcpModule(pcp);
  // The reservation has a handle and a place in the list but no module object, so it does not
  // count as installed.
  EXPECT_FALSE(engine->IsModuleInstalled(reservation));

  struct Case {
    PointShape point;
    // A printf pattern whose %s stands for the point's key, or null when the point must be
    // accepted.
    const char* expected;
  } cases[] = {
      {Digital("In10", IBS_DIGITALIN, 10, 1, true),
       "Address of input signal %s conflicts with the adress range of the PCP module COM_PCP"},
      {Digital("Out12", IBS_DIGITALOUT, 12, 1, true),
       "Address of output signal %s conflicts with the adress range of the PCP module COM_PCP"},
      {Digital("In12", IBS_DIGITALIN, 12, 1, true), nullptr},   // only the input word
      {Digital("Out10", IBS_DIGITALOUT, 10, 1, true), nullptr},  // only the output word
      {Digital("In10Off", IBS_DIGITALIN, 10, 2, false), nullptr},
  };
  // All rows use the same engine, so accepted points stay in the list. Their addresses are chosen
  // not to collide with each other, which leaves the reservation as the only possible cause of a
  // fault.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point.name);
    WritePoint(c.point);
    auto error = Thrown([&] { engine->InstallIOModule(c.point.name, c.point.path); });
    if (c.expected == nullptr) {
      EXPECT_FALSE(error);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), 211);
    char text[512];
    // For the first row the text names the key of In10 followed by COM_PCP, which shows that the
    // fault blames the new point and names the reservation.
    std::snprintf(text, sizeof text, c.expected, PointKey(c.point).c_str());
    EXPECT_EQ(error->GetInfo(), text);
  }

  // An inactive reservation keeps nothing.
  pcp.name = "COM_OFF";
  // The input word moves to 20, a node not used so far, so only this inactive reservation could
  // object to In20.
  pcp.nodeIn = 20;
  pcp.active = false;
  engine->ReservePcpModule(pcp);
  const PointShape in20 = Digital("In20", IBS_DIGITALIN, 20, 1, true);
  WritePoint(in20);
  EXPECT_NO_THROW(engine->InstallIOModule(in20.name, in20.path));
}

// --- registry faults -----------------------------------------------------------------

TEST_F(IOEngineTest, ConfigurationFaultsNameWhatIsMissing) {
  using namespace ModuleType;
  struct Case {
    const char* label;
    PointShape point;
    const char* removeValue;  // deleted after writing, or null
    int32_t code;
    std::string info;
  };
  // The valid base point; the variants below each change one thing, so the expected fault has one
  // cause.
  PointShape plain = Digital("P", IBS_DIGITALIN, 1, 1, true);
  PointShape inactiveNoDefault = Digital("P", IBS_DIGITALOUT, 1, 1, false);
  // Digital always fills in a default, so it has to be taken out again.
  inactiveNoDefault.defaultVal.reset();
  PointShape versionOne = plain;
  versionOne.version = 1;
  PointShape motorType = plain;
  motorType.type = LINEAR_MOTOR;
  PointShape analogOut = plain;
  analogOut.type = ANALOG_OUT;
  PointShape canAnalog = plain;
  canAnalog.type = CAN_ANALOGIN;
  const std::string key = Key("Automation\\Loader\\P");
  // A missing Type or DefaultVal is named at the end of the key, whereas a missing Scale or
  // cutBottomBits and version 1 give only the point's key. Code 203 marks faulty configuration;
  // the analog types listed here give 204 with an empty info.
  const Case cases[] = {
      {"no Type", plain, "Type", 203, key + "\\Type"},
      {"no Scale", plain, "Scale", 203, key},
      {"no cutBottomBits", plain, "cutBottomBits", 203, key},
      {"version 1", versionOne, nullptr, 203, key},
      {"inactive without DefaultVal", inactiveNoDefault, nullptr, 203, key + "\\DefaultVal"},
      {"type of another installer", motorType, nullptr, 203, "Automation\\Loader: P"},
      {"AnalogOut", analogOut, nullptr, 204, ""},
      {"CAN analog", canAnalog, nullptr, 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IOEngine engine;  // simulated: every point is inactive and needs its default
    // All rows use the key of P, so writing the point again also puts back a value that the
    // previous row deleted.
    WritePoint(c.point);
    if (c.removeValue != nullptr) RegistryAccess().DeleteValue(PointKey(c.point), c.removeValue);
    auto error = Thrown([&] { engine.InstallIOModule(c.point.name, c.point.path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), c.code);
    EXPECT_EQ(error->GetLevel(), Error::FATAL);
    EXPECT_EQ(error->GetInfo(), c.info);
    // A refused point must leave no record behind, otherwise later handles would shift.
    EXPECT_EQ(engine.GetModuleCount(), 0);
  }
}

TEST_F(IOEngineTest, ADefaultOfTheWrongTypeIsRefused) {
  auto engine = Simulated();
  PointShape p = Digital("Lamp", ModuleType::IBS_DIGITALOUT, 1, 1, true);
  // The DWORD default is removed so that only the text form gets written.
  p.defaultVal.reset();
  p.defaultText = "1";  // a text where a DWORD belongs
  WritePoint(p);
  auto error = Thrown([&] { engine->InstallIOModule(p.name, p.path); });
  ASSERT_TRUE(error);
  // A default of the wrong type gives the same code and info as a missing one.
  EXPECT_EQ(error->GetCode(), 203);
  EXPECT_EQ(error->GetInfo(), PointKey(p) + "\\DefaultVal");
}

// --- access without a bus ------------------------------------------------------------

TEST_F(IOEngineTest, WithoutBusPointsAnswerTheirDefaults) {
  auto engine = Simulated();
  // Both defaults are tried, since an engine that always answered low would pass with 0 alone.
  for (uint32_t def : {0u, 1u}) {
    SCOPED_TRACE(def);
    // Default 0 uses bit 1 and default 1 uses bit 2. The points are configured active, so two of
    // the same type on one bit would be refused; input and output may share a bit.
    const int32_t bit = static_cast<int32_t>(def) + 1;
    PointShape out = Digital(def ? "OutHigh" : "OutLow", ModuleType::IBS_DIGITALOUT, 3, bit, true);
    out.defaultVal = def;
    PointShape in = Digital(def ? "InHigh" : "InLow", ModuleType::IBS_DIGITALIN, 3, bit, true);
    in.defaultVal = def;
    WritePoint(out);
    WritePoint(in);
    const int o = engine->InstallIOModule(out.name, out.path);
    const int i = engine->InstallIOModule(in.name, in.path);
    // Configured active, but reported inactive because there is no bus to work on.
    EXPECT_FALSE(engine->GetIsActive(o));
    EXPECT_EQ(engine->GetDigital(i), def != 0);
    // The level changes in both directions, and neither change may show in the answer.
    for (bool level : {true, false, true}) {
      engine->SetDigital(o, level);
      EXPECT_EQ(engine->GetDigital(o), def != 0);
    }
    // Two pairs is the smallest count accepted. They ask for the opposite of the default, so a
    // stored value would be noticed in the next check.
    EXPECT_TRUE(engine->SetDigitals({{o, def == 0}, {o, def == 0}}));
    EXPECT_EQ(engine->GetDigital(o), def != 0);
  }
}

TEST_F(IOEngineTest, BadHandlesAndTypes) {
  auto engine = Simulated();
  PointShape in = Digital("In", ModuleType::IBS_DIGITALIN, 1, 1, true);
  WritePoint(in);
  // The only record, so its handle is 0 and the list size is 1. Handle 1 is therefore the first
  // one past the end.
  const int i = engine->InstallIOModule(in.name, in.path);

  // Code 214 stands for a handle outside the list, 205 for a valid handle whose point has another
  // type. For SetDigital the 214 info carries just the method name, without handle and list size.
  struct Case {
    const char* label;
    std::function<void()> call;
    int32_t code;
    std::string info;
  } cases[] = {
      {"GetDigital past the end", [&] { engine->GetDigital(1); }, 214,
       "IOEngine::GetDigital (Handle: 1 List size: 1)"},
      {"GetDigital negative", [&] { engine->GetDigital(-1); }, 214,
       "IOEngine::GetDigital (Handle: -1 List size: 1)"},
      {"SetDigital", [&] { engine->SetDigital(5, true); }, 214, "IOEngine::SetDigital"},
      {"GetIsActive", [&] { engine->GetIsActive(9); }, 214,
       "IOEngine::GetIsActive (Handle: 9 List size: 1)"},
      {"GetIbConfig", [&] { IBSIGNALCONFIG c; engine->GetIbConfig(2, c); }, 214,
       "IOEngine::GetIbConfig (Handle: 2 List size: 1)"},
      {"SetDigital on an input", [&] { engine->SetDigital(i, true); }, 205,
       "Module: In, should be: IBS_DIGITALOUT"},
      {"GetAnalog on a digital input", [&] { engine->GetAnalog(i); }, 205,
       "Module: In, should be: IBS_ANALOGIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto error = Thrown(c.call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), c.code);
    EXPECT_EQ(error->GetLevel(), Error::FATAL);
    EXPECT_EQ(error->GetInfo(), c.info);
  }
  // This query answers false for bad handles where the access methods throw, so it can be used to
  // test a handle first.
  EXPECT_FALSE(engine->IsModuleInstalled(-1));
  EXPECT_FALSE(engine->IsModuleInstalled(1));
  EXPECT_TRUE(engine->IsModuleInstalled(i));
}

TEST_F(IOEngineTest, RecordsOfOtherBussesAreRefusedByHandleAccess) {
  auto engine = Simulated();
  PCPCONFIG pcp;
  // A name is needed because an empty one means no reservation.
  pcp.name = "x";
  // The handle lies within the list, so the range check passes and the fault must come from the
  // bus kind of the record.
  const int h = engine->ReservePcpModule(pcp, BUS_ONEWIRE);
  auto error = Thrown([&] { engine->GetDigital(h); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 10000);
  EXPECT_EQ(error->GetInfo(), "GetDigital for odd busses.");
  error = Thrown([&] { engine->SetDigital(h, true); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetInfo(), "SetDigital for odd busses.");
}

// --- on the in-memory bus ------------------------------------------------------------

TEST_F(IOEngineTest, DigitalPointsFollowTheBus) {
  auto engine = OnInterbus();
  PointShape in = Digital("Sensor", ModuleType::IBS_DIGITALIN, 5, 3, true);
  PointShape inv = Digital("SensorInv", ModuleType::IBS_DIGITALIN, 5, 4, true);
  // Each direction has one normal and one inverted point on the same node, so their levels can be
  // compared side by side.
  inv.invert = true;
  PointShape out = Digital("Valve", ModuleType::IBS_DIGITALOUT, 6, 2, true);
  PointShape outInv = Digital("ValveInv", ModuleType::IBS_DIGITALOUT, 6, 3, true);
  outInv.invert = true;
  for (const PointShape* p : {&in, &inv, &out, &outInv}) WritePoint(*p);
  const int i = engine->InstallIOModule(in.name, in.path);
  const int iv = engine->InstallIOModule(inv.name, inv.path);
  const int o = engine->InstallIOModule(out.name, out.path);
  const int ov = engine->InstallIOModule(outInv.name, outInv.path);
  // The report for an installed point carries its address, and ModLength comes from the configured
  // width of 2.
  EXPECT_TRUE(Reported(212, "IOModule: Automation\\Loader\\Sensor Type:IBS_DIGITALIN Node:5 Bit:3 "
                            "ModLength:2 Is Active"));

  // No input has been set, so both bits are 0 on the wire: the normal point reads low and the
  // inverted one high.
  EXPECT_FALSE(engine->GetDigital(i));
  EXPECT_TRUE(engine->GetDigital(iv));
  // This changes the wire only; GetDigital fetches the inputs before it answers, so no separate
  // transfer is needed.
  interbus->SetInput(5, 3, true);
  interbus->SetInput(5, 4, true);
  EXPECT_TRUE(engine->GetDigital(i));
  EXPECT_FALSE(engine->GetDigital(iv));

  engine->SetDigital(o, true);
  engine->SetDigital(ov, true);
  EXPECT_TRUE(interbus->GetOutput(6, 2));
  EXPECT_FALSE(interbus->GetOutput(6, 3));  // inverted on the wire
  EXPECT_TRUE(engine->GetDigital(o));
  // Reading back undoes the inversion: high was sent as 0, and 0 is reported as high again.
  EXPECT_TRUE(engine->GetDigital(ov));
  engine->SetDigital(o, false);
  EXPECT_FALSE(interbus->GetOutput(6, 2));
}

TEST_F(IOEngineTest, SetDigitalsCountsOutsideTwoToSixteenSetNothing) {
  auto engine = OnInterbus();
  std::vector<DigitalPair> pairs;
  // Seventeen outputs, one more than the limit, spread eight to a node: n = 0 is node 0 bit 1, n =
  // 8 is node 1 bit 1 and n = 16 is node 2 bit 1.
  for (int n = 0; n < 17; ++n) {
    PointShape out = Digital(("Out" + std::to_string(n)).c_str(), ModuleType::IBS_DIGITALOUT, n / 8,
                            n % 8 + 1, true);
    WritePoint(out);
    pairs.push_back({engine->InstallIOModule(out.name, out.path), true});
  }
  // Clears what the setup may have counted, so the numbers below belong to the SetDigitals calls.
  interbus->ResetCounters();
  // Tries one pair, all seventeen and none. Each count is refused with false, not with an Error.
  EXPECT_FALSE(engine->SetDigitals(std::span(pairs).first(1)));
  EXPECT_FALSE(engine->SetDigitals(pairs));
  EXPECT_FALSE(engine->SetDigitals(std::span<const DigitalPair>()));
  // The count is checked before the bus is used, so even the valid pairs were not sent.
  EXPECT_EQ(interbus->WriteCount(), 0u);
  EXPECT_EQ(interbus->ReadCount(), 0u);
  for (const DigitalPair& p : pairs) EXPECT_FALSE(engine->GetDigital(p.handle));

  // Sixteen pairs: one write of the outputs and one read of the inputs.
  EXPECT_TRUE(engine->SetDigitals(std::span(pairs).first(16)));
  EXPECT_EQ(interbus->WriteCount(), 1u);
  EXPECT_EQ(interbus->ReadCount(), 1u);
  // The hold that bundles the sixteen changes must be released again, or later outputs would stay
  // in the image.
  EXPECT_FALSE(interbus->IsHeld());
  for (int n = 0; n < 16; ++n) EXPECT_TRUE(interbus->GetOutput(n / 8, n % 8 + 1)) << n;
  EXPECT_FALSE(interbus->GetOutput(2, 1));  // the seventeenth stays off
}

TEST_F(IOEngineTest, SetDigitalsSendsWhatWasSetBeforeAnError) {
  auto engine = OnInterbus();
  PointShape a = Digital("A", ModuleType::IBS_DIGITALOUT, 1, 1, true);
  PointShape b = Digital("B", ModuleType::IBS_DIGITALOUT, 1, 2, true);
  WritePoint(a);
  WritePoint(b);
  const int ha = engine->InstallIOModule(a.name, a.path);
  const int hb = engine->InstallIOModule(b.name, b.path);
  interbus->ResetCounters();
  // The bad handle stands between two good ones: A is set before the fault, B is not reached.
  auto error = Thrown([&] { engine->SetDigitals({{ha, true}, {99, true}, {hb, true}}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 214);
  // The hold has to be released on the error path as well.
  EXPECT_FALSE(interbus->IsHeld());
  // The transfer still takes place after the fault, which is why A arrives on the wire below.
  EXPECT_EQ(interbus->WriteCount(), 1u);
  EXPECT_EQ(interbus->ReadCount(), 1u);
  EXPECT_TRUE(interbus->GetOutput(1, 1));
  EXPECT_FALSE(interbus->GetOutput(1, 2));
  // The hold is gone: a single output goes out at once again.
  engine->SetDigital(hb, true);
  EXPECT_TRUE(interbus->GetOutput(1, 2));
}

TEST_F(IOEngineTest, ATransferFailureReachesTheCaller) {
  auto engine = OnInterbus();
  PointShape in = Digital("In", ModuleType::IBS_DIGITALIN, 1, 1, true);
  WritePoint(in);
  const int i = engine->InstallIOModule(in.name, in.path);
  // Switched on after the installation, so the fault can only come from reading the point.
  interbus->SetTransferFailure(true);
  auto error = Thrown([&] { engine->GetDigital(i); });
  ASSERT_TRUE(error);
  // Code 3 is what MemoryFieldBus throws when reading the inputs fails; the engine passes it on
  // unchanged.
  EXPECT_EQ(error->GetCode(), 3);
}

TEST_F(IOEngineTest, CanPointsUseTheCanBus) {
  auto engine = OnCan();
  PointShape in = Digital("CanIn", ModuleType::CAN_DIGITALIN, 3, 2, true);
  PointShape out = Digital("CanOut", ModuleType::CAN_DIGITALOUT, 3, 5, true);
  WritePoint(in);
  WritePoint(out);
  const int i = engine->InstallIOModule(in.name, in.path);  // handed on to the CAN installer
  const int o = engine->InstallCanIOModule(out.name, out.path);
  EXPECT_TRUE(Reported(212, "CanIOModule: Automation\\Loader\\CanIn Type:CANDigitalIn CanNode:3 "
                            "CanBit:2 Is Active"));
  can->SetInput(3, 2, true);
  EXPECT_TRUE(engine->GetDigital(i));
  engine->SetDigital(o, true);
  EXPECT_TRUE(can->GetOutput(3, 5));
  // Without Interbus each pair goes out on its own.
  can->ResetCounters();
  EXPECT_TRUE(engine->SetDigitals({{o, false}, {o, true}}));
  // Two pairs give two writes, although both address the same output; on Interbus a batch takes
  // one.
  EXPECT_EQ(can->WriteCount(), 2u);
}

TEST_F(IOEngineTest, PointsOfAMissingBusAreInstalledInactive) {
  auto engine = OnCan();  // CAN works, there is no Interbus
  PointShape ib = Digital("IbIn", ModuleType::IBS_DIGITALIN, 1, 1, true);
  // With default 1 a high answer can only come from the default, as no input was set anywhere.
  ib.defaultVal = 1;
  WritePoint(ib);
  const int h = engine->InstallIOModule(ib.name, ib.path);
  EXPECT_FALSE(engine->GetIsActive(h));
  EXPECT_TRUE(engine->GetDigital(h));
  // The query with a handle answers for the bus of that point, not for the engine as a whole.
  EXPECT_TRUE(engine->IsSimulating(h));
  ib.defaultVal.reset();
  ib.name = "IbNoDefault";
  // IbIn still counts as active for the address check, so the second point needs its own bit.
  ib.bit = 2;
  WritePoint(ib);
  auto error = Thrown([&] { engine->InstallIOModule(ib.name, ib.path); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetInfo(), PointKey(ib) + "\\DefaultVal");
}

// --- the buses fall back one by one ---------------------------------------------------

TEST_F(IOEngineTest, AFailedInterbusReopenFallsBackOnlyInterbus) {
  auto engine = OnInterbus(/*withCan=*/true);
  PointShape ibIn = Digital("IbIn", ModuleType::IBS_DIGITALIN, 1, 1, true);
  // The wire will carry 0, so default and bus value can be told apart after the fallback.
  ibIn.defaultVal = 1;
  PointShape ibOut = Digital("IbOut", ModuleType::IBS_DIGITALOUT, 2, 1, true);
  PointShape canIn = Digital("CanIn", ModuleType::CAN_DIGITALIN, 4, 1, true);
  for (const PointShape* p : {&ibIn, &ibOut, &canIn}) WritePoint(*p);
  const int hIn = engine->InstallIOModule(ibIn.name, ibIn.path);
  const int hOut = engine->InstallIOModule(ibOut.name, ibOut.path);
  const int hCan = engine->InstallIOModule(canIn.name, canIn.path);
  // Leaves the output high before the bus is lost; this level is expected back later.
  engine->SetDigital(hOut, true);
  ASSERT_TRUE(interbus->GetOutput(2, 1));

  interbus->SetOpenResult(false);
  // A failed reopen is answered with false and a report, not with an Error.
  EXPECT_FALSE(engine->OpenInterbus());
  const auto reports = TestEnvironment::ListEntries(19);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(),
            "Interbus could not be reopened: its I/O points answer their default values; CAN "
            "goes on.");
  // The engine as a whole does not simulate while CAN works; only the points on Interbus do.
  EXPECT_FALSE(engine->IsSimulating());
  EXPECT_TRUE(engine->IsSimulating(hIn));
  EXPECT_FALSE(engine->IsSimulating(hCan));

  // Interbus points: defaults, nothing driven. CAN: unchanged.
  interbus->SetInput(1, 1, false);
  EXPECT_TRUE(engine->GetDigital(hIn));
  EXPECT_FALSE(engine->GetIsActive(hIn));
  interbus->ResetCounters();
  // Asks for low while the bus is gone: nothing is sent and the remembered high level is not
  // replaced.
  engine->SetDigital(hOut, false);
  EXPECT_EQ(interbus->WriteCount(), 0u);
  EXPECT_TRUE(engine->GetDigital(hOut));  // the last level it had
  can->SetInput(4, 1, true);
  EXPECT_TRUE(engine->GetDigital(hCan));
  EXPECT_TRUE(engine->GetIsActive(hCan));

  // The bus comes back: the points work again.
  interbus->SetOpenResult(true);
  EXPECT_TRUE(engine->OpenInterbus());
  // Now the wire value 0 counts again instead of the default 1. The handles stay valid, so nothing
  // has to be installed anew.
  EXPECT_FALSE(engine->GetDigital(hIn));
  engine->SetDigital(hOut, false);
  // The wire still carried the high level from before the failure, so low here proves that a new
  // write went out.
  EXPECT_FALSE(interbus->GetOutput(2, 1));
}

TEST_F(IOEngineTest, AFailedReopenWithoutCanSimulatesEverything) {
  auto engine = OnInterbus();
  interbus->SetOpenResult(false);
  EXPECT_FALSE(engine->OpenInterbus());
  EXPECT_TRUE(engine->IsSimulating());
  // Without CAN no bus is left, and the report says so in different words from the case above.
  EXPECT_TRUE(Reported(19, "Interbus could not be reopened: all I/O points run simulated."));
}

TEST_F(IOEngineTest, OpenInterbusNeedsTheDeviceName) {
  IOEngine engine(FieldBuses{nullptr, can});
  // The constructor accepts a missing device name, but an explicit open request treats it as a
  // configuration fault.
  auto error = Thrown([&] { engine.OpenInterbus(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 203);
  EXPECT_EQ(error->GetInfo(), "InterbusDeviceName");
}

// --- analog inputs -------------------------------------------------------------------

TEST_F(IOEngineTest, AnalogInputs) {
  auto engine = OnInterbus();
  PointShape p = Digital("Pressure", ModuleType::IBS_ANALOGIN, 9, 0, true);
  // An active point on a working bus can be installed without a default.
  p.defaultVal.reset();
  p.scale = "2";
  p.base = "1";
  p.cutBottomBits = 4;
  WritePoint(p);
  WriteLevels(p, 100, 10, Error::WARNING);
  const int h = engine->InstallIOModule(p.name, p.path);
  interbus->SetInputWord(9, 0x0123);
  // Cutting the lowest four bits turns 0x0123 into 0x0120, which is 288. Divided by the scale 2
  // and raised by the base 1, that gives 145.
  EXPECT_FLOAT_EQ(engine->GetAnalog(h), 0x0120 / 2.0f + 1.0f);
  IBSIGNALCONFIG config;
  engine->GetIbConfig(h, config);
  EXPECT_EQ(config.upperLevel, 100);
  EXPECT_EQ(config.lowerLevel, 10);
  EXPECT_EQ(config.messageLevel, static_cast<int32_t>(Error::WARNING));

  PointShape off = p;
  off.name = "PressureOff";
  off.active = false;
  // Analog defaults are written as text, where digital ones use a DWORD.
  off.defaultText = "2.5";
  WritePoint(off);
  WriteLevels(off, 100, 10, Error::FATAL);
  // The default is returned as it stands; scale and base are not applied, which would have given
  // 2.25. The shared node 9 causes no conflict because this point is inactive.
  EXPECT_FLOAT_EQ(engine->GetAnalog(engine->InstallIOModule(off.name, off.path)), 2.5f);
}

TEST_F(IOEngineTest, AnalogLevelFaults) {
  auto engine = Simulated();
  PointShape p = Digital("Temp", ModuleType::IBS_ANALOGIN, 9, 0, true);
  p.defaultVal.reset();
  // Needed because the engine simulates; without it the missing default could be reported instead
  // of the missing levels.
  p.defaultText = "20";
  WritePoint(p);
  auto error = Thrown([&] { engine->InstallIOModule(p.name, p.path); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetInfo(), PointKey(p) + "\\UpperLevel");
  // DEBUG alone is no valid message level, while FATAL combined with DEBUG is accepted further
  // down.
  WriteLevels(p, 1, 0, Error::DEBUG);
  error = Thrown([&] { engine->InstallIOModule(p.name, p.path); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetInfo(), PointKey(p) + "\\MessageLevel: wrong value");
  WriteLevels(p, 1, 0, Error::FATAL | Error::DEBUG);
  EXPECT_FLOAT_EQ(engine->GetAnalog(engine->InstallIOModule(p.name, p.path)), 20.0f);
}

// --- lists, observers, names ---------------------------------------------------------

TEST_F(IOEngineTest, InputAndOutputLists) {
  auto engine = OnInterbus();
  PointShape in = Digital("In", ModuleType::IBS_DIGITALIN, 5, 3, true);
  PointShape off = Digital("InOff", ModuleType::IBS_DIGITALIN, 5, 4, false);
  // With default 1 the inactive input is listed as High, although nothing was set on its bit.
  off.defaultVal = 1;
  PointShape out = Digital("Out", ModuleType::IBS_DIGITALOUT, 6, 1, true, 1);
  for (const PointShape* p : {&in, &off, &out}) WritePoint(*p);
  engine->InstallIOModule(in.name, in.path);
  engine->InstallIOModule(off.name, off.path);
  engine->InstallIOModule(out.name, out.path);
  interbus->SetInput(5, 3, true);

  std::ostringstream inputs, outputs;
  // The result is the number of installed points, not of lines written: three points, but two
  // input lines here and one output line below.
  EXPECT_EQ(engine->WriteInputList(&inputs), 3);
  EXPECT_EQ(inputs.str(),
            "\tAutomation\\Loader\tIn\tHigh\tNode: 5 Bit: 3 ModulByteCount: 2\n"
            "\tAutomation\\Loader\tInOff\tHigh\t(Not active)\n");
  EXPECT_EQ(engine->WriteOutputList(&outputs), 3);
  EXPECT_EQ(outputs.str(), "\tAutomation\\Loader\tOut\tLow\tNode: 6 Bit: 1 ModulByteCount: 1\n");
  EXPECT_EQ(engine->WriteInputList(nullptr), 0);

  // Without the bus the level is unknown.
  auto simulated = Simulated();
  // The same inactive point as before, now in an engine without buses: its level changes from High
  // to Unknown in the list.
  simulated->InstallIOModule(off.name, off.path);
  std::ostringstream unknown;
  simulated->WriteInputList(&unknown);
  EXPECT_EQ(unknown.str(), "\tAutomation\\Loader\tInOff\tUnknown\t(Not active)\n");
}

TEST_F(IOEngineTest, ModuleTypeNames) {
  // Numbers without a text of their own, such as 17, 20 and -1, give Unknown. The text for 9 is
  // split after \xFC because a hex escape takes in all hex digits that follow, and the next
  // letters, b and e, are such digits.
  const std::pair<int32_t, const char*> names[] = {
      {0, "IBS_ANALOGIN"}, {1, "AnalogOut"},     {2, "IBS_DIGITALIN"},     {3, "IBS_DIGITALOUT"},
      {4, "LinearMotor"},  {8, "PT 100"},        {15, "CANDigitalIn"},     {16, "CANDigitalOut"},
      {17, "Unknown"},     {18, "RexrothECODrive"}, {20, "Unknown"},       {-1, "Unknown"},
      {9, "COMPORT \xFC" "ber IB Inline Klemme"},
  };
  for (const auto& [type, name] : names) EXPECT_EQ(IOEngine::GetModuleTypeName(type), name) << type;
}

}  // namespace
