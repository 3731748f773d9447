// The light source on an IO engine over a memory field bus (outputs read on the wire),
// with a fake machine, and with its laser backplane on a simulated CAN coupler.
// ORVIX_CONCURRENCY_TEST: the CAN bus's receive thread and the simulated coupler's thread.
#include "heads/LightSource.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/onewire/OWLANController.h"
#include "heads/LaserBackplane.h"
#include "sim/can/BackplaneNodeSim.h"
#include "tests/support/CanTestBench.h"
#include "tests/support/FakeMachine.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/ThrownError.h"

namespace {

const std::string kHeadPath = "Heads\\FirstHead\\";
const std::string kRoot = kRegistryRootKey;
const std::string kCounterKey = kRoot + kHeadPath + "LampCounter\\";
const char kTempMax[] = "HeadTempMax[\xB0" "C]";
constexpr int32_t kOutputs = 1;   // main supply bit 1, reset bit 2, lamp bit 3
constexpr int32_t kSupplies = 2;  // module n at bit n + 1
constexpr int32_t kErrors = 3;    // module n at bit n + 1
constexpr int kBackplaneNode = 6;
constexpr int64_t kHour = 3600;


// Steps the manual clock by every wait and records it, with what the wire shows at that
// moment, in the machine's call log: one timeline of machine calls and wire states.
class TimelinePacer : public platform::DrivePacer {
 public:
  TimelinePacer(platform::ManualClock& clock, CallLog& log, std::function<std::string()> wire)
      : stepping_(clock), log_(log), wire_(std::move(wire)) {}
  int64_t NowMs() override { return stepping_.NowMs(); }
  void SleepMs(int64_t ms) override {
    log_.Add("Sleep(" + std::to_string(ms) + ") " + wire_());
    stepping_.SleepMs(ms);
  }

 private:
  platform::SteppingDrivePacer stepping_;
  CallLog& log_;
  std::function<std::string()> wire_;
};

class LightSourceTest : public ::testing::Test {
 protected:
  LightSourceTest() {
    ConfigureInterbus();
    RegistryAccess r;
    r.WriteDword(kRoot + "Heads\\", kTempMax, 60);
    r.WriteDword(kCounterKey, "Hours", 10 * kHour);
    r.WriteDword(kCounterKey, "InitialCounterUpdate", 0);
    r.WriteDword(kCounterKey, "ResetValue", 20 * kHour);
    r.WriteDword(kRoot + "Backup\\" + kHeadPath + "Key-1\\", "Value", 10 * kHour);
    // The lamp sensor on an idle 1-Wire network answers its default.
    r.WriteDword(std::string(OWLANController::kKey) + "\\", "IsActive[bool]", 0);
    LampTemperature("25.0");
  }
  ~LightSourceTest() override {
    LaserBackplane::SetInstance(nullptr);
  }

  void LampTemperature(const std::string& celsius) {
    RegistryAccess r;
    const std::string key = std::string(IOEngine::kIOConfigKey) + kHeadPath + "LampTemp";
    const uint8_t rom[8] = {0x22, 1, 2, 3, 4, 5, 6, 7};
    r.WriteDword(key, "Type", ModuleType::OWLAN_TEMP_SENSOR);
    r.WriteDword(key, "IsActive[bool]", 1);
    r.WriteDword(key, "MessageLevel", 2);
    r.WriteString(key, "Name", "LampTemp");
    r.WriteBinary(key, "ID", rom, 8, true);
    r.WriteString(key, "UpperLevel[\xB0" "C]", "90.0");
    r.WriteString(key, "LowerLevel[\xB0" "C]", "10.0");
    r.WriteString(key, "DefaultVal[\xB0" "C]", celsius);
  }
  void LampHead() { WritePoint(IOPoint(kHeadPath, "LampSwitch", ModuleType::IBS_DIGITALOUT, kOutputs, 3)); }
  // A laser head with the given modules (supply and error point each).
  void LaserHead(const std::vector<int>& modules) {
    WritePoint(IOPoint(kHeadPath, "LightSource\\MainSupplyVoltage", ModuleType::IBS_DIGITALOUT, kOutputs, 1));
    WritePoint(IOPoint(kHeadPath, "LightSource\\Reset", ModuleType::IBS_DIGITALOUT, kOutputs, 2));
    for (int n : modules) {
      const std::string name = (n < 10 ? "Module0" : "Module") + std::to_string(n);
      WritePoint(IOPoint(kHeadPath + "LightSource\\SupplyVoltage\\", name, ModuleType::IBS_DIGITALOUT, kSupplies, n + 1));
      WritePoint(IOPoint(kHeadPath + "LightSource\\Error\\", name, ModuleType::IBS_DIGITALIN, kErrors, n + 1));
    }
  }
  void Backplane(bool active, bool dynamic, uint32_t node) {
    RegistryAccess r;
    const std::string key = std::string(IOEngine::kIOConfigKey) + "Heads\\DigitalBackplane\\";
    r.WriteDword(key, "IsActive[bool]", active ? 1 : 0);
    r.WriteDword(key, "UseDynamicLaserpower[bool]", dynamic ? 1 : 0);
    r.WriteDword(key, "Node", node);
  }
  std::unique_ptr<LightSource> Make(CanBusManager* can = nullptr) {
    if (!engine) engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    return std::make_unique<LightSource>(*engine, kHeadPath, 0, &pacer, can != nullptr ? can : &idleCan,
                                         MachinePort<LightSourceMachine>(&machine, &machineThere));
  }
  // The light sources' port reaches the machine from now on (until machineThere is cleared).
  void UseMachine() { machineThere = true; }

  bool Main() const { return bus->GetOutput(kOutputs, 1); }
  bool ResetOut() const { return bus->GetOutput(kOutputs, 2); }
  bool Lamp() const { return bus->GetOutput(kOutputs, 3); }
  bool Supply(int n) const { return bus->GetOutput(kSupplies, n + 1); }
  std::string Wire() const {
    return std::string("main=") + (Main() ? "1" : "0") + " reset=" + (ResetOut() ? "1" : "0") + " supplies=" +
           (Supply(0) ? "1" : "0") + (Supply(1) ? "1" : "0");
  }
  static std::string Text(const std::string& key, const char* name) {
    std::string text;
    RegistryAccess().ReadString(key, name, text, false);
    return text;
  }
  static std::vector<std::string> Infos(int32_t code) {
    std::vector<std::string> infos;
    for (const Error& e : TestEnvironment::ListEntries(code)) infos.push_back(e.GetInfo());
    return infos;
  }
  int64_t Now() { return bench.Env().Clock().WallMs() / 1000; }

  CanTestBench bench{"light-source-test"};
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  // Held through a pointer: the fake's destructor may throw, a fixture's may not.
  std::unique_ptr<FakeMachine> machineOwner = std::make_unique<FakeMachine>();
  FakeMachine& machine = *machineOwner;
  std::atomic<bool> machineThere{false};
  TimelinePacer pacer{bench.Env().Clock(), machine.Log(), [this] { return Wire(); }};
  CanBusManager idleCan;  // no bus configured: no backplane
};

TEST_F(LightSourceTest, ALampSwitchesOnAndOffWithItsTimesCounterAndLog) {
  LampHead();
  auto light = Make();
  EXPECT_FALSE(light->IsLaser());
  EXPECT_EQ(light->GetHeadTempMax(), 60);
  EXPECT_EQ(light->GetFirstModule(), 0);
  EXPECT_EQ(light->GetLastModule(), 0);
  // Missing switch times: on two hours, off one hour ago.
  EXPECT_EQ(light->GetSwitchOnTime(), Now() - 2 * kHour);
  EXPECT_EQ(light->GetSwitchOffTime(), Now() - kHour);

  light->Switch(true);
  EXPECT_TRUE(Lamp());
  EXPECT_TRUE(light->IsOn());
  EXPECT_EQ(light->GetSwitchOnTime(), Now());
  EXPECT_EQ(Text(kCounterKey, "SwitchOnTime"), "20260101000000");
  bench.Env().Clock().Advance(kHour * 1000);
  light->UpdateLampCounter();
  light->Switch(false);
  EXPECT_FALSE(Lamp());
  EXPECT_EQ(Text(kCounterKey, "SwitchOffTime"), "20260101010000");
  EXPECT_EQ(light->GetLampCounter(), 9 * kHour);  // counting down
  light->ResetLampCounter();
  EXPECT_EQ(light->GetLampCounter(), 20 * kHour);
  light->UpdateLampCounter();  // off: nothing

  EXPECT_EQ(TestEnvironment::ReadFile("Lamp.log"),
            "\n01.01.2026  00:00:00 20260101000000 Heads\\FirstHead\\  Lamp On. Current Lamp Counter 10 h"
            "\n01.01.2026  01:00:00 20260101010000 Heads\\FirstHead\\  Lamp Counter update. Current value: 9 h"
            "\n01.01.2026  01:00:00 20260101010000 Heads\\FirstHead\\  Lamp Off. Current Lamp Counter 9 h"
            "\n01.01.2026  01:00:00 20260101010000 Heads\\FirstHead\\  Reset Lamp Counter. Previous Lamp Counter: "
            "9 h. New Lamp Counter: 20 h.");
}

TEST_F(LightSourceTest, ALampTooHotIsNotSwitched) {
  LampHead();
  LampTemperature("60.5");
  auto light = Make();
  auto e = Thrown([&] { light->Switch(true); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 3100);
  EXPECT_EQ(e->GetLevel(), Error::FATAL);
  EXPECT_FALSE(Lamp());
  EXPECT_EQ(light->GetLampCounter(), 10 * kHour);
  EXPECT_EQ(Text(kCounterKey, "SwitchOnTime"), "");
  EXPECT_TRUE(TestEnvironment::ReadFile("Lamp.log").empty());
}

TEST_F(LightSourceTest, ConstructionFindsALampOnAndTooHot) {
  LampHead();
  {
    auto light = Make();
    light->Switch(true);
  }  // a lamp stays on
  EXPECT_TRUE(Lamp());
  LampTemperature("75");
  engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
  auto e = Thrown([&] { Make(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 3100);
}

TEST_F(LightSourceTest, WithoutTheTemperatureMaximumConstructionFails) {
  LampHead();
  RegistryAccess().DeleteValue(kRoot + "Heads\\", kTempMax);
  auto e = Thrown([&] { Make(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 3101);
  EXPECT_EQ(e->GetInfo(), kTempMax);
  EXPECT_EQ(e->GetLevel(), Error::FATAL);
}

TEST_F(LightSourceTest, CoolingDownFollowsTheSwitchTimes) {
  struct Case {
    const char* what;
    std::optional<std::string> on, off;  // registry texts; empty: missing
    bool cooling;
  };
  const Case cases[] = {
      {"off 14 minutes ago", "20251231200000", "20251231234600", true},
      {"off 15 minutes ago", "20251231200000", "20251231234500", false},
      {"on later than off", "20251231230000", "20251231200000", true},
      {"nothing stored", std::nullopt, std::nullopt, false},
      {"off too short", "20251231200000", "2024", false},
      {"off not a date", "20251231200000", "20251332000000", false},
      {"on not a date: two hours ago, off later", "2025123120000x", "20251231225000", false},
  };
  LampHead();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryAccess r;
    r.DeleteValue(kCounterKey, "SwitchOnTime");
    r.DeleteValue(kCounterKey, "SwitchOffTime");
    if (c.on) r.WriteString(kCounterKey, "SwitchOnTime", *c.on);
    if (c.off) r.WriteString(kCounterKey, "SwitchOffTime", *c.off);
    engine.reset();
    auto light = Make();
    EXPECT_EQ(light->IsLampCoolingDown(), c.cooling);
  }
  // "2024" counts as missing: off one hour ago; the switch-on time keeps its own value.
  RegistryAccess().WriteString(kCounterKey, "SwitchOnTime", "20251231200000");
  RegistryAccess().WriteString(kCounterKey, "SwitchOffTime", "2024");
  engine.reset();
  auto light = Make();
  EXPECT_EQ(light->GetSwitchOffTime(), Now() - kHour);
  EXPECT_EQ(light->GetSwitchOnTime(), Now() - 4 * kHour);
  EXPECT_EQ(Text(kCounterKey, "SwitchOffTime"), "2024");  // reported, not overwritten
  // Switched off now: cooling for 15 minutes.
  light->Switch(true);
  EXPECT_FALSE(light->IsLampCoolingDown());  // on
  light->Switch(false);
  bench.Env().Clock().Advance(14 * 60 * 1000);
  EXPECT_TRUE(light->IsLampCoolingDown());
  bench.Env().Clock().Advance(60 * 1000);
  EXPECT_FALSE(light->IsLampCoolingDown());
}

TEST_F(LightSourceTest, ALaserSwitchesOnInItsFixedOrder) {
  LaserHead({0, 1});
  UseMachine();
  auto light = Make();
  EXPECT_TRUE(light->IsLaser());
  EXPECT_EQ(light->GetModuleBits(), 0xFFFFF);
  machine.Log().Clear();
  const int64_t start = bench.Env().Clock().NowMs();
  ASSERT_TRUE(light->SwitchLaser(true, true));
  EXPECT_EQ(machine.Log().Entries(), (std::vector<std::string>{
                                         "Machine.HeadCommand(1016, 0, 0, \"\")",
                                         "Sleep(100) main=0 reset=1 supplies=00",
                                         "Sleep(100) main=0 reset=0 supplies=00",
                                         "Cooler.SwitchPower(true)",
                                         "Machine.SetLaserStatusLamp(true)",
                                         "Sleep(500) main=1 reset=0 supplies=00",
                                         "Sleep(20) main=1 reset=0 supplies=10",
                                         "Sleep(20) main=1 reset=0 supplies=11",
                                         "Machine.HeadCommand(1015, 0, 0, \"\")",
                                     }));
  EXPECT_EQ(bench.Env().Clock().NowMs() - start, 740);
  EXPECT_TRUE(light->IsOn());
  EXPECT_TRUE(LightSource::GetLightSourceDemand());
  EXPECT_FALSE(light->IsLampCoolingDown());  // never for a laser
  EXPECT_EQ(TestEnvironment::ReadFile("Lamp.log"),
            "\n01.01.2026  00:00:00 20260101000000 Heads\\FirstHead\\  Lamp On. Current Lamp Counter 10 h");

  machine.Log().Clear();
  light.reset();  // a laser goes off with its light source
  EXPECT_EQ(Wire(), "main=0 reset=0 supplies=00");
  EXPECT_EQ(machine.Log().Entries(), (std::vector<std::string>{"Machine.HeadCommand(1016, 0, 0, \"\")"}));
  EXPECT_EQ(Text(kCounterKey, "SwitchOffTime"), "20260101000000");
  LightSource::SetLightSourceDemand(false);
}

TEST_F(LightSourceTest, AnOpenCoverKeepsTheLaserOff) {
  LaserHead({0, 1});
  UseMachine();
  machine.cover.closed = false;
  auto light = Make();
  machine.Log().Clear();
  ErrorList::Instance().Clear();
  EXPECT_FALSE(light->SwitchLaser(true, false));
  EXPECT_EQ(Infos(2029), (std::vector<std::string>{"Cover is not closed: Laser must stay off."}));
  EXPECT_TRUE(machine.Log().Entries().empty());  // not even 1016
  EXPECT_EQ(Wire(), "main=0 reset=0 supplies=00");
  light->SetLaserSignal(true);
  EXPECT_EQ(machine.Log().Count("Machine.HeadCommand"), 0);
  EXPECT_EQ(TestEnvironment::ListEntries(2029).back().GetLevel(), Error::FATAL);
  light->SetLaserSignal(false);
  EXPECT_TRUE(machine.Log().Contains("Machine.HeadCommand(1016, 0, 0, \"\")"));

  // The switch-on check asks the machine's status and locks a closed cover.
  EXPECT_FALSE(light->IsSwitchOnAllowed());
  EXPECT_FALSE(machine.cover.locked);
  MACHINESTATUSSTRUCT status;
  status.coverClosed = 1;
  machine.SetStatus(status);
  EXPECT_TRUE(light->IsSwitchOnAllowed());
  EXPECT_TRUE(machine.cover.locked);
}

TEST_F(LightSourceTest, AModuleErrorThatNoResetClearsRefusesTheLaser) {
  LaserHead({0, 1});
  UseMachine();
  auto light = Make();
  ASSERT_TRUE(light->SwitchLaser(true, false));
  bus->SetInput(kErrors, 2, true);  // module 1, whose supply is on
  EXPECT_TRUE(light->CheckModuleErrors(false));
  ErrorList::Instance().Clear();
  machine.Log().Clear();
  EXPECT_FALSE(light->SwitchLaser(true, false));
  EXPECT_EQ(machine.Log().Entries(), (std::vector<std::string>{
                                         "Machine.HeadCommand(1016, 0, 0, \"\")",
                                         "Sleep(100) main=1 reset=1 supplies=11",
                                         "Sleep(100) main=1 reset=0 supplies=11",
                                         "Sleep(500) main=1 reset=0 supplies=11",
                                         "Sleep(100) main=1 reset=1 supplies=11",
                                         "Sleep(100) main=1 reset=0 supplies=11",
                                     }));
  EXPECT_EQ(Infos(2029), (std::vector<std::string>{
                             "Status error signal of laser module 1: 1",
                             "Error on light source. Starting reset.",
                             "Error on light source. Reset was unsuccessful.",
                             "Unable to switch on laser. Failed to reset error. Starting retry.",
                             "Status error signal of laser module 1: 1",
                             "Error on light source. Starting reset.",
                             "Error on light source. Reset was unsuccessful.",
                             "Unable to switch on laser. Failed to reset error",
                         }));
  EXPECT_EQ(TestEnvironment::ListEntries(2029).back().GetLevel(), Error::FATAL);
  // An error of a module that is off does not count.
  light->Switch(false);
  EXPECT_FALSE(light->CheckModuleErrors(true));
  EXPECT_FALSE(light->Reset());
}

TEST_F(LightSourceTest, ARefusedCoolerOrAHotHeadStopsTheSwitchingOn) {
  LaserHead({0, 1});
  UseMachine();
  auto light = Make();
  machine.cooler.switchResult = false;
  LightSource::SetLightSourceDemand(false);
  EXPECT_FALSE(light->SwitchLaser(true, false));
  const auto refused = TestEnvironment::ListEntries(1802);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].GetInfo(), "Cooler failure. Cooling liquid low?");
  EXPECT_EQ(refused[0].GetLevel(), Error::WARNING);
  EXPECT_FALSE(LightSource::GetLightSourceDemand());
  EXPECT_EQ(Wire(), "main=0 reset=0 supplies=00");

  machine.cooler.switchResult = true;
  LampTemperature("61");
  light.reset();
  engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
  light = Make();
  auto e = Thrown([&] { light->SwitchLaser(true, false); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 3100);
  EXPECT_EQ(Wire(), "main=0 reset=0 supplies=00");
  EXPECT_FALSE(machine.laserStatusLamp);
  LightSource::SetLightSourceDemand(false);

  // Supplies are not switched on while the main supply is off.
  ErrorList::Instance().Clear();
  EXPECT_FALSE(light->SwitchModuleSupplies(true));
  EXPECT_EQ(Infos(2029), (std::vector<std::string>{"Switch on supply voltage not allowed if main supply voltage is off."}));
  EXPECT_EQ(Wire(), "main=0 reset=0 supplies=00");
}

TEST_F(LightSourceTest, ModulesByTheirConfiguredNames) {
  struct Case {
    std::vector<int> modules;
    int first, last;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1, 12},
      {{0}, 0, 0},
      {{19}, 19, 19},
      {{3, 17}, 3, 17},
  };
  for (const Case& c : cases) {
    RegistryAccess().DeleteKey(IOEngine::kIOConfigKey + kHeadPath, "LightSource");
    LaserHead(c.modules);
    engine.reset();
    auto light = Make();
    EXPECT_EQ(light->GetFirstModule(), c.first);
    EXPECT_EQ(light->GetLastModule(), c.last);
    EXPECT_FLOAT_EQ(light->GetTotalWattCount(), 6.0f * static_cast<float>(c.modules.size()));
  }
}

TEST_F(LightSourceTest, DeactivatingModulesSwitchesThemOffAndLeavesThemOut) {
  LaserHead({0, 1});
  UseMachine();
  auto light = Make();
  EXPECT_EQ(light->GetSingleModuleWattCount(), 6.0f);
  EXPECT_EQ(Text(kRoot + kHeadPath + "LightSource\\", "SingleModuleWattCount"), "6.000000");
  EXPECT_EQ(Infos(402), (std::vector<std::string>{kRoot + kHeadPath + "LightSource\\SingleModuleWattCount"}));
  EXPECT_EQ(light->GetModuleBits(), 0xFFFFF);
  EXPECT_FLOAT_EQ(light->GetTotalWattCount(), 12.0f);
  ASSERT_TRUE(light->SwitchLaser(true, false));
  EXPECT_EQ(Wire(), "main=1 reset=0 supplies=11");

  ErrorList::Instance().Clear();
  light->DeactivateModule(LightSource::kAllModules);
  EXPECT_EQ(Infos(2029), (std::vector<std::string>(2, "Deactivating Laser module while the module is switched on.")));
  EXPECT_EQ(Wire(), "main=1 reset=0 supplies=00");
  EXPECT_EQ(light->GetModuleBits(), 0);
  EXPECT_FALSE(light->IsOn());
  EXPECT_FLOAT_EQ(light->GetTotalWattCount(), 0.0f);

  light->ActivateModule(1);
  EXPECT_EQ(light->GetModuleBits(), 0x2);
  ASSERT_TRUE(light->SwitchModuleSupplies(true));
  EXPECT_EQ(Wire(), "main=1 reset=0 supplies=01");  // only the active module
  EXPECT_FLOAT_EQ(light->GetTotalWattCount(), 6.0f);

  // Numbers outside the 20 modules are refused and change nothing.
  for (int n : {25, 20, -2}) {
    ErrorList::Instance().Clear();
    light->ActivateModule(n);
    light->DeactivateModule(n);
    EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), 2u) << n;
    EXPECT_EQ(light->GetModuleBits(), 0x2);
    EXPECT_EQ(Wire(), "main=1 reset=0 supplies=01");
  }
  light->ActivateModule(LightSource::kAllModules);
  EXPECT_EQ(light->GetModuleBits(), 0xFFFFF);
}

TEST_F(LightSourceTest, WithoutAMachineALaserDoesNothing) {
  LaserHead({0, 1});
  auto light = Make();
  EXPECT_TRUE(light->SwitchLaser(true, true));
  EXPECT_TRUE(light->IsSwitchOnAllowed());
  light->SetLaserSignal(true);
  EXPECT_EQ(Wire(), "main=0 reset=0 supplies=00");
  EXPECT_TRUE(machine.Log().Entries().empty());
  light->Switch(true);  // a laser head switches nothing on through Switch
  EXPECT_FALSE(Main());

  // The machine is gone before its heads: the laser still goes off with them.
  UseMachine();
  ASSERT_TRUE(light->SwitchLaser(true, false));
  EXPECT_EQ(Wire(), "main=1 reset=0 supplies=11");
  machineThere = false;
  machine.Log().Clear();
  light.reset();
  EXPECT_EQ(Wire(), "main=0 reset=0 supplies=00");
  EXPECT_TRUE(machine.Log().Entries().empty());
  LightSource::SetLightSourceDemand(false);
}

TEST_F(LightSourceTest, ALaserOnTheBackplaneSwitchesThroughItsEnableBitAndPowerWord) {
  bench.ConfigureBus();
  bench.ConfigureNode(kBackplaneNode, {1, 2}, {1, 2});
  sim::BackplaneNodeSim coupler(bench.Attach("coupler"), kBackplaneNode);
  for (uint8_t head : {13, 14, 15}) {
    coupler.AddParameter(head, 14, 0x0001);
    coupler.AddParameter(head, 15, 99);
  }
  for (uint8_t module = 0; module < LaserBackplane::kModules; ++module) {
    coupler.AddParameter(module, 0, module >= 6 ? 1 : 0);  // 0-5 first head, 6-11 second
    coupler.AddParameter(module, 12, module == 2 ? 200 : module == 3 ? 100 : module == 7 ? 40 : 0);
    coupler.AddParameter(module, 13, 0);
  }
  coupler.Start();
  CanBusManager can;
  ASSERT_TRUE(can.Init());
  can.Start();
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return coupler.NmtState() == nmt::kStateOperational; }));
  LaserHead({0, 1});
  Backplane(true, true, kBackplaneNode);
  UseMachine();

  auto light = Make(&can);
  EXPECT_TRUE(light->IsBackplaneActive());
  EXPECT_TRUE(light->UseDynamicLaserPower());
  ASSERT_NE(LaserBackplane::Instance(), nullptr);
  EXPECT_EQ(coupler.Parameter(15, 14), 0);  // both heads' enable off at construction

  ASSERT_TRUE(light->SwitchLaser(true, false));
  EXPECT_EQ(coupler.Parameter(13, 15), 0);  // power word 0 before the enable
  EXPECT_EQ(coupler.Parameter(13, 14), 1);
  EXPECT_EQ(Wire(), "main=1 reset=0 supplies=00");  // supplies are not touched

  EXPECT_EQ(light->GetMaxPowerSteps(), 100);
  light->SetPowerSteps(3);
  EXPECT_EQ(coupler.Parameter(2, 13), 67);
  EXPECT_EQ(coupler.Parameter(3, 13), 33);
  EXPECT_EQ(coupler.Parameter(7, 13), 0);  // the second head's module
  light->SetHeadPowerWord(true, 77);
  EXPECT_EQ(coupler.Parameter(13, 15), 77);
  light->SetHeadPowerWord(false, 77);
  EXPECT_EQ(coupler.Parameter(13, 15), 0);

  light->SwitchLaser(false, false);
  EXPECT_EQ(coupler.Parameter(13, 14), 0);
  light.reset();

  // A laser head whose backplane is off lets the process's backplane go.
  Backplane(false, false, kBackplaneNode);
  engine.reset();
  light = Make(&can);
  EXPECT_EQ(LaserBackplane::Instance(), nullptr);
  EXPECT_EQ(light->GetMaxPowerSteps(), 255);
  light.reset();
  can.Shutdown();
}

}  // namespace
