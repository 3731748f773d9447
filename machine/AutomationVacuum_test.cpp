// The vacuum automation beside the real flatbed on one Interbus memory bus (behind a
// gate that can make sensor reads hang), its thread paced on the manual clock: sensors
// from the registry, the wait for every sensor in use, mode 2, an announcement during a
// walk, and the end of the thread.
// ORVIX_CONCURRENCY_TEST: announcements from the test thread beside the vacuum thread.
#include "machine/AutomationVacuum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "heads/judges/SetPosJudge.h"
#include "machine/Flatbed.h"
#include "platform/DrivePacer.h"
#include "platform/Thread.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/GatedFieldBus.h"
#include "tests/support/Polling.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"
#include "tests/support/WaitingPacer.h"

namespace {

using namespace flatbedtest;

// WriteSensor configures and Sensor() drives inputs on this same node, so sensor n is input n for
// both; changing it in one place only would leave the sensors reading false.
constexpr int32_t kSensorNode = 8;
const std::string kAutomationKey = std::string(kRegistryRootKey) + "Automation\\";

void WriteSensor(int n) {
  WriteDigital("AutomationVacuum", "AlignmentSensor" + std::to_string(n), false, kSensorNode, n);
}

// Brings up the registry, the engine and the flatbed in that order, then leaves each test to build
// the vacuum on top. The members are declared in order of dependence: the bus and the gate come
// before the engine, and the engine before the flatbed, so they are destroyed the other way round.
class AutomationVacuumTest : public ::testing::Test {
 protected:
  AutomationVacuumTest() {
    ConfigureInterbus();
    WriteMachine85Flatbed();
    // Dock 0 uses alignment sensors 1 (Y) and 2 (X).
    WriteDock(DockShape{0, {0, 1}, 10000, 20000, 1, 1, 1, 2});
    engine = std::make_unique<IOEngine>(FieldBuses{gate, nullptr});
    flatbed = std::make_unique<Flatbed>(*engine, judge, flatbedPacer);
  }
  ~AutomationVacuumTest() override {
    // The gate opens first because a thread blocked in a sensor read could never end otherwise.
    // The wait then runs before any member is destroyed, so a thread that was let go has finished
    // with the engine and the bus.
    gate->SetGate(true);
    EXPECT_TRUE(Eventually([&] { return platform::Thread::LiveCount() <= liveBefore; }));
  }

  // Clears the error list after construction, so a test that counts entries sees just those of its
  // own steps.
  std::unique_ptr<AutomationVacuum> Build() {
    auto vacuum = std::make_unique<AutomationVacuum>(*engine, *flatbed, pacer);
    ErrorList::Instance().Clear();
    return vacuum;
  }
  // Returns once the thread has reached its first wait on the pacer. From then on a test can move
  // the manual clock and know that a waiting thread is there to notice it.
  std::unique_ptr<AutomationVacuum> Started() {
    auto vacuum = Build();
    vacuum->StartThread();
    EXPECT_TRUE(Eventually([&] { return pacer.Waits() > 0; }));
    return vacuum;
  }
  // AnyField and AllFields are not opposites: with one of the three outputs on, the first is true
  // and the second false. Tests therefore prove "off" with AnyField and "on" with AllFields.
  bool AnyField() const {
    for (int c = 0; c < 3; ++c)
      if (memory->GetOutput(kFieldNode, c + 1)) return true;
    return false;
  }
  bool AllFields() const {
    for (int c = 0; c < 3; ++c)
      if (!memory->GetOutput(kFieldNode, c + 1)) return false;
    return true;
  }
  void Sensor(int n, bool on) { memory->SetInput(kSensorNode, n, on); }
  // Counts the 2029 entries; the thread writes one when it starts the vacuum.
  static size_t Starts() { return TestEnvironment::ListEntries(2029).size(); }

  TestEnvironment env;
  // Thread counts are compared with this starting value, so threads that already ran before the
  // test do not matter.
  const int liveBefore = platform::Thread::LiveCount();
  std::shared_ptr<MemoryFieldBus> memory = std::make_shared<MemoryFieldBus>("Interbus");
  std::shared_ptr<GatedFieldBus> gate = std::make_shared<GatedFieldBus>(memory);
  std::unique_ptr<IOEngine> engine;
  SetPosJudge judge;
  platform::SteppingDrivePacer flatbedPacer{env.Clock()};
  std::unique_ptr<Flatbed> flatbed;
  WaitingPacer pacer{env.Clock()};
  RegistryAccess reg;
};

// With 1, 2 and 4 configured, the missing 3 ends the search and the count is 2. Id 4 is still
// within the accepted range, so announcing it puts an id in use that has no sensor to report, and
// setting input 4 does not help.
TEST_F(AutomationVacuumTest, SensorsEndAtTheFirstGapAndAnIdWithoutSensorKeepsTheVacuumOff) {
  WriteSensor(1);
  WriteSensor(2);
  WriteSensor(4);
  auto vacuum = Started();
  EXPECT_EQ(vacuum->GetSensorCount(), 2u);
  Sensor(1, true);
  Sensor(2, true);
  Sensor(4, true);
  vacuum->OnAlignmentSensor(4, true);
  ASSERT_TRUE(pacer.Run(5000));
  EXPECT_FALSE(AnyField());
  EXPECT_EQ(Starts(), 0u);
}

TEST_F(AutomationVacuumTest, TheVacuumGoesOnOnceWhenEverySensorInUseReportsItsPlate) {
  WriteSensor(1);
  WriteSensor(2);
  auto vacuum = Started();
  flatbed->DropOnDock(0);  // pins up: sensors 1 and 2 in use
  Sensor(1, true);
  // Of the 2000 ms, up to 1000 go to the idle wait; the remaining 1000 hold 1000 / 200 = 5 polls,
  // hence the lower bound of 5.
  const uint64_t before = pacer.Waits();
  ASSERT_TRUE(pacer.Run(2000));
  // The idle second that was running, then a poll every 200 ms.
  EXPECT_GE(pacer.Waits() - before, 5u);
  EXPECT_FALSE(AnyField());
  EXPECT_EQ(Starts(), 0u);

  Sensor(2, true);
  // One poll period is enough, because the next walk already finds both sensors set.
  ASSERT_TRUE(pacer.Run(200));
  EXPECT_TRUE(AllFields());
  EXPECT_TRUE(vacuum->IsAllAligned());
  const uint64_t writes = memory->WriteCount();
  ASSERT_TRUE(pacer.Run(5000));
  EXPECT_EQ(memory->WriteCount(), writes);  // switched once
  const auto starts = TestEnvironment::ListEntries(2029);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].GetInfo(), "Alignment for all plates completed. Starting vacuum.");
  EXPECT_EQ(starts[0].GetLevel(), Error::DEBUG);
}

TEST_F(AutomationVacuumTest, InPlateHandlingModeTheSensorsAreWatchedButNoOutputChanges) {
  WriteSensor(1);
  WriteSensor(2);
  auto vacuum = Started();
  vacuum->SetAutomationMode(2);
  flatbed->DropOnDock(0);
  // Taken after DropOnDock, since moving the pins writes outputs of its own; from here on not a
  // single write may follow.
  const uint64_t writes = memory->WriteCount();
  Sensor(1, true);
  Sensor(2, true);
  ASSERT_TRUE(pacer.Run(3000));
  EXPECT_EQ(memory->WriteCount(), writes);
  EXPECT_FALSE(vacuum->IsAllAligned());
  EXPECT_EQ(Starts(), 0u);
}

// Sensors 1 and 2 are set and announced before the thread starts, so the first walk finds
// everything set. Build is used instead of Started because the hook has to be in place before that
// walk.
TEST_F(AutomationVacuumTest, AnAnnouncementDuringAWalkKeepsTheVacuumOffUntilItsSensorReports) {
  WriteSensor(1);
  WriteSensor(2);
  WriteSensor(3);
  auto vacuum = Build();
  Sensor(1, true);
  Sensor(2, true);
  std::atomic<bool> announced{false};
  vacuum->SetWalkHook([&] {
    // Sensor 3 is announced between the walk and its decision, which makes the finding stale. The
    // exchange limits this to the first walk; later walks must be able to reach a decision
    // undisturbed.
    if (!announced.exchange(true)) vacuum->OnAlignmentSensor(3, true);
  });
  vacuum->OnAlignmentSensor(1, true);
  vacuum->OnAlignmentSensor(2, true);
  vacuum->StartThread();
  ASSERT_TRUE(Eventually([&] { return pacer.Waits() > 0; }));
  ASSERT_TRUE(pacer.Run(2000));
  EXPECT_TRUE(announced);
  EXPECT_FALSE(AnyField());
  Sensor(3, true);
  ASSERT_TRUE(pacer.Run(200));
  EXPECT_TRUE(AllFields());
  EXPECT_EQ(Starts(), 1u);
}

TEST_F(AutomationVacuumTest, ResetAlignmentForgetsTheSensorsInUse) {
  WriteSensor(1);
  WriteSensor(2);
  auto vacuum = Started();
  flatbed->DropOnDock(0);
  ASSERT_TRUE(pacer.Run(400));
  vacuum->ResetAlignment();
  // With nothing in use, a walk has no unset sensor to find; that must not count as all aligned.
  ASSERT_TRUE(pacer.Run(3000));
  EXPECT_FALSE(AnyField());
  vacuum->OnAlignmentSensor(1, true);
  // Sensor 2 stays off. The vacuum can go on with sensor 1 alone only if the reset really dropped
  // sensor 2.
  Sensor(1, true);
  ASSERT_TRUE(pacer.Run(1000));
  EXPECT_TRUE(AllFields());
}

TEST_F(AutomationVacuumTest, ABusFailureInTheThreadEndsItWithASystemError) {
  WriteSensor(1);
  auto vacuum = Started();
  vacuum->OnAlignmentSensor(1, true);
  memory->SetTransferFailure(true);
  // Ends the idle second, so the next walk reads sensor 1 and meets the failing transfer.
  env.Clock().Advance(1000);
  ASSERT_TRUE(Eventually([&] { return !TestEnvironment::ListEntries(10001).empty(); }));
  const Error report = TestEnvironment::ListEntries(10001)[0];
  EXPECT_EQ(report.GetInfo(), "System error in vacuum automation thread.");
  EXPECT_EQ(report.GetLevel(), Error::FATAL);
  memory->SetTransferFailure(false);
  vacuum->StopThread();  // an ended thread stops at once
  EXPECT_EQ(platform::Thread::LiveCount(), liveBefore);
  EXPECT_TRUE(TestEnvironment::ListEntries(718).empty());
}

TEST_F(AutomationVacuumTest, InactiveStartsNoThreadAndStillReadsTheSensors) {
  WriteSensor(1);
  WriteSensor(2);
  reg.WriteDword(kAutomationKey, "VacuumAutomationActive[bool]", 0);
  auto vacuum = Build();
  // True does not mean that a thread runs; the unchanged thread count below shows that none was
  // started.
  EXPECT_TRUE(vacuum->StartThread());
  EXPECT_EQ(platform::Thread::LiveCount(), liveBefore);
  EXPECT_FALSE(vacuum->GetAlignmentSensor(1));
  Sensor(1, true);
  EXPECT_TRUE(vacuum->GetAlignmentSensor(1));
  Sensor(1, false);
  EXPECT_FALSE(vacuum->GetAlignmentSensor(1));
  Sensor(2, true);
  EXPECT_TRUE(vacuum->GetAlignmentSensor(2));
  EXPECT_FALSE(vacuum->GetAlignmentSensor(0));
  EXPECT_FALSE(vacuum->GetAlignmentSensor(3));
  EXPECT_FALSE(vacuum->GetAlignmentSensor(10));
  flatbed->DropOnDock(0);
  Sensor(1, true);
  EXPECT_FALSE(AnyField());
}

TEST_F(AutomationVacuumTest, AMissingActiveValueIsWrittenBackAsOn) {
  reg.DeleteValue(kAutomationKey, "VacuumAutomationActive[bool]");
  ErrorList::Instance().Clear();
  // Built directly, as Build would clear the 702 entry this test looks for.
  AutomationVacuum vacuum(*engine, *flatbed, pacer);
  EXPECT_TRUE(vacuum.IsActive());
  uint32_t v = 0;
  ASSERT_TRUE(reg.ReadDword(kAutomationKey, "VacuumAutomationActive[bool]", v, false));
  EXPECT_EQ(v, 1u);
  const auto notes = TestEnvironment::ListEntries(702);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].GetInfo(), "Automation\\VacuumAutomationActive[bool]");
  EXPECT_EQ(notes[0].GetLevel(), Error::WARNING);
}

TEST_F(AutomationVacuumTest, StopThreadEndsASleepingThreadAtOnceAndTheObjectLeavesTheFlatbed) {
  WriteSensor(1);
  auto vacuum = Started();
  const int64_t start = env.Clock().NowMs();
  vacuum->StopThread();
  // Less than the idle second on the manual clock: the thread was woken and did not sleep to its
  // end.
  EXPECT_LT(env.Clock().NowMs() - start, 1000);
  EXPECT_EQ(platform::Thread::LiveCount(), liveBefore);
  EXPECT_TRUE(TestEnvironment::ListEntries(718).empty());
  vacuum.reset();
  flatbed->DropOnDock(0);  // would call a freed observer if it were still attached
}

TEST_F(AutomationVacuumTest, AThreadHungInASensorReadMakesStopThreadThrowAfterTwoSeconds) {
  WriteSensor(1);
  WriteSensor(2);
  auto vacuum = Started();
  vacuum->OnAlignmentSensor(1, true);
  gate->SetGate(false);
  env.Clock().Advance(1000);
  ASSERT_TRUE(Eventually([&] { return gate->Blocked() > 0; }));  // the walk hangs at the gate

  std::pair<int32_t, std::string> thrown;
  int64_t took = 0;
  {
    // The bound is measured on the manual clock, which stands still by itself; without the ticker
    // StopThread would not see its 2000 ms pass.
    ClockTicker ticker(env.Clock());
    const int64_t start = env.Clock().NowMs();
    thrown = ThrownError([&] { vacuum->StopThread(); });
    took = env.Clock().NowMs() - start;
  }
  const auto& [code, info] = thrown;
  EXPECT_EQ(code, 718);
  EXPECT_EQ(info, "Timeout for stopping \"Vacuum Automation\" thread.");
  EXPECT_GE(took, 2000);
  // The destructor neither throws nor waits again; the let-go thread ends once the read
  // returns and then switches nothing.
  vacuum.reset();
  gate->SetGate(true);
  ASSERT_TRUE(Eventually([&] { return platform::Thread::LiveCount() <= liveBefore; }));
  EXPECT_FALSE(AnyField());
}

}  // namespace
