// The machine's head operations over recording heads: index checks, the order of moves
// (nest, park, mode, unload), calibration with the cover lock and real flatbed pins on
// an Interbus memory bus, the warm-up's steps on a stepped clock, and the GUI commands.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "heads/judges/SetPosJudge.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "platform/DrivePacer.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/FakeAlignmentTester.h"
#include "tests/support/FakeCooler.h"
#include "tests/support/FakeCover.h"
#include "tests/support/FakeMachineHead.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/HeadsTestMachine.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

using namespace flatbedtest;

class MachineHeadsTest : public ::testing::Test {
 protected:
  MachineHeadsTest() {
    ConfigureInterbus();
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    WriteMachine85Flatbed();
    flatbed = std::make_unique<Flatbed>(*engine, judge, pacer);
    machine.cooler = &cooler;
    machine.Pacer(&pacer);
    UseHeads(2);
    ErrorList::Instance().Clear();
  }

  void UseHeads(int count, bool withTester = false) {
    machine.Attach(Machine::Parts{engine.get(), flatbed.get(), &cover, withTester ? &tester : nullptr, {}});
    std::vector<MachineHeadInterface*> heads{&head0};
    if (count == 2) heads.push_back(&head1);
    machine.Heads(heads);
  }
  void PinsDown(bool down) {
    bus->SetInput(kCheckerNode, 1, down);
    bus->SetInput(kCheckerNode, 2, down);
  }
  std::vector<std::string> Moves() { return log->EntriesStartingWith("Head"); }
  std::vector<std::string> Only(std::string_view method) {
    std::vector<std::string> out;
    for (const std::string& e : log->Entries())
      if (e.find(method) != std::string::npos) out.push_back(e);
    return out;
  }

  TestEnvironment env;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  SetPosJudge judge;
  platform::SteppingDrivePacer pacer{env.Clock()};
  std::unique_ptr<Flatbed> flatbed;
  FakeCover cover{log};
  FakeCooler cooler{log};
  FakeAlignmentTester tester{log};
  FakeMachineHead head0{0, log};
  FakeMachineHead head1{1, log};
  std::unique_ptr<HeadsTestMachine> machinePtr = std::make_unique<HeadsTestMachine>();
  HeadsTestMachine& machine = *machinePtr;
};

TEST_F(MachineHeadsTest, HeadIndexesAreCheckedBeforeAnyHeadIsTouched) {
  UseHeads(1);
  struct Case {
    const char* name;
    std::function<void()> op;
    int32_t code;
    std::string info;
  };
  const std::vector<Case> cases{
      {"second head, one-head machine", [&] { machine.SetPosition(1, 5, 6, true); }, 703, "SetPosition"},
      {"second head by id", [&] { machine.SetPosition(1, 0, true); }, 703, "SetPosition"},
      {"index 2", [&] { machine.SetPosition(2, 5, 6, true); }, 10000, "Machine::SetPosition"},
      {"negative index", [&] { machine.SetPosition(-1, POSITIONSTRUCT(1, 2), true); }, 10000, "Machine::SetPosition"},
      {"wait second", [&] { machine.WaitPosition(1); }, 1800, "WaitPosition Second"},
      {"wait 9999", [&] { machine.WaitPosition(9999); }, 10000, "Machine::WaitPosition"},
      {"size of head 5", [&] { machine.GetHeadSize(5); }, 1800, "Machine::GetHeadSize() for unknown Head"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownError(c.op), (std::pair<int32_t, std::string>{c.code, c.info})) << c.name;
  }
  EXPECT_TRUE(Only("MoveTo").empty());
  EXPECT_FALSE(machine.StartTestMoves(std::array<int32_t, 10>{}, 7));

  machine.Heads({nullptr});
  EXPECT_EQ(ThrownError([&] { machine.SetPosition(0, 1, 2, false); }),
            (std::pair<int32_t, std::string>{1800, "SetPosition First (3dpos)"}));
  EXPECT_EQ(ThrownError([&] { machine.SetPosition(0, 1, false); }),
            (std::pair<int32_t, std::string>{1800, "SetPosition First"}));
}

TEST_F(MachineHeadsTest, SetPositionMovesTheNamedHeadAndWaitsWithThirtySeconds) {
  EXPECT_TRUE(machine.SetPosition(1, 1, true));
  EXPECT_TRUE(machine.WaitPosition(1));
  EXPECT_EQ(Moves(), (std::vector<std::string>{"Head1.MoveTo(30000, 600000, true)", "Head1.WaitPosition(30000)"}));
  POSITIONSTRUCT nest;
  machine.GetHeadPosition(nest, 0, 0);
  EXPECT_EQ(std::pair(nest.x, nest.y), std::pair(10000, 100000));
  machine.GetHeadPosition(nest, 4, 0);
  EXPECT_EQ(std::pair(nest.x, nest.y), std::pair(0, 0));
}

TEST_F(MachineHeadsTest, APositionFaultIsIgnoredOnlyWhenAsked) {
  head1.ThrowOn("WaitPosition", 426);
  ErrorList::Instance().Clear();
  EXPECT_TRUE(machine.AreHeadsInPosition(false));
  EXPECT_TRUE(machine.AreHeadsInPosition(false));
  EXPECT_EQ(Infos(2029), (std::vector<std::string>(2, "Ignoring the ERR_HEAD_WAITPOSFAULT error")));
  EXPECT_EQ(ThrownError([&] { machine.AreHeadsInPosition(true); }).first, 426);

  head1.ThrowOn("WaitPosition", 700);
  EXPECT_FALSE(machine.AreHeadsInPosition(false));
  head1.ClearThrow("WaitPosition");
  head0.inPosition = false;
  EXPECT_FALSE(machine.AreHeadsInPosition(false));
  EXPECT_TRUE(Only("Head1.WaitPosition(0)").size() == 4u) << "the first head not in position ends the check";
}

TEST_F(MachineHeadsTest, NestOrderFollowsTheFirstHeadsNest) {
  EXPECT_TRUE(machine.MoveHeadsToNest());
  EXPECT_EQ(Only("MoveTo"), (std::vector<std::string>{"Head0.MoveTo(10000, 100000, true)",
                                                      "Head1.MoveTo(20000, 800000, true)"}));
  EXPECT_EQ(log->Entries().front(), "Cooler.SwitchPower(true)");
  EXPECT_TRUE(head0.motorPowered && head1.motorPowered);

  log->Clear();
  head0.nestFree = false;
  EXPECT_TRUE(machine.MoveHeadsToNest());
  EXPECT_EQ(Only("MoveTo"), (std::vector<std::string>{"Head1.MoveTo(20000, 800000, true)",
                                                      "Head0.MoveTo(10000, 100000, true)"}));
  EXPECT_TRUE(Only("SwitchMotorPower").empty()) << "powered motors are left alone";
}

TEST_F(MachineHeadsTest, ModesMoveTheIdleHeadOutOfTheWay) {
  struct Case {
    int32_t mode;
    std::vector<std::string> moves;
  };
  const std::vector<Case> cases{
      {0, {"Head1.MoveTo(20000, 900000, true)"}},
      {8, {"Head1.MoveTo(20000, 900000, true)"}},
      {1, {"Head0.MoveTo(10000, 2000, true)"}},
      {9, {"Head0.MoveTo(10000, 2000, true)"}},
      {2, {}},
  };
  for (const Case& c : cases) {
    log->Clear();
    machine.PositionHeadsForMode(c.mode);
    EXPECT_EQ(Only("MoveTo"), c.moves) << c.mode;
  }
}

TEST_F(MachineHeadsTest, UnloadStopsAtTheDrivingAreaAndAtNestY) {
  EXPECT_TRUE(machine.MoveToUnloadPos(2000000));
  EXPECT_EQ(Only("MoveTo"), (std::vector<std::string>{"Head0.MoveTo(500000, 100000, false)",
                                                      "Head1.MoveTo(500000, 800000, false)"}));
  EXPECT_EQ(Only("WaitPosition").size(), 2u);
  log->Clear();
  EXPECT_TRUE(machine.MoveToUnloadPos(40000));
  EXPECT_EQ(Only("MoveTo").front(), "Head0.MoveTo(40000, 100000, false)");

  log->Clear();
  head0.ThrowOn("MoveTo", 700);
  EXPECT_FALSE(machine.MoveToUnloadPos(40000));
  EXPECT_TRUE(Only("Head1.MoveTo").empty());
}

TEST_F(MachineHeadsTest, ParkNeedsAClosedCoverAndAlwaysUnlocksIt) {
  cover.closed = false;
  EXPECT_EQ(ThrownError([&] { machine.MoveHeadsToPark(); }).first, 713);
  EXPECT_TRUE(Only("MoveTo").empty());
  EXPECT_TRUE(Only("Lock").empty());

  cover.closed = true;
  machine.MoveHeadsToPark();
  EXPECT_EQ(Only("MoveTo"), (std::vector<std::string>{"Head0.MoveTo(30000, 300000, true)",
                                                      "Head1.MoveTo(30000, 600000, true)"}));
  EXPECT_FALSE(cover.locked);
  EXPECT_FALSE(head0.motorPowered || head1.motorPowered);

  log->Clear();
  head1.ThrowOn("MoveTo", 700);
  EXPECT_EQ(ThrownError([&] { machine.MoveHeadsToPark(); }).first, 700);
  EXPECT_FALSE(cover.locked);
  EXPECT_FALSE(head0.motorPowered || head1.motorPowered) << "a refused park switches the motors off";
}

TEST_F(MachineHeadsTest, FinishPositionIsTheNestXAndTheHeadsOuterY) {
  EXPOSUREJOBSTRUCT job;
  machine.GetFinishPos(0, job);
  EXPECT_EQ(std::pair(job.endPositionX, job.endPositionY), std::pair(10000, 2000));
  machine.GetFinishPos(1, job);
  EXPECT_EQ(std::pair(job.endPositionX, job.endPositionY), std::pair(20000, 900000));
  UseHeads(2, true);
  machine.GetFinishPos(0, job);
  EXPECT_EQ(job.endPositionX, 2147483647);
}

TEST_F(MachineHeadsTest, CalibrationWithAnOpenCoverDoesNothing) {
  cover.closed = false;
  EXPECT_TRUE(machine.CalibrateHeads(false));
  EXPECT_EQ(Infos(2029), (std::vector<std::string>{"Start Calibrate Cover not Closed"}));
  EXPECT_TRUE(log->Entries().empty());
  EXPECT_FALSE(machine.CalibrateHead(0));
}

TEST_F(MachineHeadsTest, CalibratedMotorsGetOnlyTheTriggerLogicAndTheNest) {
  PinsDown(true);
  log->Clear();
  EXPECT_TRUE(machine.CalibrateHeads(false));
  EXPECT_EQ(log->Entries(), (std::vector<std::string>{
                                "Cover.Lock()", "Cooler.SwitchPower(true)", "Head0.CalibrateTriggerLogic()",
                                "Head1.CalibrateTriggerLogic()", "Head0.SwitchMotorPower(true)",
                                "Head1.SwitchMotorPower(true)", "Head0.MoveTo(10000, 100000, true)",
                                "Head0.SwitchMotorPower(false)", "Head1.MoveTo(20000, 800000, true)",
                                "Head1.SwitchMotorPower(false)", "Cover.Unlock()"}));
  log->Clear();
  head1.motorsCalibrated = false;
  head0.nestFree = false;
  EXPECT_TRUE(machine.CalibrateHeads(false));
  EXPECT_EQ(Only("CalibrateMotors"), (std::vector<std::string>{"Head1.CalibrateMotors()"}));
  EXPECT_EQ(Only("MoveTo").front(), "Head1.MoveTo(20000, 800000, true)");
  log->Clear();
  EXPECT_TRUE(machine.CalibrateHeads(true));
  EXPECT_EQ(Only("CalibrateMotors").size(), 2u);

  log->Clear();
  head0.ThrowOn("CalibrateMotors", 700);
  EXPECT_FALSE(machine.CalibrateHeads(true));
  EXPECT_FALSE(cover.locked);
}

TEST_F(MachineHeadsTest, PinsThatNeverGoDownEndTheCalibrationUnlocked) {
  PinsDown(false);
  EXPECT_EQ(ThrownError([&] { machine.CalibrateHead(0); }), (std::pair<int32_t, std::string>{715, "Kommunikator"}));
  EXPECT_FALSE(cover.locked);
  EXPECT_TRUE(Only("Calibrate").empty());
  EXPECT_EQ(ThrownError([&] { machine.CalibrateHeads(false); }).first, 715);
  EXPECT_FALSE(cover.locked);

  PinsDown(true);
  log->Clear();
  EXPECT_TRUE(machine.CalibrateHead(1));
  EXPECT_EQ(Only("Head1."), (std::vector<std::string>{"Head1.CalibrateMotors()", "Head1.CalibrateTriggerLogic()",
                                                      "Head1.SwitchMotorPower(false)"}));
  EXPECT_FALSE(machine.CalibrateHead(3));
}

TEST_F(MachineHeadsTest, ChaosStopSwitchesEverythingOffWhateverFails) {
  head0.ThrowOn("StopMotors", 700);
  cover.locked = true;
  machine.OffInCaseOfChaos();
  EXPECT_EQ(Only("Head"), (std::vector<std::string>{"Head0.StopMotors()", "Head0.SwitchMotorPower(false)",
                                                    "Head1.StopMotors()", "Head1.SwitchMotorPower(false)",
                                                    "Head0.SetShutterClosed(true, false)",
                                                    "Head1.SetShutterClosed(true, false)"}));
  EXPECT_FALSE(cover.locked);
}

TEST_F(MachineHeadsTest, WarmupLightsTheSecondHeadASecondAfterTheFirst) {
  const int64_t t0 = env.Clock().NowMs();
  EXPECT_TRUE(machine.Warmup());
  const std::string first = "Head0.SwitchLightSource(true, false, " + std::to_string(t0) + ")";
  const std::string second = "Head1.SwitchLightSource(true, true, " + std::to_string(t0 + 1000) + ")";
  EXPECT_EQ(Only("SwitchLightSource"), (std::vector<std::string>{first, second}));
  EXPECT_EQ(Only("SwitchHeadLogic"), (std::vector<std::string>{"Head0.SwitchHeadLogic(true, " + std::to_string(t0 + 1000) + ")",
                                                               "Head1.SwitchHeadLogic(true, " + std::to_string(t0 + 1000) + ")"}));

  log->Clear();
  head1.lightReady = false;
  head0.lightOn = head1.lightOn = false;
  const int64_t t1 = env.Clock().NowMs();
  EXPECT_TRUE(machine.Warmup());
  EXPECT_EQ(Only("Head0.SwitchHeadLogic").back(), "Head0.SwitchHeadLogic(true, " + std::to_string(t1 + 11000) + ")")
      << "ten more seconds when not every light source was ready";
}

TEST_F(MachineHeadsTest, WarmupResetsTheLogicWhenConfiguredAndRetriesAFailedReadyCheck) {
  UseHeads(1);
  machine.Heads().SetHeadLogicResetWhileWarmup(true);
  head0.logicReady = false;
  const int64_t t = env.Clock().NowMs();
  EXPECT_TRUE(machine.Warmup());
  auto at = [t](int64_t d) { return std::to_string(t + d) + ")"; };
  EXPECT_EQ(Only("Head0.Switch"), (std::vector<std::string>{
                                      "Head0.SwitchLightSource(true, true, " + at(0),
                                      "Head0.SwitchHeadElectronics(true, " + at(0),
                                      "Head0.SwitchHeadElectronics(false, " + at(100),
                                      "Head0.SwitchHeadElectronics(true, " + at(1100),
                                      "Head0.SwitchHeadLogic(true, " + at(1100),
                                      "Head0.SwitchHeadLogic(false, " + at(1100),
                                      "Head0.SwitchHeadLogic(true, " + at(2100),
                                  }));
}

TEST_F(MachineHeadsTest, WarmupIsRefusedOrWaitsWhenTheMachineIsNotReady) {
  machine.exposing = true;
  EXPECT_FALSE(machine.Warmup());
  EXPECT_EQ(Infos(1802), (std::vector<std::string>{"Warmup while exposing"}));
  EXPECT_FALSE(machine.LampOff());
  EXPECT_TRUE(Only("Switch").empty());
  machine.exposing = false;

  cooler.switchResult = false;
  EXPECT_EQ(ThrownError([&] { machine.Warmup(); }),
            (std::pair<int32_t, std::string>{1802, "Cooler Fail. Cooling liquid low?"}));
  EXPECT_TRUE(Only("SwitchLightSource").empty());
  cooler.switchResult = true;

  machine.Heads().SetCheckDMDTempBeforeWarmup(true);
  head1.hotChecks = 3;
  ErrorList::Instance().Clear();
  const int64_t t = env.Clock().NowMs();
  EXPECT_TRUE(machine.Warmup());
  EXPECT_EQ(TestEnvironment::ListEntries(728).size(), 1u);
  EXPECT_EQ(Only("SwitchLightSource").front(), "Head0.SwitchLightSource(true, false, " + std::to_string(t + 3000) + ")");

  machine.Heads({&head0, nullptr});
  EXPECT_EQ(ThrownError([&] { machine.Warmup(); }), (std::pair<int32_t, std::string>{1800, "theMachine->head[1].head"}));
}

TEST_F(MachineHeadsTest, LampOffSwitchesTheLogicThenTheLightsTwoSecondsLater) {
  const int64_t t = env.Clock().NowMs();
  EXPECT_TRUE(machine.LampOff());
  EXPECT_EQ(Only("Switch"), (std::vector<std::string>{
                                "Head0.SwitchHeadLogic(false, " + std::to_string(t) + ")",
                                "Head1.SwitchHeadLogic(false, " + std::to_string(t) + ")",
                                "Head0.SwitchLightSource(false, true, " + std::to_string(t + 2000) + ")",
                                "Head1.SwitchLightSource(false, true, " + std::to_string(t + 2000) + ")"}));
}

TEST_F(MachineHeadsTest, ProgressIsTheMeanOfTheHeadsThatReport) {
  EXPECT_EQ(machine.GetExposureProgress(), 0.0f) << "not exposing";
  machine.exposing = true;
  head0.progress = 40;
  head1.progress = -1;
  EXPECT_EQ(machine.GetExposureProgress(), 40.0f);
  head1.progress = 60;
  EXPECT_EQ(machine.GetExposureProgress(), 50.0f);
  head1.ThrowOn("GetExposureProgress", 700);
  EXPECT_EQ(machine.GetExposureProgress(), 0.0f);
}

TEST_F(MachineHeadsTest, CurrentHeadXFollowsTheExposingHead) {
  machine.SetPosition(0, 111, 1, false);
  machine.SetPosition(1, 222, 2, false);
  EXPECT_EQ(machine.GetCurrentHeadX(), 111);
  head1.exposing = true;
  EXPECT_EQ(machine.GetCurrentHeadX(), 222);
  machine.Heads({});
  EXPECT_EQ(machine.GetCurrentHeadX(), 0);
}

TEST_F(MachineHeadsTest, GuiCommandsReachTheMatchingHeadAfterTheEmergencyReport) {
  machine.AutomationSide().SetEmergencyButtonOk(false);
  const ParameterTriple p{true, 4, 5};
  EXPECT_TRUE(machine.HeadCommand(1400, 1, 7, "12", p));
  EXPECT_FALSE(machine.HeadCommand(1400, 2, 7, "12", p));
  EXPECT_FALSE(machine.HeadCommand(1400, -1, 7, "12", p));
  EXPECT_TRUE(machine.HeadCommand(1400, 0, 7, "x12", p));
  EXPECT_EQ(Only("ExecuteMotorCommand"), (std::vector<std::string>{"Head1.ExecuteMotorCommand(1400, 7, \"12\", true, 4, 5)",
                                                                   "Head0.ExecuteMotorCommand(1400, 7, \"x12\", true, 4, 5)"}));
  EXPECT_EQ(TestEnvironment::ListEntries(756).size(), 4u) << "each command reports and still runs";

  log->Clear();
  head0.commandResult = false;
  EXPECT_FALSE(machine.HeadCommandAll(1495, p));
  EXPECT_EQ(Only("ExecuteMotorCommand").size(), 1u) << "ends at the first head that fails";

  std::string text;
  EXPECT_TRUE(machine.GetHeadData(5000, 9999, text));
  EXPECT_EQ(text, "status0");
  EXPECT_TRUE(machine.GetHeadData(5000, 1, text));
  EXPECT_EQ(text, "status1");
  text = "unchanged";
  EXPECT_TRUE(machine.GetHeadData(5000, 4, text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_TRUE(machine.SetHeadData(5730, 1));
  EXPECT_TRUE(machine.ExecuteFocusCmd(7, 1, 2));
  EXPECT_TRUE(machine.ExecuteFocusCmd(1, 3, 4));
  EXPECT_FALSE(machine.SetFocusParameter(5, 1, 2));
  EXPECT_TRUE(machine.SetFocusParameter(0, 1, 2));
  EXPECT_EQ(Only("Head1.Execute"), (std::vector<std::string>{"Head1.ExecuteStatusCommand(5000, \"status0\")",
                                                             "Head1.ExecuteCommand(5730, false)",
                                                             "Head1.ExecuteFocusCommand(3, 4)"}));
  EXPECT_EQ(Only("SetFocusConfiguration"), (std::vector<std::string>{"Head0.SetFocusConfiguration(1, 2)"}));
}

}  // namespace
