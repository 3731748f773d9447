// The camera alignment tester on an Interbus memory bus with the evaluation unit's rules
// on the same bus, its waits stepped on the manual clock, and a test machine for the
// mode and the moves: windows, image sequences and their timing, the lists per head and
// dock, the first test's move, the waits for processing and result, and the settings.
#include "machine/CameraAlignmentTester.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "tests/support/AlignmentTestRegistry.h"
#include "tests/support/CameraEvaluationUnit.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"
#include "tests/support/ThrownError.h"

namespace {

using alignmenttest::JobOn;
using alignmenttest::WriteDock;
using Rules = CameraEvaluationUnit::Rules;

const std::string kTestKey = std::string(kRegistryRootKey) + "Automation\\AlignmentTest\\";

class CameraAlignmentTesterTest : public ::testing::Test {
 protected:
  CameraAlignmentTesterTest() {
    ConfigureInterbus();
    CameraEvaluationUnit::WritePoints();
    machine.SetAutoMode(2, false);
  }

  CameraAlignmentTester& Build(Rules rules = {}, Machine* withMachine = nullptr, bool useMachine = true) {
    // A tester installs its points once per engine.
    tester.reset();
    pacer.reset();
    engine = std::make_unique<IOEngine>(FieldBuses{memory, nullptr});
    unit = std::make_unique<CameraEvaluationUnit>(*memory, rules);
    pacer = std::make_unique<PlantPacer>(env.Clock(), *unit);
    tester = std::make_unique<CameraAlignmentTester>(*engine, useMachine ? (withMachine ? withMachine : &machine)
                                                                         : nullptr,
                                                     *pacer);
    tester->OnExposureStart();
    unit->Update(Now());
    return *tester;
  }
  int64_t Now() { return env.Clock().NowMs(); }
  // The unit's view after a call that ended with a switch.
  std::vector<int64_t> Times(const std::string& what) {
    unit->Update(Now());
    return unit->Times(what);
  }
  bool Out(int bit) const { return memory->GetOutput(CameraEvaluationUnit::kOutNode, bit); }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> memory = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  // Held by pointer: a machine's destructor may throw, a fixture's may not.
  std::unique_ptr<TestMachine> machinePtr = std::make_unique<TestMachine>();
  TestMachine& machine = *machinePtr;
  std::unique_ptr<CameraEvaluationUnit> unit;
  std::unique_ptr<PlantPacer> pacer;
  std::unique_ptr<CameraAlignmentTester> tester;
  RegistryAccess reg;
};

struct WindowCase {
  const char* label;
  double x;
  bool image;
};

class TesterWindow : public CameraAlignmentTesterTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(TesterWindow, BothEndsOfTheWindowTakeTheImage) {
  WriteDock(0, 1, {100000}, 500);
  CameraAlignmentTester& t = Build();
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  const int64_t start = Now();
  t.OnPosReached(kFirstHead, GetParam().x);
  EXPECT_EQ(Times("TestStart1 on").size(), GetParam().image ? 1u : 0u);
  EXPECT_EQ(Now() > start, GetParam().image);  // no image, no dwell
  EXPECT_EQ(t.HasTestPoints(), true);
}

INSTANTIATE_TEST_SUITE_P(Edges, TesterWindow,
                         ::testing::Values(WindowCase{"LowEnd", 99500, true}, WindowCase{"HighEnd", 100500, true},
                                           WindowCase{"BelowLowEnd", 99499, false},
                                           WindowCase{"AboveHighEnd", 100501, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(CameraAlignmentTesterTest, ThreePointsGiveOneTestStartAndTwoStepPulsesThatEndAsBusyFalls) {
  WriteDock(0, 1, {100000, 110000, 120000});
  CameraAlignmentTester& t = Build(Rules{250, 300, true});
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));

  const int64_t first = Now();
  t.OnPosReached(kFirstHead, 100000);
  ASSERT_EQ(Times("TestStart1 on"), std::vector<int64_t>{first + 3000});
  EXPECT_TRUE(Out(CameraEvaluationUnit::StartBit(1)));

  std::vector<int64_t> calls;
  for (double x : {110000.0, 120000.0}) {
    calls.push_back(Now());
    t.OnPosReached(kFirstHead, x);
  }
  const std::vector<int64_t> on = Times("TestStep1 on");
  const std::vector<int64_t> off = Times("TestStep1 off");
  ASSERT_EQ(on.size(), 2u);
  ASSERT_EQ(off.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(on[i], calls[i] + 3000);
    // Busy falls 250 ms after the rise; the 10 ms poll ends the pulse right after.
    EXPECT_GE(off[i], on[i] + 250);
    EXPECT_LE(off[i], on[i] + 260);
  }
  EXPECT_EQ(Times("TestStart1 on").size(), 1u);
  EXPECT_EQ(Times("TestStart1 off"), std::vector<int64_t>{off[1]});
  const int64_t usedUp = Now();
  t.OnPosReached(kFirstHead, 120000);  // the list is used up: no dwell, no edge
  EXPECT_EQ(Now(), usedUp);
  EXPECT_EQ(Times("TestStep1 on").size(), 2u);
}

TEST_F(CameraAlignmentTesterTest, AStuckBusyEndsTheImageAfterMaxImageTime) {
  WriteDock(0, 1, {100000, 110000});
  CameraAlignmentTester& t = Build(Rules{250, 300, true, true});
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  const int64_t first = Now();
  t.OnPosReached(kFirstHead, 100000);
  EXPECT_EQ(Now(), first + 3000 + 1000);
  t.OnPosReached(kFirstHead, 110000);
  const std::vector<int64_t> on = Times("TestStep1 on");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(Times("TestStep1 off"), std::vector<int64_t>{on[0] + 1000});
}

TEST_F(CameraAlignmentTesterTest, BothHeadsOnOneDockTestWithTheFirstHeadsListOnly) {
  WriteDock(0, 1, {100000});
  CameraAlignmentTester& t = Build();
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  ASSERT_TRUE(t.DoPreCondition(kSecondHead, JobOn(0)));
  t.OnPosReached(kSecondHead, 100000);
  EXPECT_TRUE(Times("TestStart1 on").empty());
  t.OnPosReached(kFirstHead, 100000);
  EXPECT_EQ(Times("TestStart1 on").size(), 1u);
}

TEST_F(CameraAlignmentTesterTest, ADockWithoutSettingsHasNoTestPoints) {
  CameraAlignmentTester& t = Build();
  EXPECT_TRUE(t.DoPreCondition(kFirstHead, JobOn(4)));
  EXPECT_FALSE(t.HasTestPoints());
  EXPECT_TRUE(t.RunRemainingTests());
  EXPECT_TRUE(machine.Moves().empty());
}

TEST_F(CameraAlignmentTesterTest, CameraThreeNeverTakesPart) {
  WriteDock(0, 3, {100000});
  CameraAlignmentTester& t = Build();
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  const int64_t start = Now();
  EXPECT_TRUE(t.RunRemainingTests());
  EXPECT_EQ(Now(), start);
  EXPECT_TRUE(machine.Moves().empty());
  t.OnPosReached(kFirstHead, 100000);
  EXPECT_TRUE(unit->Edges().empty());
}

TEST_F(CameraAlignmentTesterTest, LimitPositionStopsAtTheNextPointNotYetReached) {
  WriteDock(0, 1, {100000, 200000});
  CameraAlignmentTester& t = Build();
  EXPECT_EQ(t.LimitPosition(kFirstHead, 150000), 150000);  // no list yet
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  EXPECT_EQ(t.LimitPosition(kFirstHead, 150000), 100000);
  EXPECT_EQ(t.LimitPosition(kFirstHead, 150000), 150000);
  EXPECT_EQ(t.LimitPosition(kFirstHead, 250000), 200000);
  EXPECT_EQ(t.LimitPosition(kFirstHead, 250000), 250000);
}

TEST_F(CameraAlignmentTesterTest, TheFirstTestMovesTheFirstHeadToTheSmallestFirstPointThenTakesBothHeadsImages) {
  WriteDock(0, 1, {150000});
  WriteDock(1, 2, {120000});
  machine.SetHeadPosition(kFirstHead, 8, POSITIONSTRUCT(3000, 4321));
  size_t edgesAtMove = 99;
  machine.onMove = [&](const TestMachine::Move&) { edgesAtMove = unit->Edges().size(); };
  CameraAlignmentTester& t = Build();
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  ASSERT_TRUE(t.DoPreCondition(kSecondHead, JobOn(1)));
  EXPECT_TRUE(t.RunFirstTest());
  EXPECT_EQ(machine.Moves(), (std::vector<TestMachine::Move>{{kFirstHead, 120000, 4321, true}}));
  EXPECT_EQ(edgesAtMove, 0u);
  EXPECT_EQ(Times("TestStart2 on").size(), 1u);  // the second head's point at 120000
  EXPECT_TRUE(Times("TestStart1 on").empty());   // the first head's 150000 is still ahead

  EXPECT_TRUE(t.RunRemainingTests());
  EXPECT_EQ(machine.Moves().back(), (TestMachine::Move{kFirstHead, 150000, 4321, true}));
  EXPECT_EQ(Times("TestStart1 on").size(), 1u);
}

TEST_F(CameraAlignmentTesterTest, AWholeTestEndsWithProcessingDoneAndTheResultOK) {
  WriteDock(0, 1, {100000, 200000});
  CameraAlignmentTester& t = Build(Rules{250, 300, true});
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  ASSERT_TRUE(t.HasTestPoints());
  t.RunFirstTest();
  t.RunRemainingTests();
  EXPECT_EQ(machine.Moves().size(), 2u);
  EXPECT_FALSE(Out(CameraEvaluationUnit::StartBit(1)));
  EXPECT_TRUE(t.WaitForProcessing(1000));
  EXPECT_TRUE(t.IsAlignmentOK(0, 1000));
  EXPECT_FALSE(t.IsFlashRed());
}

TEST_F(CameraAlignmentTesterTest, ProcessingThatStaysOnFailsTheWaitAfterItsTimeOutProbedEvery100ms) {
  WriteDock(0, 1, {100000});
  CameraAlignmentTester& t = Build(Rules{250, 300, true, false, true});
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  t.OnPosReached(kFirstHead, 100000);
  unit->Update(Now());  // TestStart fell: processing starts
  const size_t sleepsBefore = pacer->Sleeps().size();
  const int64_t start = Now();
  EXPECT_FALSE(t.WaitForProcessing(1000));
  EXPECT_EQ(Now() - start, 1000);
  const std::vector<int64_t> sleeps = pacer->Sleeps();
  EXPECT_EQ(std::vector<int64_t>(sleeps.begin() + static_cast<long>(sleepsBefore), sleeps.end()),
            std::vector<int64_t>(10, 100));
}

TEST_F(CameraAlignmentTesterTest, AResultThatNeverComesFailsAfterTheTimeOutAndFlashesRed) {
  reg.WriteDword(kTestKey + "ErrorReaction\\", "FlashRed[bool]", 1);
  WriteDock(0, 1, {100000, 200000});
  CameraAlignmentTester& t = Build(Rules{250, 300, false});
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  t.OnPosReached(kFirstHead, 100000);
  ASSERT_TRUE(Out(CameraEvaluationUnit::StartBit(1)));  // the sequence is still open
  const int64_t start = Now();
  EXPECT_FALSE(t.IsAlignmentOK(0, 1000));
  EXPECT_EQ(Now() - start, 1000);
  EXPECT_FALSE(Out(CameraEvaluationUnit::StartBit(1)));  // head 0: TestStart1
  EXPECT_TRUE(t.IsFlashRed());
  EXPECT_FALSE(t.IsFlashYellow());
  t.ResetTestError();
  EXPECT_FALSE(t.IsFlashRed());
}

TEST_F(CameraAlignmentTesterTest, TheResultOfADockSwitchesOffTheTestStartNumberedAfterItsHead) {
  // Crossed cameras: the first head's dock watched by camera 2, the second's by camera 1.
  WriteDock(0, 2, {100000, 200000});
  WriteDock(1, 1, {100000, 200000});
  CameraAlignmentTester& t = Build();
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  ASSERT_TRUE(t.DoPreCondition(kSecondHead, JobOn(1)));
  t.OnPosReached(kFirstHead, 100000);
  t.OnPosReached(kSecondHead, 100000);
  ASSERT_TRUE(Out(CameraEvaluationUnit::StartBit(1)));
  ASSERT_TRUE(Out(CameraEvaluationUnit::StartBit(2)));
  t.IsAlignmentOK(0, 1000);
  EXPECT_FALSE(Out(CameraEvaluationUnit::StartBit(1)));  // the second head's open sequence
  EXPECT_TRUE(Out(CameraEvaluationUnit::StartBit(2)));
}

TEST_F(CameraAlignmentTesterTest, WithoutMachineNothingMovesAndOnlyTestModeBuildsLists) {
  WriteDock(0, 1, {100000});
  CameraAlignmentTester& t = Build({}, nullptr, false);
  EXPECT_FALSE(t.DoPreCondition(kFirstHead, JobOn(0)));
  EXPECT_FALSE(t.HasTestPoints());

  reg.WriteDword(kTestKey, "TestModusActive[bool]", 1);
  CameraAlignmentTester& inTestMode = Build({}, nullptr, false);
  EXPECT_TRUE(inTestMode.DoPreCondition(kFirstHead, JobOn(0)));
  EXPECT_TRUE(inTestMode.HasTestPoints());
  const int64_t start = Now();
  EXPECT_TRUE(inTestMode.RunFirstTest());
  EXPECT_TRUE(inTestMode.RunRemainingTests());
  EXPECT_EQ(Now(), start);
}

TEST_F(CameraAlignmentTesterTest, OutsideAutomaticModeTheHeadHasNoList) {
  WriteDock(0, 1, {100000});
  machine.SetAutoMode(0, false);
  CameraAlignmentTester& t = Build();
  EXPECT_FALSE(t.DoPreCondition(kFirstHead, JobOn(0)));
  t.OnPosReached(kFirstHead, 100000);
  EXPECT_TRUE(unit->Edges().empty());
}

TEST_F(CameraAlignmentTesterTest, TracesOnlyInTestModeExceptTheEndOfAStepPulse) {
  WriteDock(0, 1, {100000, 110000});
  CameraAlignmentTester& t = Build();
  ErrorList::Instance().Clear();
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  t.OnPosReached(kFirstHead, 100000);
  std::vector<std::string> traces;
  for (const Error& e : TestEnvironment::ListEntries(2029)) traces.push_back(e.GetInfo());
  EXPECT_EQ(traces, std::vector<std::string>{"FirstHead\\ CameraAlignmentTester::OnPosReached Camera: 0 "
                                             "'TestStep->Set(false)'"});

  reg.WriteDword(kTestKey, "TestModusActive[bool]", 1);
  CameraAlignmentTester& traced = Build();
  ErrorList::Instance().Clear();
  traced.StopTest();
  traces.clear();
  for (const Error& e : TestEnvironment::ListEntries(2029)) traces.push_back(e.GetInfo());
  EXPECT_EQ(traces, (std::vector<std::string>{"CameraAlignmentTester::StopTest Camera: 0 'TestStart->Set(false)'",
                                              "CameraAlignmentTester::StopTest Camera: 1 'TestStart->Set(false)'"}));
}

TEST_F(CameraAlignmentTesterTest, MissingTimingsAreWrittenBackAndOutOfRangeOnesClamped) {
  reg.WriteDword(kTestKey + "Timing\\", "BeforeImageTime[ms]", 20000);
  ErrorList::Instance().Clear();
  IOEngine engine(FieldBuses{memory, nullptr});
  CameraAlignmentTester t(engine, &machine);
  EXPECT_EQ(t.GetBeforeImageTime(), 10000u);
  EXPECT_EQ(t.GetMaxImageTime(), 1000u);
  EXPECT_EQ(t.GetMinImageTime(), 100u);
  EXPECT_EQ(t.GetResultTimeout(), 1000u);
  uint32_t v = 0;
  ASSERT_TRUE(reg.ReadDword(kTestKey + "Timing\\", "MaxImageTime[ms]", v, false));
  EXPECT_EQ(v, 1000u);
  std::vector<std::string> infos;
  for (const Error& e : TestEnvironment::ListEntries(702))
    if (e.GetLevel() == Error::INFO) infos.push_back(e.GetInfo());
  EXPECT_EQ(infos, (std::vector<std::string>{
                       "Automation\\AlignmentTest\\Timing\\MaxImageTime[ms]",
                       "Automation\\AlignmentTest\\Timing\\MinImageTime[ms]",
                       "Automation\\AlignmentTest\\Timing\\ResultTimeout[ms]",
                       "Automation\\AlignmentTest\\ErrorReaction\\FlashRed[bool]",
                       "Automation\\AlignmentTest\\ErrorReaction\\FlashYellow[bool]",
                       "Automation\\AlignmentTest\\TestModusActive[bool]"}));
}

TEST_F(CameraAlignmentTesterTest, APointWithoutItsPositionFailsThePrecondition) {
  WriteDock(0, 1, {100000, 110000});
  reg.DeleteValue(alignmenttest::DockKey(0) + "Pos2\\", "X[um]");
  CameraAlignmentTester& t = Build();
  const auto [code, info] = ThrownError([&] { t.DoPreCondition(kFirstHead, JobOn(0)); });
  EXPECT_EQ(code, 702);
  EXPECT_EQ(info, alignmenttest::DockKeyName(0) + "Pos2\\X[um]");
  EXPECT_FALSE(t.HasTestPoints());

  reg.WriteString(alignmenttest::DockKey(0) + "Pos2\\", "X[um]", "far");
  EXPECT_EQ(ThrownError([&] { t.DoPreCondition(kFirstHead, JobOn(0)); }).first, 702);
}

TEST_F(CameraAlignmentTesterTest, AMissingCameraIsWrittenBackAsTheFirst) {
  WriteDock(0, 1, {100000});
  reg.DeleteValue(alignmenttest::DockKey(0), "Camera[ID]");
  CameraAlignmentTester& t = Build();
  ASSERT_TRUE(t.DoPreCondition(kFirstHead, JobOn(0)));
  uint32_t v = 0;
  ASSERT_TRUE(reg.ReadDword(alignmenttest::DockKey(0), "Camera[ID]", v, false));
  EXPECT_EQ(v, 1u);
  t.OnPosReached(kFirstHead, 100000);
  EXPECT_EQ(Times("TestStart1 on").size(), 1u);
}

}  // namespace
