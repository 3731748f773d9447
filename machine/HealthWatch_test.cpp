// The health watch on a test machine with fake heads: its points on a memory Interbus,
// cycles run one by one on the manual clock.
// ORVIX_CONCURRENCY_TEST: the watch's thread beside SetRedLamp from another thread.
#include "machine/HealthWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/SignalTower.h"
#include "tests/support/FakeExposureHead.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/Polling.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"

namespace {

constexpr int32_t kNode = 7;
constexpr int kRed = 1, kYellow = 2, kGreen = 3, kOneWire = 4, kEmergency = 5, kLaserLamp = 6;
const char* const kTowerPath = "Automation\\SignalTower\\";

PointShape Point(const char* path, const char* name, bool output, int bit) {
  PointShape p = IOPoint(path, name, output ? ModuleType::IBS_DIGITALOUT : ModuleType::IBS_DIGITALIN, kNode, bit);
  return p;
}

int ErrorsOf(int32_t code) { return static_cast<int>(TestEnvironment::ListEntries(code).size()); }

class HealthWatchTest : public ::testing::Test {
 protected:
  HealthWatchTest() {
    ConfigureInterbus();
    WritePoint(Point(kTowerPath, "Red", true, kRed));
    WritePoint(Point(kTowerPath, "Yellow", true, kYellow));
    WritePoint(Point(kTowerPath, "Green", true, kGreen));
    WritePoint(Point("Heads", "OWLANPower", true, kOneWire));
    WritePoint(Point("Machine", "EmergencyButton", false, kEmergency));
    WritePoint(Point("Heads", "LaserStatusLamp", true, kLaserLamp));
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    tower = std::make_unique<SignalTower>(
        SignalTowerParams{engine.get(), {"Red", kTowerPath}, {"Yellow", kTowerPath}, {"Green", kTowerPath}});
    oneWire = engine->InstallIOModule("OWLANPower", "Heads");
    engine->SetDigital(oneWire, true);
    laserLamp = engine->InstallIOModule("LaserStatusLamp", "Heads");
    emergency = engine->InstallIOModule("EmergencyButton", "Machine");
    machine.AutomationSide().Lamps().Attach(tower.get());
    machine.heads = {&head0};
    ErrorList::Instance().Clear();
  }

  void Build(bool withEmergency = false) {
    HealthWatch::Parts parts;
    parts.machine = &machine;
    parts.engine = engine.get();
    parts.lamps = &machine.AutomationSide().Lamps();
    parts.pacer = &pacer;
    parts.oneWirePower = oneWire;
    parts.oneWireOpen = [] { return true; };
    parts.laserStatusLamp = laserLamp;
    if (withEmergency) parts.emergencyButton = emergency;
    parts.isExposing = [this] { return exposing.load(); };
    parts.writeIoStatus = [this](const std::string&) { ++snapshots; };
    machine.BuildHealthWatch(std::move(parts));
    watch = machine.AutomationSide().GetHealthWatch();
  }
  // One period of the clock, then the cycle.
  void Cycle() {
    env.Clock().Advance(HealthWatch::kPeriodMs);
    watch->RunCycle();
  }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) Cycle();
  }
  // Cycles until the clock stands on a whole second.
  void ToWholeSecond() {
    while (env.Clock().NowMs() % 1000 != 0) env.Clock().Advance(1);
  }
  static void Setting(const char* key, const char* name, uint32_t value) {
    RegistryAccess().WriteDword(std::string(kRegistryRootKey) + key, name, value);
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  std::unique_ptr<SignalTower> tower;
  int oneWire = -1;
  int laserLamp = -1;
  int emergency = -1;
  ManualPacer pacer{env.Clock(), ManualPacer::Mode::Step};
  FakeExposureHead head0{0};
  // Held by pointer: the machine's destructor may throw.
  std::unique_ptr<TestMachine> machineHolder = std::make_unique<TestMachine>();
  TestMachine& machine = *machineHolder;
  HealthWatch* watch = nullptr;
  std::atomic<bool> exposing{false};
  int snapshots = 0;
};

TEST_F(HealthWatchTest, AHotLampIsReportedAfterThirtyOneSecondsAndSwitchedOff) {
  Build();
  machine.Exposure().JobIds().AddJobID(11);
  machine.Exposure().JobIds().AddJobID(12);
  head0.lightSource.on = true;
  head0.electronicsOn = true;
  head0.motorPowered = true;
  head0.lampTempLevel = 1;
  ToWholeSecond();
  watch->RunCycle();  // first sighting on a whole second t
  int cycles = 0;
  while (ErrorsOf(728) == 0 && cycles < 200) {
    Cycle();
    ++cycles;
  }
  ASSERT_EQ(ErrorsOf(728), 1);
  EXPECT_EQ(cycles, 62);  // t + 31 s
  const Error report = TestEnvironment::ListEntries(728).front();
  EXPECT_EQ(report.GetInfo(), "Firsthead Lamp hot");
  EXPECT_EQ(report.GetJobIDs(), (JobIDs{11, 12}));
  EXPECT_EQ(watch->GetHeadHealth(0) & HealthWatch::kLampHot, HealthWatch::kLampHot);
  EXPECT_FALSE(head0.electronicsOn);
  EXPECT_FALSE(head0.lightSource.on);
  EXPECT_FALSE(head0.motorPowered);
  EXPECT_EQ(head0.Log().Count("Head0.SetAxisPower(0, false)"), 1);
  EXPECT_EQ(head0.Log().Count("Head0.SetAxisPower(1, false)"), 1);
  ASSERT_EQ(ErrorsOf(2027), 1);
  EXPECT_EQ(TestEnvironment::ListEntries(2027).front().GetInfo(),
            "Switching off Firsthead lightsource in Machine function \"HealthStatusRoutine\"");
  Cycle();  // the lamp is off: the alarm falls
  EXPECT_EQ(watch->GetHeadHealth(0) & HealthWatch::kLampHot, 0u);
  Cycles(70);
  EXPECT_EQ(ErrorsOf(728), 1);
  EXPECT_EQ(ErrorsOf(2027), 1);
}

TEST_F(HealthWatchTest, ALampThatStaysOnIsReportedAgainButSwitchedOffOnce) {
  Build();
  head0.lightSource.on = true;
  head0.lightSource.stuckOn = true;
  head0.lampTempLevel = 1;
  ToWholeSecond();
  watch->RunCycle();
  Cycles(62);
  EXPECT_EQ(ErrorsOf(728), 1);
  Cycles(62);
  EXPECT_EQ(ErrorsOf(728), 2);
  EXPECT_EQ(ErrorsOf(2027), 1);
}

TEST_F(HealthWatchTest, NoAlarmWithoutTheOneWireNetworkOrWithTheChecksOff) {
  struct Case {
    const char* what;
    bool oneWirePower;
    uint32_t lampCheck;
    uint32_t dmdCheck;
  };
  for (const Case& c : {Case{"1-Wire power off", false, 1, 1}, Case{"limit checks off", true, 0, 0}}) {
    SCOPED_TRACE(c.what);
    ErrorList::Instance().Clear();
    Setting("Heads\\", "LimitCheckLampTemp_IsActive[bool]", c.lampCheck);
    Setting("Heads\\", "LimitCheckDMDTemp_IsActive[bool]", c.dmdCheck);
    engine->SetDigital(oneWire, c.oneWirePower);
    Build();
    head0.lightSource.on = true;
    head0.lampTempLevel = 1;
    head0.dmdTempLevel = 1;
    Cycles(200);
    EXPECT_EQ(ErrorsOf(728), 0);
    EXPECT_EQ(watch->GetHeadHealth(0) & 0x0Du, 0u);
    EXPECT_TRUE(head0.lightSource.on);
  }
}

TEST_F(HealthWatchTest, TheRedLampFlashesForTheAlignmentTesterUnlessHeld) {
  Build();
  struct Tester : IAlignmentTester {
    bool DoPreCondition(HEADUNIT, EXPOSUREJOBSTRUCT) override { return true; }
    bool RunRemainingTests() override { return true; }
    void OnExposureStart() override {}
    bool OnPosReached(HEADUNIT, double) override { return true; }
    double LimitPosition(HEADUNIT, double x) override { return x; }
    bool IsAlignmentOK(int32_t, int32_t) override { return true; }
    bool WaitForProcessing(int32_t) override { return true; }
    bool RunFirstTest() override { return true; }
    bool StopTest() override { return true; }
    bool IsFlashRed() override { return red; }
    bool IsFlashYellow() override { return yellow; }
    void SetTestError() override {}
    void ResetTestError() override {}
    std::atomic<bool> red{true};
    std::atomic<bool> yellow{false};
  } tester;
  Machine::Parts parts;
  parts.alignmentTester = &tester;
  machine.Attach(parts);
  std::string seen;
  for (int i = 0; i < 3; ++i) {
    Cycle();
    seen += bus->GetOutput(kNode, kRed) ? '1' : '0';
  }
  EXPECT_EQ(seen, "101");
  EXPECT_FALSE(bus->GetOutput(kNode, kYellow));
  // Held from another thread: the watch leaves it on.
  std::thread([&] { machine.SetRedLamp(true); }).join();
  Cycles(3);
  EXPECT_TRUE(bus->GetOutput(kNode, kRed));
  machine.SetRedLamp(false);
  EXPECT_FALSE(bus->GetOutput(kNode, kRed));
  Cycle();
  EXPECT_TRUE(bus->GetOutput(kNode, kRed));  // flashing resumes
  tester.red = false;
  tester.yellow = true;
  Cycle();
  EXPECT_FALSE(bus->GetOutput(kNode, kRed));
  EXPECT_TRUE(bus->GetOutput(kNode, kYellow));
  machine.AutomationSide().SetYellowLamp(true);
  EXPECT_TRUE(machine.AutomationSide().Lamps().IsYellowHeld());
  machine.Machine::ResetAutoStartOutputs();
  EXPECT_FALSE(machine.AutomationSide().Lamps().IsYellowHeld());
  EXPECT_FALSE(bus->GetOutput(kNode, kYellow));
  machine.Machine::SetAutoStartReadyOutput(true);
  EXPECT_TRUE(bus->GetOutput(kNode, kGreen));
}

TEST_F(HealthWatchTest, TheEmergencyButtonIsReportedOncePerPress) {
  bus->SetInput(kNode, kEmergency, true);
  Build(true);
  Cycle();
  EXPECT_EQ(ErrorsOf(755), 0);
  bus->SetInput(kNode, kEmergency, false);
  Cycles(5);
  EXPECT_EQ(ErrorsOf(755), 1);
  EXPECT_TRUE(watch->HasEmergencyEvent());
  EXPECT_FALSE(machine.IsEmergencyButtonOk());
  bus->SetInput(kNode, kEmergency, true);
  Cycle();
  EXPECT_TRUE(machine.IsEmergencyButtonOk());
  bus->SetInput(kNode, kEmergency, false);
  Cycle();
  EXPECT_EQ(ErrorsOf(755), 2);
}

TEST_F(HealthWatchTest, AModuleErrorWhileExposingInAutomaticMode) {
  for (uint32_t abort : {1u, 0u}) {
    SCOPED_TRACE(abort);
    ErrorList::Instance().Clear();
    Setting("Automation\\", "AbortAutomation_AfterLaserError[bool]", abort);
    Build();
    const auto cancelsSoFar = [&] {
      int n = 0;
      for (const std::string& call : machine.Calls()) n += call == "CancelExposure";
      return n;
    };
    const int before = cancelsSoFar();
    machine.SetAutoMode(2, true);
    exposing = true;
    head0.exposing = true;
    head0.lightSource.moduleError = true;
    Cycles(3);
    EXPECT_EQ(ErrorsOf(2029), 1);
    EXPECT_EQ(TestEnvironment::ListEntries(2029).front().GetInfo(), "Light source error.");
    EXPECT_EQ(cancelsSoFar() - before, abort != 0 ? 1 : 0);
    EXPECT_EQ(ErrorsOf(461), abort != 0 ? 1 : 0);
    EXPECT_EQ(machine.GetAutomationMode(), abort != 0 ? 0 : 2);
    head0.lightSource.moduleError = false;
    exposing = false;
    machine.SetAutoMode(0, true);
    Cycle();
  }
}

TEST_F(HealthWatchTest, PeriodicHeadServices) {
  Setting("Heads\\", "LogLightLevel[bool]", 1);
  Build();
  head0.calibrationActive = true;
  head0.calibrationIntervalSec = 60;
  head0.electronicsOn = true;
  Cycles(120);
  EXPECT_EQ(head0.Log().Count("Head0.HeadCommand(1014"), 0);
  EXPECT_EQ(head0.Log().Count("Head0.FocusCommand(12"), 0);
  Cycle();  // cycle 121
  EXPECT_EQ(head0.Log().Count("Head0.HeadCommand(1014, 0)"), 1);
  EXPECT_EQ(head0.Log().Count("Head0.FocusCommand(12, 0)"), 1);
  // Due while exposing: the calibration follows the exposure's end.
  exposing = true;
  Cycles(125);
  EXPECT_EQ(head0.Log().Count("Head0.FocusCommand(12, 0)"), 1);
  exposing = false;
  Cycle();
  EXPECT_EQ(head0.Log().Count("Head0.FocusCommand(12, 0)"), 2);
  // The focus communication test needs the debug bit and a hardware job.
  head0.debugOptions = 0x40;
  Cycle();
  EXPECT_EQ(head0.Log().Count("Head0.FocusCommand(101"), 0);
  head0.hardwareJob = true;
  Cycle();
  EXPECT_EQ(head0.Log().Count("Head0.FocusCommand(101, 500)"), 1);
  // Under emergency it is reported and still runs.
  machine.AutomationSide().SetEmergencyButtonOk(false);
  Cycle();
  EXPECT_EQ(ErrorsOf(756), 1);
  EXPECT_EQ(head0.Log().Count("Head0.FocusCommand(101, 500)"), 2);
}

TEST_F(HealthWatchTest, TheLaserStatusLampFollowsTheLightSources) {
  Build();
  Cycle();
  // The machine's first event shows in the machine word.
  EXPECT_EQ(watch->GetMachineHealth() & HealthWatch::kFirstStatusEvent, 0u);
  machine.Status().RaiseMachineEvent(false);
  Cycle();
  EXPECT_EQ(watch->GetMachineHealth() & HealthWatch::kFirstStatusEvent, HealthWatch::kFirstStatusEvent);
  EXPECT_FALSE(bus->GetOutput(kNode, kLaserLamp));
  head0.lightSource.on = true;
  head0.lightSource.coolingDown = true;
  Cycle();
  EXPECT_TRUE(bus->GetOutput(kNode, kLaserLamp));
  EXPECT_EQ(watch->GetHeadHealth(0), HealthWatch::kLampCoolingDown);
  EXPECT_TRUE(watch->IsValid());
}

TEST_F(HealthWatchTest, TheThreadWaitsFiveSecondsThenRunsAndEnds) {
  machine.heads = {&head0};
  HealthWatch::Parts parts;
  parts.machine = &machine;
  parts.engine = engine.get();
  parts.lamps = &machine.AutomationSide().Lamps();
  parts.pacer = &pacer;
  machine.StartHealthStatusThread(std::move(parts));
  std::atomic<bool> toggling{true};
  std::thread toggler([&] {
    for (int i = 0; toggling; ++i) machine.SetRedLamp(i % 2 == 0);
  });
  ASSERT_TRUE(Eventually([&] { return machine.AutomationSide().GetHealthWatch()->IsValid(); }));
  EXPECT_GE(env.Clock().NowMs(), HealthWatch::kStartDelayMs + HealthWatch::kPeriodMs);
  toggling = false;
  toggler.join();
  machine.StopHealthStatusThread();
  EXPECT_EQ(ErrorsOf(736), 0);
}

// The lamp-fan supervision, switched on by its setting: a channel out of its levels for
// more than ten cycles is one failure (751 once, its bit every cycle), a lit lamp is then
// switched off; a reading in level ends the failure. Without the setting nothing is watched.
TEST_F(HealthWatchTest, ALampFanOutOfLevelForElevenCyclesSwitchesTheLampOff) {
  struct Case {
    bool active;
    int lower;  // 0: the upper fan fails, 1: the lower one
  };
  for (const Case c : {Case{true, 0}, Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.active << c.lower);
    Setting("Heads\\", "LimitCheckLampFan_IsActive[bool]", c.active ? 1 : 0);
    Build();
    ErrorList::Instance().Clear();
    head0.lightSource.on = true;
    head0.electronicsOn = true;
    (c.lower ? head0.lowerFanLevel : head0.upperFanLevel) = -1;
    const uint32_t bit = c.lower ? HealthWatch::kLowerFanFailure : HealthWatch::kUpperFanFailure;
    Cycles(HealthWatch::kFanFailureCycles);
    EXPECT_EQ(ErrorsOf(751), 0);
    EXPECT_TRUE(head0.lightSource.on);
    Cycle();
    if (!c.active) {
      EXPECT_EQ(ErrorsOf(751), 0);
      EXPECT_EQ(watch->GetHeadHealth(0), 0u);
      EXPECT_TRUE(head0.lightSource.on);
      (c.lower ? head0.lowerFanLevel : head0.upperFanLevel) = 0;
      continue;
    }
    ASSERT_EQ(ErrorsOf(751), 1);
    EXPECT_EQ(TestEnvironment::ListEntries(751).front().GetInfo(),
              c.lower ? "FirstHead: Lower lightsource fan failure detected."
                      : "FirstHead: Upper lightsource fan failure detected.");
    EXPECT_EQ(watch->GetHeadHealth(0), bit);
    EXPECT_FALSE(head0.lightSource.on) << "the failure joins the switch-off";
    EXPECT_EQ(ErrorsOf(2027), 1);
    Cycles(5);
    EXPECT_EQ(ErrorsOf(751), 1) << "once per failure";
    EXPECT_EQ(ErrorsOf(2027), 1);
    EXPECT_EQ(watch->GetHeadHealth(0), bit);
    (c.lower ? head0.lowerFanLevel : head0.upperFanLevel) = 0;
    Cycle();
    EXPECT_EQ(watch->GetHeadHealth(0), 0u) << "a reading in level ends it";
  }
}

}  // namespace
