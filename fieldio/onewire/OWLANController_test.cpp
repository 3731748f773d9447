// The 1-Wire sensor network controller on the simulated network: search and device
// table, the conversion thread (faults, recovery, end), closing during a cycle, the
// device list and the measurement file. ORVIX_CONCURRENCY_TEST: the conversion thread
// runs beside the test thread, so this file also runs under ThreadSanitizer.
#include "fieldio/onewire/OWLANController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "platform/Path.h"
#include "sim/onewire/OneWireNetworkSim.h"

namespace {

using sim::onewire::AtoDConverter;
using sim::onewire::Coupler;
using sim::onewire::Fault;
using sim::onewire::OneWireNetworkSim;
using sim::onewire::Thermometer;

// The registry paths these tests pass to RegistryAccess end in a backslash, which the controller's
// own key constant lacks.
const std::string kKey = std::string(OWLANController::kKey) + "\\";

// Polls once per millisecond against real time, not against the simulated clock in
// TestEnvironment. The check after the loop still accepts a condition that became true during the
// last sleep. A condition that blocks is not cut short by the timeout.
template <class F>
bool Eventually(F condition, int64_t timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// The waits shrink to milliseconds, but threadEndMs stays at five seconds: it is an upper bound
// that a normal close does not use up, and a small value could make CloseBus throw 3216 on a slow
// machine.
OWLANTimings FastTimings() {
  OWLANTimings t;
  t.conversionWaitMs = 1;
  t.openRetryWaitMs = 1;
  t.setupRetryWaitMs = 1;
  t.cycleSleepMs = 5;
  t.deviceSleepMs = 0;
  t.threadEndMs = 5000;
  return t;
}

OneWireRom R(const sim::onewire::Rom& rom) { return OneWireRom(rom); }

// The device list writes ROMs in lower case without a prefix, unlike RomText. The buffer holds 16
// hex digits and the terminating zero.
std::string Lower(const OneWireRom& r) {
  char b[17];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  return b;
}

// Compares the whole info text, so a changed word or error code in a report makes the test fail.
bool HasEntry(int32_t code, const std::string& info) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo() == info) return true;
  return false;
}
int CountEntries(int32_t code, const std::string& info) {
  int n = 0;
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo() == info) ++n;
  return n;
}

// Plain pointers to devices that the simulated network created; they are handles for setting
// faults and temperatures and must not be deleted here.
struct Branch {
  Coupler* coupler;
  std::vector<Thermometer*> thermometers;
  std::vector<AtoDConverter*> converters;
};

// Each test starts with its own environment, an empty network and an active configuration. The
// usual order is to build the layout, make a controller, open the bus and then change devices
// while the conversion thread reads them.
class OWLANControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(3, 1, 1, 10); }

  // The controller reads these values in its constructor, so a change made here reaches only
  // controllers constructed afterwards.
  void Configure(uint32_t port, uint32_t active, uint32_t logActivity, uint32_t interval) {
    RegistryAccess reg;
    reg.WriteDword(kKey, "ComPort", port);
    reg.WriteDword(kKey, "IsActive[bool]", active);
    reg.WriteDword(kKey, "LogActivity[bool]", logActivity);
    reg.WriteDword(kKey, "LogInterval[s]", interval);
  }

  // Couplers with (thermometers, converters) each; devices are added converters first
  // so that the table's order cannot come from the order of creation.
  void Build(const std::vector<std::pair<int, int>>& layout) {
    // One counter serves couplers and devices, so each gets a different base number. In BuildFour
    // the first coupler gets 256, its converter 257 * 7919 = 2035183 and its first thermometer 258
    // * 104729 = 27020082.
    uint64_t serial = 0x100;
    for (const auto& [thermometers, converters] : layout) {
      Branch b;
      b.coupler = &net->AddCoupler(serial++);
      for (int i = 0; i < converters; ++i) {
        b.converters.push_back(&net->AddConverter(serial++ * 7919, b.coupler));
        // Channel 0 of the simulation arrives in values[1]. The other three channels are left
        // alone and appear as 0.000 in the measurement file.
        b.converters.back()->SetVoltage(0, 1.25);
      }
      for (int i = 0; i < thermometers; ++i) {
        b.thermometers.push_back(&net->AddThermometer(serial++ * 104729, b.coupler));
        // The branch is appended only after its devices exist, so branches.size() is its own
        // index: the third thermometer of branch 3 gets 20 + 3 + 0.5 = 23.5. Steps of 0.25 are
        // whole sixteenths of a degree, so the tests can compare for equality.
        b.thermometers.back()->SetTemperature(20.0 + static_cast<double>(branches.size()) + 0.25 * i);
      }
      branches.push_back(b);
    }
  }
  // Six thermometers and four converters, ten table entries in all. Branch 1 has no converter and
  // branch 2 no thermometer, so both one-sided cases are covered.
  void BuildFour() { Build({{2, 1}, {1, 0}, {0, 2}, {3, 1}}); }

  std::unique_ptr<OWLANController> Make() {
    return std::make_unique<OWLANController>(net, FastTimings());
  }

  // Counts conversion commands, not complete cycles. With thermometers on several branches, one
  // cycle can start more than one.
  int Cycles() const { return net->GetCounters().convertCommands; }
  // Waits until `more` further thermometer conversions were started.
  bool WaitCycles(int more) {
    // The target is fixed before the wait, so conversions started before the call do not count.
    const int target = Cycles() + more;
    return net->WaitFor([&](const auto& c) { return c.convertCommands >= target; }, 5000);
  }

  // The start value -2 differs from the -1 the find calls can store, so a handle that was never
  // written stays recognisable. Errors pass through to the caller.
  int Find(OWLANController& c, const sim::onewire::Device& d, bool thermometer) {
    int handle = -2;
    if (thermometer)
      c.FindTempSensor(R(d.GetRom()), handle);
    else
      c.FindADConverter(R(d.GetRom()), handle);
    return handle;
  }

  // Declared first, so it is constructed before the network and destroyed after it. Controllers
  // live in the test bodies and are gone before either of them.
  TestEnvironment env;
  std::shared_ptr<OneWireNetworkSim> net = std::make_shared<OneWireNetworkSim>();
  std::vector<Branch> branches;
};

TEST_F(OWLANControllerTest, FourCouplersGiveTheTableByBranchThermometersFirstAndTheDeviceFiles) {
  BuildFour();
  // One thermometer has a name in the registry; the header uses it.
  RegistryAccess reg;
  // The name has to be in the registry before OpenBus, because the CSV header is written during
  // the open.
  const OneWireRom lamp = R(branches[0].thermometers[1]->GetRom());
  ASSERT_TRUE(reg.WriteBinary("Software\\Corvane\\Halvane\\IO-Config\\Heads\\FirstHead\\LampTemp\\", "ID",
                              lamp.data(), 8, true));
  auto c = Make();
  c->OpenBus();
  ASSERT_TRUE(c->IsBusOpen());
  EXPECT_EQ(c->GetPortName(), "com3");

  const auto couplers = c->GetCouplers();
  const auto table = c->GetDeviceTable();
  ASSERT_EQ(table.size(), 10u);
  // Runs through the whole table across all couplers. The outer loop follows the order in which
  // the controller found the couplers, which need not be the order of creation, so each one is
  // matched to its branch by ROM.
  size_t at = 0;
  for (const OneWireRom& coupler : couplers) {
    const Branch* b = nullptr;
    for (const Branch& x : branches)
      if (R(x.coupler->GetRom()) == coupler) b = &x;
    ASSERT_NE(b, nullptr) << "every coupler found";
    // Sets, because the order within one device type comes from the search. The rows are checked
    // for belonging to the branch, not for a fixed position.
    std::set<OneWireRom> thermometers, converters;
    for (auto* t : b->thermometers) thermometers.insert(R(t->GetRom()));
    for (auto* a : b->converters) converters.insert(R(a->GetRom()));
    for (size_t i = 0; i < thermometers.size(); ++i, ++at) {
      EXPECT_EQ(table[at].type, 0x22);
      EXPECT_EQ(table[at].branch, coupler);
      EXPECT_TRUE(thermometers.count(table[at].rom));
      EXPECT_TRUE(table[at].present);
    }
    for (size_t i = 0; i < converters.size(); ++i, ++at) {
      EXPECT_EQ(table[at].type, 0x20);
      EXPECT_EQ(table[at].branch, coupler);
      EXPECT_TRUE(converters.count(table[at].rom));
    }
  }
  EXPECT_EQ(at, table.size());
  // The search leaves every branch off; the conversion thread, running since OpenBus,
  // may hold the one branch it is reading on.
  int branchesOn = 0;
  for (const Branch& b : branches) {
    if (b.coupler->MainOn()) ++branchesOn;
    for (auto* a : b.converters) EXPECT_EQ(a->Memory(9), 0x01) << "converter set up";
  }
  EXPECT_LE(branchesOn, 1) << "branches switched off after the search";

  // Device list: a blank line, the title, one line per device.
  const auto list = TestEnvironment::ReadLines("logs/OWLANDevices.txt");
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[0], "");
  EXPECT_EQ(list[1], "One Wire LAN Device List:");
  for (size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(list[2 + i], "Id: " + Lower(table[i].rom) + "  Branch: " + Lower(table[i].branch) +
                               "  type: " + (table[i].type == 0x20 ? "AD  " : "Temp") + " valid: 1");

  // CSV header, in table order; the named thermometer by its name.
  const std::string csvPath = LogFile::DailyPath("logs\\OWLANMeasurement.csv", 1);
  std::string header = "Date time;";
  for (const auto& e : table) {
    const std::string name = e.rom == lamp ? "Head1: Lamp" : OWLANController::RomText(e.rom);
    // A converter fills four columns and a thermometer one, so this layout has 4 * 4 + 6 = 22
    // value columns after the date.
    header += e.type == 0x20 ? name + " 1;" + name + " 2;" + name + " 3;" + name + " 4;" : name + ";";
  }
  EXPECT_EQ(TestEnvironment::ReadLines(csvPath), std::vector<std::string>{header});

  // A measurement line once the interval has passed: date and time, then the values.
  ASSERT_TRUE(Eventually([&] { return c->IsDataValid(); }));
  // Advancing before the first complete cycle could put a line without readings into the file,
  // hence the wait above. The clock moves exactly one interval and then stands still, so the file
  // stays at one measurement line however many cycles follow.
  env.Clock().Advance(10'000);
  ASSERT_TRUE(Eventually([&] { return TestEnvironment::ReadLines(csvPath).size() == 2; }));
  std::string expected = "01.01.2026 00:00:10;";
  for (const auto& e : table) {
    if (e.type == 0x20) {
      expected += "1.250;0.000;0.000;0.000;";
    } else {
      for (const Branch& b : branches)
        for (auto* t : b.thermometers)
          if (R(t->GetRom()) == e.rom) {
            char v[32];
            // The register counts sixteenths of a degree: 20.25 degrees is 324, and 324 / 16.0
            // prints as 20.25. Taking the register rather than the set temperature includes the
            // sensor's own resolution.
            std::snprintf(v, sizeof v, "%04.2f;", t->Register() / 16.0);
            expected += v;
          }
    }
  }
  EXPECT_EQ(TestEnvironment::ReadLines(csvPath)[1], expected);
  c->CloseBus();
  EXPECT_FALSE(c->IsBusOpen());
  EXPECT_FALSE(net->IsAcquired(0));
}

// The first controller still exists when the last line constructs another. A claim kept after the
// failed open would make that constructor throw "Multiple instances".
TEST_F(OWLANControllerTest, ThreeCouplersMakeOpenBusFailAfterClosingThePort) {
  Build({{1, 0}, {1, 0}, {1, 1}});
  auto c = Make();
  try {
    c->OpenBus();
    FAIL() << "OpenBus succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3201);
    EXPECT_EQ(e.GetInfo(), "OWASwitch2409 Error Code 4: OWA_WRONG_DEVICE_TYPE");
  }
  EXPECT_FALSE(c->IsBusOpen());
  EXPECT_FALSE(c->IsConvertThreadRunning());
  EXPECT_EQ(c->GetDeviceCount(), 0);
  EXPECT_FALSE(net->IsAcquired(0));
  // A single release shows that the port had really been opened and was then given back, rather
  // than never reached.
  EXPECT_EQ(net->GetCounters().releases, 1);
  // The failed open gave up the claim on the one active network.
  EXPECT_NO_THROW(OWLANController(net, FastTimings()));
}

// 17 is the first port number refused and 16 the last one accepted. The temporary controllers die
// at the end of their statement and free the claim for the next construction.
TEST_F(OWLANControllerTest, ConfigurationFaults) {
  Configure(17, 1, 1, 10);
  try {
    OWLANController c(net, FastTimings());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3200);
    EXPECT_EQ(e.GetInfo(), "Invalid ComPort Registry Value");
  }
  Configure(16, 1, 1, 10);
  EXPECT_NO_THROW(OWLANController(net, FastTimings()));

  RegistryAccess reg;
  // Deleted values are not restored, so each pass lacks one more than the pass before and must
  // name the newest loss. In the second pass both log values are missing and LogActivity[bool] is
  // reported, which fixes the order of the checks: IsActive, LogActivity, LogInterval.
  for (const char* name : {"LogInterval[s]", "LogActivity[bool]", "IsActive[bool]"}) {
    reg.DeleteValue(kKey, name);
    try {
      OWLANController c(net, FastTimings());
      FAIL() << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 3200);
      // Key and value name are joined without a backslash between them, for example
      // "SensorNetworkLogInterval[s]" at the end.
      EXPECT_EQ(e.GetInfo(), std::string("Software\\Corvane\\Halvane\\IO-Config\\SensorNetwork") + name);
    }
  }
  // An inactive network needs neither log value.
  reg.WriteDword(kKey, "IsActive[bool]", 0);
  OWLANController inactive(net, FastTimings());
  EXPECT_FALSE(inactive.IsActive());
}

TEST_F(OWLANControllerTest, OnlyOneActiveController) {
  auto first = Make();
  try {
    OWLANController second(net, FastTimings());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3201);
    EXPECT_EQ(e.GetInfo(), "Multiple instances");
  }
  // The first controller keeps the active state it read at construction; this setting applies only
  // to the one created next.
  Configure(3, 0, 0, 10);
  { OWLANController inactive(net, FastTimings()); }
  // Deleting an inactive controller leaves the active one's claim alone.
  Configure(3, 1, 1, 10);
  EXPECT_THROW(OWLANController(net, FastTimings()), Error);
  // The refused constructions neither took nor cleared the claim, so it becomes free only when its
  // holder is destroyed.
  first.reset();
  EXPECT_NO_THROW(OWLANController(net, FastTimings()));
}

// One silent sensor among others costs only its own reading. GetVal still returns true, now with
// -99, because the cycle completed; false is kept for the case without a complete cycle.
TEST_F(OWLANControllerTest, SilentThermometerReadsMinus99WithItsReportWhileOthersUpdate) {
  BuildFour();
  auto c = Make();
  c->OpenBus();
  Thermometer* silent = branches[0].thermometers[0];
  Thermometer* other = branches[3].thermometers[2];
  const int hSilent = Find(*c, *silent, true);
  const int hOther = Find(*c, *other, true);
  const int hConverter = Find(*c, *branches[2].converters[1], false);
  ASSERT_GE(hSilent, 0);
  ASSERT_GE(hOther, 0);
  ASSERT_GE(hConverter, 0);
  ASSERT_TRUE(Eventually([&] { return c->IsDataValid(); }));

  std::array<float, 5> v{};
  ASSERT_TRUE(c->GetVal(hSilent, v));
  EXPECT_FLOAT_EQ(v[0], 20.0f);
  ASSERT_TRUE(c->GetVal(hConverter, v));
  EXPECT_NEAR(v[1], 1.25f, 1e-3);

  silent->SetFault(Fault::Silent);
  other->SetTemperature(42.5);
  ASSERT_TRUE(Eventually([&] {
    // Exact comparison works here: 42.5 degrees is 680 sixteenths, which a float represents
    // without rounding.
    std::array<float, 5> s{}, o{};
    return c->GetVal(hSilent, s) && s[0] == -99.0f && c->GetVal(hOther, o) && o[0] == 42.5f;
  }));
  EXPECT_TRUE(c->IsDataValid()) << "a single broken sensor is no bus fault";
  const std::string report = "Broken Temperature sensor: " + OWLANController::RomText(R(silent->GetRom())) +
                             " OWLAN 1822 Convert Error Code 19: OWA_1822_READ_OUT_FAILED";
  EXPECT_TRUE(HasEntry(3201, report));
  EXPECT_TRUE(TestEnvironment::ListEntries(2029).empty());

  // The history keeps the earlier temperatures of the thermometer.
  ASSERT_TRUE(WaitCycles(8));
  for (const auto& e : c->GetDeviceTable())
    if (e.rom == R(silent->GetRom())) {
      EXPECT_FLOAT_EQ(e.values[0], -99.0f);
      EXPECT_FLOAT_EQ(e.earlier[0][0], -99.0f);
    }

  // It comes back.
  silent->SetFault(Fault::None);
  ASSERT_TRUE(Eventually([&] {
    std::array<float, 5> s{};
    return c->GetVal(hSilent, s) && s[0] == 20.0f;
  }));
  c->CloseBus();
}

TEST_F(OWLANControllerTest, AFailedConverterSkipsTheRestOfItsBranchWhichThenReadsNoValue) {
  BuildFour();
  auto c = Make();
  c->OpenBus();
  // The converters of branch 2 in table order.
  std::vector<int> handles;
  std::vector<OneWireRom> roms;
  const auto table = c->GetDeviceTable();
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].branch == R(branches[2].coupler->GetRom())) {
      handles.push_back(static_cast<int>(i));
      roms.push_back(table[i].rom);
    }
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_TRUE(Eventually([&] { return c->IsDataValid(); }));
  std::array<float, 5> v{};
  // The second converter must have delivered a good value first. Otherwise the -99 expected below
  // could not be told from one that had never been read.
  ASSERT_TRUE(c->GetVal(handles[1], v));
  EXPECT_NEAR(v[1], 1.25f, 1e-3);

  // The fault has to sit on the converter that comes first in the table, since the one after it is
  // the one skipped. It is found by ROM because creation order says nothing about table order.
  for (auto* a : branches[2].converters)
    if (R(a->GetRom()) == roms[0]) a->SetFault(Fault::Silent);
  ASSERT_TRUE(Eventually([&] {
    std::array<float, 5> first{}, second{};
    return c->GetVal(handles[0], first) && first[1] == -99.0f && c->GetVal(handles[1], second) &&
           second[1] == -99.0f;
  }));
  EXPECT_TRUE(HasEntry(3201, "OWAConvertAndRead2450 ID:" + OWLANController::RomText(roms[0]) +
                                 " Error Code 11: OWA_AToD_CONVERSION_FAILED"));
  EXPECT_TRUE(c->IsDataValid()) << "no bus fault";
  c->CloseBus();
}

TEST_F(OWLANControllerTest, ElevenConsecutiveFaultsEndTheThread) {
  BuildFour();
  // This branch has a single thermometer, so its failure leaves the branch without any answer and
  // counts as a bus fault, unlike one silent sensor beside a working one. Set before the open, it
  // also prevents a complete cycle from ever resetting the fault count.
  for (auto* t : branches[1].thermometers) t->SetFault(Fault::BadCheck);  // the whole branch
  auto c = Make();
  c->OpenBus();
  ASSERT_TRUE(Eventually([&] { return !c->IsConvertThreadRunning(); }));

  std::string branchText;
  for (const auto& e : c->GetDeviceTable())
    if (e.rom == R(branches[1].thermometers[0]->GetRom())) branchText = OWLANController::RomText(e.branch);
  // Ten faults are tolerated (kMaxConsecutiveFaults) and the next one ends the thread, so each
  // report appears 10 + 1 = 11 times.
  EXPECT_EQ(CountEntries(2029, "OWLAN: Bus Fault. Trying to reopen connection. (Error at line: 60)"), 11);
  EXPECT_EQ(CountEntries(3201, "OWLAN 1822 Convert Error Branch: " + branchText +
                                   " Code 19: OWA_1822_READ_OUT_FAILED"),
            11);
  EXPECT_TRUE(HasEntry(3201, "OWLAN: Onrecoverable Bus Fault. Shutting down."));
  EXPECT_TRUE(HasEntry(3217, "OW ConvertThreadRoutine going down"));
  EXPECT_FALSE(c->IsDataValid());
  // Ten reopens of the port: the eleventh fault ends the thread before its reopen.
  EXPECT_EQ(net->GetCounters().releases, 10);
  // OpenBus acquires the port once and each reopen once more: 1 + 10 = 11.
  EXPECT_EQ(net->GetCounters().acquires, 11);

  std::array<float, 5> v{};
  EXPECT_FALSE(c->GetVal(0, v));
  EXPECT_FLOAT_EQ(v[0], -99.0f);
  // The port the thread left open is closed by CloseBus.
  EXPECT_TRUE(c->IsBusOpen());
  c->CloseBus();
  EXPECT_EQ(net->GetCounters().releases, 11);
}

TEST_F(OWLANControllerTest, FaultsWithRecoveryInBetweenDoNotEndTheThread) {
  BuildFour();
  OWLANTimings t = FastTimings();
  t.cycleSleepMs = 50;  // twelve faults take longer than the test needs to see two
  OWLANController controller(net, t);
  OWLANController* c = &controller;
  c->OpenBus();
  ASSERT_TRUE(Eventually([&] { return c->IsDataValid(); }));
  // A coupler that stops answering: each cycle faults and reopens the port.
  branches[2].coupler->SetFault(Fault::Silent);
  ASSERT_TRUE(Eventually([&] { return TestEnvironment::ListEntries(2029).size() >= 2; }));
  // The coupler is still silent at this point, so no cycle can complete and turn the state valid
  // again between these checks.
  EXPECT_FALSE(c->IsDataValid());
  std::array<float, 5> v{};
  EXPECT_FALSE(c->GetVal(0, v));
  branches[2].coupler->SetFault(Fault::None);
  ASSERT_TRUE(Eventually([&] { return c->IsDataValid(); }));
  EXPECT_TRUE(c->IsConvertThreadRunning());
  EXPECT_TRUE(TestEnvironment::ListEntries(3217).empty());
  c->CloseBus();
}

TEST_F(OWLANControllerTest, CloseBusDuringACycleReturnsWithoutDeadlock) {
  BuildFour();
  OWLANTimings t = FastTimings();
  t.conversionWaitMs = 60'000;  // the thread sits in the conversion with the bus lock held
  OWLANController c(net, t);
  c.OpenBus();
  // A strong pull-up shows that the conversion has begun. Without this wait, the read and the
  // close below might run before the thread holds the bus.
  ASSERT_TRUE(net->WaitFor([](const auto& k) { return k.strongPullUps >= 1; }, 5000));

  // Before the first complete cycle a present thermometer reads -99.
  // A read does not wait for the cycle that holds the bus.
  std::array<float, 5> v{1, 2, 3, 4, 5};
  const auto read = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.GetVal(0, v));
  EXPECT_LT(std::chrono::steady_clock::now() - read, std::chrono::seconds(2));
  EXPECT_EQ(v, (std::array<float, 5>{-99, -99, -99, -99, -99}));

  const auto start = std::chrono::steady_clock::now();
  c.CloseBus();
  // The conversion wait is 60 seconds and the close allows the thread five, so a quick return
  // without an error means the stop request interrupted the wait itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(c.IsConvertThreadRunning());
  EXPECT_FALSE(net->IsAcquired(0));
  // The interrupted conversion must still take the line back from the strong pull-up before the
  // port is closed.
  EXPECT_EQ(net->GetLevel(), sim::onewire::Level::Normal);
  EXPECT_TRUE(TestEnvironment::ListEntries(3217).empty()) << "a requested end is no failure";
  // Refilled because the earlier read replaced the contents with -99. A closed bus, unlike an open
  // one without data, must leave the array as it was.
  v = {1, 2, 3, 4, 5};
  EXPECT_FALSE(c.GetVal(0, v)) << "bus closed";
  EXPECT_EQ(v, (std::array<float, 5>{1, 2, 3, 4, 5}));
}

TEST_F(OWLANControllerTest, AThreadThatDoesNotEndKeepsThePortUntilItHas) {
  BuildFour();
  OWLANTimings t = FastTimings();
  // Short, so that the close gives up quickly on a thread that cannot answer.
  t.threadEndMs = 50;
  OWLANController c(net, t);
  c.OpenBus();
  net->HoldTransfers(true);  // the adapter hangs inside a cycle
  // The thread must be inside a held adapter call before the close. There the stop request cannot
  // reach it, whereas a sleeping thread would simply end.
  ASSERT_TRUE(net->WaitFor([](const auto& k) { return k.heldCalls >= 1; }, 5000));
  try {
    c.CloseBus();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3216);
    EXPECT_EQ(e.GetInfo(), "Destructor: Convertthread is not shutting down");
  }
  // For callers the bus already counts as closed, although thread and port are both still in use.
  EXPECT_FALSE(c.IsBusOpen());
  EXPECT_TRUE(c.IsConvertThreadRunning());
  EXPECT_TRUE(net->IsAcquired(0)) << "never closed under the thread";
  // OpenBus first waits for the old thread again, and after another 50 ms it fails the same way
  // instead of starting a second thread on the same port.
  EXPECT_THROW(c.OpenBus(), Error) << "still stuck";

  net->HoldTransfers(false);
  // The stop request from the failed close still stands, so the thread ends by itself once the
  // adapter answers. It does not release the port; that is left to the next CloseBus.
  ASSERT_TRUE(Eventually([&] { return !c.IsConvertThreadRunning(); }));
  EXPECT_TRUE(net->IsAcquired(0));
  c.CloseBus();  // finishes the earlier close
  EXPECT_FALSE(net->IsAcquired(0));
  c.OpenBus();
  EXPECT_TRUE(c.IsBusOpen());
  ASSERT_TRUE(Eventually([&] { return c.IsDataValid(); }));
}

TEST_F(OWLANControllerTest, CloseAndReopenAsForTheLampPowerCycle) {
  BuildFour();
  auto c = Make();
  c->OpenBus();
  ASSERT_TRUE(Eventually([&] { return c->IsDataValid(); }));
  c->CloseBus();
  EXPECT_EQ(c->GetDeviceCount(), 0);
  c->CloseBus();  // closed: nothing
  c->OpenBus();
  c->OpenBus();  // open: nothing
  EXPECT_EQ(c->GetDeviceCount(), 10);
  ASSERT_TRUE(Eventually([&] { return c->IsDataValid(); }));
  // Two real opens give two acquires. The repeated OpenBus adds none, and a fault with a reopen
  // would show up here as a third.
  EXPECT_EQ(net->GetCounters().acquires, 2);
  c.reset();  // the destructor closes
  EXPECT_EQ(net->GetCounters().releases, 2);
}

TEST_F(OWLANControllerTest, FindCallsAndGetValHandles) {
  BuildFour();
  auto c = Make();
  Thermometer* t = branches[0].thermometers[0];
  AtoDConverter* a = branches[0].converters[0];
  // Any value other than -1 will do; it shows that the failing call really wrote the handle.
  int handle = 5;
  // Bus closed: the thermometer search runs over an empty table; the converter gives -1.
  EXPECT_THROW(c->FindTempSensor(R(t->GetRom()), handle), Error);
  EXPECT_EQ(handle, -1);
  handle = 5;
  c->FindADConverter(R(a->GetRom()), handle);
  EXPECT_EQ(handle, -1);

  c->OpenBus();
  EXPECT_GE(Find(*c, *t, true), 0);
  EXPECT_GE(Find(*c, *a, false), 0);
  for (bool thermometer : {true, false}) {
    // The two device classes have no common type for the conditional operator, so one side is cast
    // to the base class. Each find call gets the ROM of the other kind.
    const sim::onewire::Device& wrong = thermometer ? static_cast<const sim::onewire::Device&>(*a) : *t;
    try {
      Find(*c, wrong, thermometer);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 3213);
      EXPECT_EQ(e.GetInfo(), "Wrong Sensor Type");
      EXPECT_EQ(e.GetLevel(), Error::DEBUG);
    }
    try {
      // A coupler is on the network but has no row in the device table, so its ROM counts as not
      // found rather than as a wrong type.
      Find(*c, *branches[0].coupler, thermometer);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 3213);
      EXPECT_EQ(e.GetInfo(), "ID not found");
    }
  }
  std::array<float, 5> v{};
  // One below the table, the first index past its ten devices, and kMaxDevices: the limit is the
  // number of devices found, not the capacity.
  for (int bad : {-1, 10, 40}) {
    try {
      c->GetVal(bad, v);
      FAIL() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 3207);
      EXPECT_EQ(e.GetInfo(), "GetVal: Bad Sensor Handle");
    }
  }
  c->CloseBus();
}

TEST_F(OWLANControllerTest, InactiveNetworkTouchesNothingAndReadsSucceedWithoutData) {
  // Log activity stays on, so the missing device list at the end is due to the inactive network
  // and not to the log setting.
  Configure(3, 0, 1, 10);
  BuildFour();
  OWLANController c(net, FastTimings());
  c.OpenBus();
  EXPECT_TRUE(c.IsBusOpen());
  EXPECT_TRUE(Eventually([&] { return c.IsDataValid(); })) << "the thread idles";
  int handle = 7;
  c.FindTempSensor(R(branches[0].thermometers[0]->GetRom()), handle);
  EXPECT_EQ(handle, -1);
  handle = 7;
  c.FindADConverter(R(branches[0].converters[0]->GetRom()), handle);
  EXPECT_EQ(handle, 7);
  std::array<float, 5> v{1, 2, 3, 4, 5};
  EXPECT_TRUE(c.GetVal(0, v));
  EXPECT_EQ(v, (std::array<float, 5>{1, 2, 3, 4, 5}));
  c.CloseBus();
  // Failed attempts are added in, so the sum of zero shows that the port was not even tried.
  EXPECT_EQ(net->GetCounters().acquires + net->GetCounters().failedAcquires, 0);
  EXPECT_FALSE(platform::FileExists("logs/OWLANDevices.txt"));
}

TEST_F(OWLANControllerTest, OpenRetriesThePortOnce) {
  BuildFour();
  // One failure is used up by the first try and the retry succeeds. The two failures set further
  // down exhaust both tries. The inner block destroys the first controller, which frees the claim
  // and the port for the second.
  net->FailAcquires(1);
  {
    auto c = Make();
    c->OpenBus();
    EXPECT_TRUE(c->IsBusOpen());
    EXPECT_TRUE(HasEntry(3201, "Open ComPort failed. (Error Code 1: OWA_COULD_NOT_OPEN_BUS) Starting retry."));
  }
  net->FailAcquires(2);
  auto c = Make();
  try {
    c->OpenBus();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3201);
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
    EXPECT_EQ(e.GetInfo(), "Open ComPort Error Code 1: OWA_COULD_NOT_OPEN_BUS");
  }
  EXPECT_FALSE(c->IsConvertThreadRunning());
}

// At the open, a converter that cannot be set up fails the whole network and the port is released.
// The same device failing later, during a cycle, costs only readings of its branch.
TEST_F(OWLANControllerTest, ConverterThatCannotBeSetUpFailsTheOpen) {
  BuildFour();
  branches[3].converters[0]->SetFault(Fault::BadCheck);
  auto c = Make();
  try {
    c->OpenBus();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3201);
    EXPECT_EQ(e.GetInfo(),
              "OWASetupADC2450 Error Code 10: OWA_SETUP_2450_FAILED LowLevelErrorString: "
              "CRC-16 of a converter memory transfer is wrong");
  }
  EXPECT_FALSE(net->IsAcquired(0));
}

TEST_F(OWLANControllerTest, MeasurementLinesAtMostOncePerIntervalAndANewDayStartsWithTheHeader) {
  Configure(3, 1, 1, 60);
  // Three couplers are empty but still needed, because OpenBus requires four. The single
  // thermometer gives one value column and one conversion per cycle.
  Build({{1, 0}, {0, 0}, {0, 0}, {0, 0}});
  auto c = Make();
  c->OpenBus();
  const std::string day1 = LogFile::DailyPath("logs\\OWLANMeasurement.csv", 1);
  const std::string header = "Date time;" + OWLANController::RomText(R(branches[0].thermometers[0]->GetRom())) + ";";
  // The cycles run while the simulated clock stands still, which shows that reading alone writes
  // no line.
  ASSERT_TRUE(WaitCycles(3));
  EXPECT_EQ(TestEnvironment::ReadLines(day1).size(), 1u) << "nothing before the first minute";

  env.Clock().Advance(60'000);
  ASSERT_TRUE(Eventually([&] { return TestEnvironment::ReadLines(day1).size() == 2; }));
  env.Clock().Advance(30'000);
  // Gives the thread several chances to write a line too early; checking straight after the clock
  // change would prove nothing.
  ASSERT_TRUE(WaitCycles(5));
  EXPECT_EQ(TestEnvironment::ReadLines(day1).size(), 2u) << "half a minute later: no line";
  // The last line was written at 00:01:00, so 30 + 30 seconds complete the next interval and the
  // new line carries 00:02:00.
  env.Clock().Advance(30'000);
  ASSERT_TRUE(Eventually([&] { return TestEnvironment::ReadLines(day1).size() == 3; }));
  EXPECT_EQ(TestEnvironment::ReadLines(day1)[2], "01.01.2026 00:02:00;20.00;");

  // The next day's file begins with the header.
  env.Clock().SetWallMs(env.Clock().WallMs() + 24LL * 3600 * 1000);
  env.Clock().Advance(60'000);
  const std::string day2 = LogFile::DailyPath("logs\\OWLANMeasurement.csv", 2);
  ASSERT_TRUE(Eventually([&] { return TestEnvironment::ReadLines(day2).size() == 2; }));
  const auto lines = TestEnvironment::ReadLines(day2);
  EXPECT_EQ(lines[0], header);
  EXPECT_EQ(lines[1], "02.01.2026 00:03:00;20.00;");
  c->CloseBus();
}

// Both functions under test are static, so no controller or network is needed, only the
// environment for the registry.
TEST(OWLANDescribeSensorTest, NamesFromTheSensorKeysInTableOrder) {
  TestEnvironment env;
  RegistryAccess reg;
  const std::string io = "Software\\Corvane\\Halvane\\IO-Config\\";
  const OneWireRom a{0x22, 1, 2, 3, 4, 5, 6, 0xAB};
  const OneWireRom b{0x20, 9, 8, 7, 6, 5, 4, 0xCD};
  // The same ID is stored under two keys, with the later-ranked one written first. The result must
  // come from the rank of the key, not from the order of writing.
  reg.WriteBinary(io + "Heads\\SecondHead\\AirTemp\\", "ID", a.data(), 8, true);
  reg.WriteBinary(io + "Heads\\FirstHead\\LensTemp\\", "ID", a.data(), 8, true);  // earlier in the table
  reg.WriteBinary(io + "PlateTemp\\", "ID", b.data(), 8, true);
  EXPECT_EQ(OWLANController::RomText(a), "0x22010203040506AB");
  // The text ends in lower-case "ab" while RomText produces "AB", so the match must ignore case.
  EXPECT_EQ(OWLANController::DescribeSensor("0x22010203040506ab"), "Head1: Lens");
  EXPECT_EQ(OWLANController::DescribeSensor("0x20090807060504CD"), "Flatbed");
  EXPECT_EQ(OWLANController::DescribeSensor("0x1F00000000000001"), "0x1F00000000000001");
}

}  // namespace
