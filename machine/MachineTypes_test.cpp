// The machine types as the GUI's Init builds them: class, type texts, type number and
// head count per registry pair, and the preparation and release of the plate machines
// on the plant (pins, cooler, cover) with real heads on simulated drives.
// ORVIX_CONCURRENCY_TEST: the heads' threads run beside the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
#include "exposure_hw/LinearMotor.h"
#include "machine/Machine564F.h"
#include "machine/Machine564F9.h"
#include "machine/Machine6663F9.h"
#include "machine/Machine66X6.h"
#include "machine/Machine68XXF9.h"
#include "machine/Machine85.h"
#include "machine/MachineHeadInterface.h"
#include "machine/MachineSMTest.h"
#include "platform/Thread.h"
#include "tests/support/FakeMachineHead.h"
#include "tests/support/MachineTypesBench.h"
#include "tests/support/TestMachine.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/ThrownError.h"

namespace {

using machinetest::MachineTypesBench;
using machinetest::Root;

Machine& AsMachine(MachineInterface& m) { return dynamic_cast<Machine&>(m); }

struct InitCase {
  int32_t machineType;
  int32_t automationType;
  const char* className;
  std::vector<std::string> texts;
  int32_t typeNumber;
  int32_t heads;
};

class MachineTypesInitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(MachineTypesInitTest, BuildsTheClassOfThePair) {
  const InitCase& c = GetParam();
  MachineTypesBench bench(static_cast<uint32_t>(c.automationType));
  ErrorList::Instance().Clear();
  std::unique_ptr<MachineInterface> m = bench.Build(c.machineType, c.automationType);
  ASSERT_NE(m, nullptr);
  MachineInterface& built = *m;
  const std::string name = typeid(built).name();
  // The mangled name of a class at namespace scope: its length, then the name.
  EXPECT_EQ(name, std::to_string(std::string(c.className).size()) + c.className);
  EXPECT_EQ(Infos(710), c.texts);
  EXPECT_EQ(m->GetMachineType(), c.typeNumber);
  JOBLAYOUTSTRUCT layout;
  m->GetMachineConfiguration(layout);
  EXPECT_EQ(layout.layoutMarker, c.typeNumber);
  EXPECT_EQ(layout.headCount, c.heads);
  m.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Types, MachineTypesInitTest,
    ::testing::Values(InitCase{0, 0, "Machine85", {"Typ 826"}, 0, 1},
                      InitCase{6, 2, "Machine564F", {"Typ 826", "Typ 526"}, 6, 1},
                      InitCase{15, 1, "Machine66X6", {"Typ 826", "Typ 526", "Typ 66X6"}, 15, 1},
                      InitCase{7, 0, "Machine564F9", {"Typ 829/529"}, 7, 2},
                      InitCase{5, 0, "Machine6663F9", {"Typ 829/529", "Typ 66X9"}, 5, 2},
                      InitCase{9, 3, "Machine68XXF9", {"Typ 829/529", "Typ 66X9", "Typ 6829/6329"}, 9, 2},
                      InitCase{777, 1, "MachineSMTest", {}, 999, 0}));

TEST(MachineTypesFactoryTest, APairWithoutClassBuildsNothing) {
  MachineTypesBench bench(1);
  ErrorList::Instance().Clear();
  EXPECT_EQ(ThrownError([&] { bench.Build(0, 1); }), std::make_pair(700, std::string("Machine85Unloader")));
  EXPECT_TRUE(HasReport(700, "Machine85Unloader", Error::FATAL));
}

bool HealthWatchThreadRuns() {
  const std::vector<std::string> names = platform::Thread::LiveNames();
  return std::find(names.begin(), names.end(), "HealthStatusThread") != names.end();
}

// The watch calls the machine's virtual operations: its thread must not run while the
// derived constructors (heads, cover) still run. The factory starts it once the object
// stands.
TEST(MachineTypesFactoryTest, TheHealthWatchThreadStartsOnlyOnceTheWholeMachineStands) {
  MachineTypesBench bench(0);
  {
    Machine564F9 machine(true, bench.queue, bench.Options(), false);
    EXPECT_FALSE(HealthWatchThreadRuns());
    machine.StartMachineThreads();
    EXPECT_NE(machine.AutomationSide().GetHealthWatch(), nullptr);
    EXPECT_TRUE(HealthWatchThreadRuns());
  }
  EXPECT_FALSE(HealthWatchThreadRuns());
  std::unique_ptr<MachineInterface> built = bench.Build(7, 0);
  EXPECT_TRUE(HealthWatchThreadRuns());
  built.reset();
  EXPECT_FALSE(HealthWatchThreadRuns());
}

TEST(MachineTypesFactoryTest, OnlyTheTopTypesOfTheirLinesCalibrateAtTheFactorysWord) {
  for (const char* name : {"Machine85", "Machine564F9", "MachineW823", "MachineG323"})
    EXPECT_TRUE(MachineFactory::CalibratesAtStart(name)) << name;
  for (const char* name : {"Machine564F", "Machine6663F9", "Machine68XXF9", "MachineSMTest"})
    EXPECT_FALSE(MachineFactory::CalibratesAtStart(name)) << name;
}

// ---- Machine85 ----------------------------------------------------------------------

class Machine85Test : public ::testing::Test {
 protected:
  Machine85Test() {
    machine = bench.Build(0, 0);
    bench.Close();
    bench.plant.Step();
    ErrorList::Instance().Clear();
  }
  ~Machine85Test() override { machine.reset(); }
  Machine& M() { return AsMachine(*machine); }
  bool PinValve(int pin) { return bench.Out({flatbedtest::kPinValveNode, pin + 1}); }

  MachineTypesBench bench;
  std::unique_ptr<MachineInterface> machine;
};

TEST_F(Machine85Test, AnOpenCoverIsRefusedWithoutJobIdsAfterTheHeadStart) {
  bench.Open();
  M().Exposure().JobIds().SetJobID(41);
  const auto thrown = ThrownError([&] { M().DoPreCondition(); });
  EXPECT_EQ(thrown.first, 713);
  const std::vector<Error> reports = TestEnvironment::ListEntries(713);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetJobIDs(), JobIDs{});
  EXPECT_FALSE(bench.Out(machinetest::kCoverLock));
  // The head start ran: the shutter of the head was opened.
  EXPECT_TRUE(bench.Out({41, headtest::kShutterBit}));
}

TEST_F(Machine85Test, AnEmptyJobListLowersThePinsAndReleasesAfterwards) {
  const int64_t start = bench.Now();
  M().DoPreCondition();
  // Sinkable pins: 2000 ms before they are lowered.
  EXPECT_GE(bench.Now() - start, 2000);
  EXPECT_TRUE(bench.Out(machinetest::kCoverLock));
  EXPECT_FALSE(bench.Out({flatbedtest::kFieldNode, 1}));
  EXPECT_FALSE(PinValve(0));
  EXPECT_FALSE(PinValve(1));
  EXPECT_TRUE(bench.Out(machinetest::kCoolerPower));
  EXPECT_TRUE(M().Construction().GetScrollingHead(0)->GetAxisX().IsPowered());

  const size_t movesBefore = bench.drives[0].MoveCount() + bench.drives[1].MoveCount();
  M().DoPostCondition();
  // The head went to its nest (a move of its axes) before its motors went off.
  EXPECT_GT(bench.drives[0].MoveCount() + bench.drives[1].MoveCount(), movesBefore);
  EXPECT_FALSE(bench.Out({flatbedtest::kValveNode, flatbedtest::kVacuumValveBit}));
  EXPECT_FALSE(M().Construction().GetScrollingHead(0)->GetAxisX().IsPowered());
  EXPECT_FALSE(bench.Out(machinetest::kCoverLock));
}

TEST_F(Machine85Test, APinThatNeverComesDownEndsWith715AndTheCoverLocked) {
  M().Exposure().JobIds().SetJobID(7);
  M().Exposure().JobIds().AddJobID(8);
  bench.plant.Force({flatbedtest::kCheckerNode, 1}, false);
  EXPECT_EQ(ThrownError([&] { M().DoPreCondition(); }).first, 715);
  const std::vector<Error> reports = TestEnvironment::ListEntries(715);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetJobIDs(), (JobIDs{7, 8}));
  EXPECT_TRUE(bench.Out(machinetest::kCoverLock));
}

TEST_F(Machine85Test, LowCoolingLiquidEndsWith747) {
  bench.bus->SetInput(machinetest::kLiquidLevel.node, machinetest::kLiquidLevel.bit, false);
  EXPECT_EQ(ThrownError([&] { M().DoPreCondition(); }).first, 747);
}

TEST_F(Machine85Test, RunsInAnyAutomationMode) {
  M().SetAutoMode(3, false);
  EXPECT_NO_THROW(M().DoPreCondition());
  EXPECT_NO_THROW(M().DoPostCondition());
}

// ---- the two-head types -------------------------------------------------------------

TEST(MachineTwoHeadTypesTest, RefuseAutomationModesOtherThanZero) {
  for (int32_t type : {7, 5}) {
    MachineTypesBench bench;
    std::unique_ptr<MachineInterface> m = bench.Build(type, 0);
    bench.Close();
    AsMachine(*m).SetAutoMode(3, false);
    EXPECT_EQ(ThrownError([&] { AsMachine(*m).DoPreCondition(); }),
              std::make_pair(10000, std::string("DoPreCondition")))
        << type;
    EXPECT_EQ(ThrownError([&] { AsMachine(*m).DoPostCondition(); }),
              std::make_pair(10000, std::string("DoPostCondition")))
        << type;
    m.reset();
  }
}

// A Machine564F9 whose head services a test replaces by recording heads.
class Machine564F9WithFakeHeads : public Machine564F9 {
 public:
  using Machine564F9::Machine564F9;
  using Machine::AttachHeads;
};

class MachineTwoHeadSequenceTest : public ::testing::Test {
 protected:
  MachineTwoHeadSequenceTest() {
    bench.Close();
    machine = BuildMachine<Machine564F9WithFakeHeads>(true, bench.queue, bench.Options(), false);
    machine->AttachHeads({&head0, &head1});
    log->Clear();
    ErrorList::Instance().Clear();
  }
  ~MachineTwoHeadSequenceTest() override { machine.reset(); }
  std::vector<std::string> Nests() {
    std::vector<std::string> moves;
    for (const std::string& e : log->EntriesStartingWith("Head")) {
      if (e.find(".MoveTo(") != std::string::npos) moves.push_back(e.substr(0, 5));
    }
    return moves;
  }

  MachineTypesBench bench;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  FakeMachineHead head0{0, log};
  FakeMachineHead head1{1, log};
  std::unique_ptr<Machine564F9WithFakeHeads> machine;
};

TEST_F(MachineTwoHeadSequenceTest, TheHeadWhoseNestIsFreeGoesFirst) {
  machine->DoPostCondition();
  EXPECT_EQ(Nests(), (std::vector<std::string>{"Head0", "Head1"}));
  log->Clear();
  head0.nestFree = false;
  machine->DoPostCondition();
  EXPECT_EQ(Nests(), (std::vector<std::string>{"Head1", "Head0"}));
  // The frame: end-of-exposure threads first, shutters closed and the threads awaited last.
  const std::vector<std::string> entries = log->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().rfind("Head0.StartEndExposureThread(", 0), 0u) << entries.front();
  EXPECT_EQ(entries.back(), "Head1.WaitEndExposureThread()");
}

TEST_F(MachineTwoHeadSequenceTest, TheHeadStartResetsTheLightAndOpensTheShutters) {
  machine->DoPreCondition();
  for (const char* head : {"Head0", "Head1"}) {
    const std::string h(head);
    EXPECT_TRUE(log->Contains(h + ".ResetLightSource()"));
    EXPECT_TRUE(log->Contains(h + ".ClearExposureResult()"));
    EXPECT_TRUE(log->Contains(h + ".SetShutterClosed(false, false)"));
    EXPECT_TRUE(log->Contains(h + ".SwitchMotorPower(true)"));
  }
}

TEST_F(MachineTwoHeadSequenceTest, OffInCaseOfChaosGoesOnPastAFailingStepAndMovesNoShutter) {
  machine->DoPreCondition();
  log->Clear();
  head0.ThrowOn("StopMotors", 1705);
  machine->OffInCaseOfChaos();
  EXPECT_TRUE(log->Contains("Head0.SwitchMotorPower(false)"));
  EXPECT_TRUE(log->Contains("Head1.StopMotors()"));
  EXPECT_TRUE(log->Contains("Head1.SwitchMotorPower(false)"));
  EXPECT_EQ(log->Count("Head0.SetShutterClosed"), 0);
  EXPECT_EQ(log->Count("Head1.SetShutterClosed"), 0);
  EXPECT_FALSE(bench.Out({flatbedtest::kValveNode, flatbedtest::kVacuumValveBit}));
  EXPECT_FALSE(bench.Out(machinetest::kCoverLock));
}

// ---- the automatic cover ------------------------------------------------------------

class Machine6663F9Test : public ::testing::Test {
 protected:
  void Build() {
    machine = bench.Build(5, 0);
    ErrorList::Instance().Clear();
  }
  ~Machine6663F9Test() override { machine.reset(); }
  Machine& M() { return AsMachine(*machine); }
  // The operator opens the cover by hand: the switch and the close limit go.
  void OperatorOpens() {
    bench.plant.Force(machinetest::kCoverSwitch, false);
    bench.plant.Force(machinetest::kCoverCloseLimit, false);
    bench.plant.Step();
  }

  MachineTypesBench bench;
  std::unique_ptr<MachineInterface> machine;
};

TEST_F(Machine6663F9Test, AMissingSettingIsReportedWithItsPathAndNotWritten) {
  ErrorList::Instance().Clear();
  machine = bench.Build(5, 0);
  EXPECT_TRUE(HasReport(702, Root() + "Automation\\AutoCover\\AutoCoverModeOn[bool]", Error::FATAL));
  uint32_t value = 0;
  EXPECT_FALSE(RegistryAccess().ReadDword(Root() + "Automation\\AutoCover", "AutoCoverModeOn[bool]", value, false));
  EXPECT_FALSE(M().IsAutoCover());
  // The construction closed the cover with its drive.
  EXPECT_TRUE(M().GetCover()->IsClosed());
}

TEST_F(Machine6663F9Test, WithTheAutomaticCoverOnTheMachineClosesAndOpensTheCover) {
  Build();
  M().SetAutoCover(true);
  uint32_t value = 0;
  ASSERT_TRUE(RegistryAccess().ReadDword(Root() + "Automation\\AutoCover", "AutoCoverModeOn[bool]", value, false));
  EXPECT_EQ(value, 1u);
  try {
    ASSERT_TRUE(M().OpenCover());
    EXPECT_TRUE(M().IsCoverOpen());
    M().DoPreCondition();
    EXPECT_TRUE(M().GetCover()->IsClosed());
    EXPECT_TRUE(bench.Out(machinetest::kCoverLock));
    M().DoPostCondition();
    EXPECT_TRUE(M().IsCoverOpen());
    MACHINESTATUSSTRUCT status;
    M().GetStatus(status);
    EXPECT_EQ(status.autoCover, 1);
  } catch (const Error& e) {
    FAIL() << e.GetCode() << " " << e.GetInfo();
  }

  // The next machine starts with the automatic cover on.
  machine.reset();
  Build();
  EXPECT_TRUE(M().IsAutoCover());
}

TEST_F(Machine6663F9Test, WithTheAutomaticCoverOffAnOpenCoverIsRefused) {
  Build();
  OperatorOpens();
  EXPECT_EQ(ThrownError([&] { M().DoPreCondition(); }).first, 713);
}

TEST_F(Machine6663F9Test, ADriveStuckAfterTheExposureGives739AndTheCoverStaysLocked) {
  Build();
  M().SetAutoCover(true);
  M().DoPreCondition();
  bench.plant.Force(machinetest::kCoverOpenLimit, false);
  EXPECT_EQ(ThrownError([&] { M().DoPostCondition(); }).first, 739);
  EXPECT_FALSE(M().IsCoverOpen());
}

TEST_F(Machine6663F9Test, ShutdownClosesAnOpenCoverAndGoesOnWhenTheDriveIsStuck) {
  Build();
  bench.plant.Force(machinetest::kCoverSwitch, std::nullopt);
  bench.plant.Force(machinetest::kCoverCloseLimit, std::nullopt);
  ASSERT_TRUE(M().OpenCover());
  M().Shutdown();
  EXPECT_TRUE(M().GetCover()->IsClosed());

  ASSERT_TRUE(M().OpenCover());
  bench.plant.Force(machinetest::kCoverCloseLimit, false);
  bench.plant.Force(machinetest::kCoverSwitch, false);
  ErrorList::Instance().Clear();
  EXPECT_NO_THROW(M().Shutdown());
  EXPECT_EQ(ReportEntries(740).size(), 1u);
}

// ---- the blow-off -------------------------------------------------------------------

struct BlowCase {
  uint32_t setting;
  uint32_t used;
  bool blows;
};

class Machine68XXF9BlowTest : public ::testing::TestWithParam<BlowCase> {};

TEST_P(Machine68XXF9BlowTest, BlowsOnlyForPlainPlatesAndAtMost30000Ms) {
  const BlowCase& c = GetParam();
  MachineTypesBench bench;
  RegistryAccess().WriteDword(Root() + "Automation\\Veltrum68XX\\", "BlowAirTime[ms]", c.setting);
  ErrorList::Instance().Clear();
  std::unique_ptr<MachineInterface> m = bench.Build(9, 0);
  auto& machine = dynamic_cast<Machine68XXF9&>(*m);
  EXPECT_EQ(machine.GetBlowAirTimeMs(), c.used);
  if (c.setting > 30000) {
    EXPECT_EQ(Infos(743), (std::vector<std::string>{"The value " + std::to_string(c.setting) + " for " + Root() +
                                                    "Automation\\Veltrum68XX\\BlowAirTime[ms] is to high. The maximum "
                                                    "for BlowAirTime[ms] is 30000."}));
  }
  std::atomic<int64_t> blowStart{-1};
  std::atomic<int64_t> blowEnd{-1};
  std::atomic<bool> blowerWhileBlowing{true};
  bench.OnTick([&](int64_t now) {
    const bool valves = bench.Out({flatbedtest::kValveNode, flatbedtest::kBlowValveBit});
    if (valves && blowStart < 0) {
      blowStart = now;
      blowerWhileBlowing = bench.Out({flatbedtest::kValveNode, flatbedtest::kBlowerBit});
    }
    if (!valves && blowStart >= 0 && blowEnd < 0) blowEnd = now;
  });
  try {
    machine.DoPreCondition();
    machine.DoPostCondition();
  } catch (const Error& e) {
    FAIL() << e.GetCode() << " " << e.GetInfo();
  }
  bench.OnTick(nullptr);
  EXPECT_EQ(blowStart >= 0, c.blows);
  if (c.blows) {
    EXPECT_FALSE(blowerWhileBlowing);
    // The blow lasts the blow-off time (to a tick of the clock).
    EXPECT_GE(blowEnd - blowStart, static_cast<int64_t>(c.used));
    EXPECT_LE(blowEnd - blowStart, static_cast<int64_t>(c.used) + 500);
  }
  m.reset();
}

INSTANTIATE_TEST_SUITE_P(Settings, Machine68XXF9BlowTest,
                         ::testing::Values(BlowCase{45000, 30000, true}, BlowCase{0, 0, false},
                                           BlowCase{1500, 1500, true}));

}  // namespace
