// ORVIX_CONCURRENCY_TEST: the alignment tester's points taken by two XY-drive threads
// while the exposure thread rebuilds the lists.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "machine/CameraAlignmentTester.h"
#include "platform/DrivePacer.h"
#include "tests/support/AlignmentTestRegistry.h"
#include "tests/support/CameraEvaluationUnit.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"

namespace {

constexpr int64_t kBeforeImageMs = 7;

// Moves the clock by each sleep at once and counts the waits before an image.
class CountingPacer : public platform::DrivePacer {
 public:
  explicit CountingPacer(platform::ManualClock& clock) : clock_(clock) {}
  int64_t NowMs() override { return clock_.NowMs(); }
  void SleepMs(int64_t ms) override {
    if (ms == kBeforeImageMs) ++images;
    clock_.Advance(ms);
    std::this_thread::yield();
  }
  std::atomic<int> images{0};

 private:
  platform::ManualClock& clock_;
};

using alignmenttest::JobOn;

class TesterConcurrency : public ::testing::Test {
 protected:
  TesterConcurrency() {
    ConfigureInterbus();
    CameraEvaluationUnit::WritePoints(false);
    const std::string timing = std::string(kRegistryRootKey) + "Automation\\AlignmentTest\\Timing\\";
    RegistryAccess reg;
    reg.WriteDword(timing, "BeforeImageTime[ms]", kBeforeImageMs);
    reg.WriteDword(timing, "MinImageTime[ms]", 0);
    engine = std::make_unique<IOEngine>(FieldBuses{memory, nullptr});
    machine->SetAutoMode(2, false);
    tester = std::make_unique<CameraAlignmentTester>(*engine, machine.get(), pacer);
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> memory = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  std::unique_ptr<TestMachine> machine = std::make_unique<TestMachine>();
  CountingPacer pacer{env.Clock()};
  std::unique_ptr<CameraAlignmentTester> tester;
};

TEST_F(TesterConcurrency, TwoThreadsOnOneListTakeEveryPointOnce) {
  constexpr int kPoints = 99;  // the most a dock holds
  alignmenttest::WriteDock(0, 1, std::vector<int32_t>(kPoints, 100000));
  tester->OnExposureStart();
  ASSERT_TRUE(tester->DoPreCondition(kFirstHead, JobOn(0)));
  std::vector<std::thread> drives;
  for (int i = 0; i < 2; ++i)
    drives.emplace_back([&] {
      for (int k = 0; k < 50; ++k) tester->OnPosReached(kFirstHead, 100000);
    });
  for (std::thread& t : drives) t.join();
  EXPECT_EQ(pacer.images.load(), kPoints);
}

TEST_F(TesterConcurrency, RebuildsBesideBothDrivesTakeNoPointTwice) {
  constexpr int kPoints = 20;
  constexpr int kRounds = 30;
  alignmenttest::WriteDock(0, 1, std::vector<int32_t>(kPoints, 100000));
  alignmenttest::WriteDock(1, 2, std::vector<int32_t>(kPoints, 100000));
  std::atomic<bool> done{false};
  std::vector<std::thread> drives;
  for (HEADUNIT head : {kFirstHead, kSecondHead})
    drives.emplace_back([&, head] {
      while (!done) {
        tester->OnPosReached(head, 100000);
        tester->LimitPosition(head, 100000);
      }
    });
  for (int round = 0; round < kRounds; ++round) {
    tester->OnExposureStart();
    tester->DoPreCondition(kFirstHead, JobOn(0));
    tester->DoPreCondition(kSecondHead, JobOn(1));
    (void)tester->HasTestPoints();
  }
  done = true;
  for (std::thread& t : drives) t.join();
  EXPECT_LE(pacer.images.load(), 2 * kPoints * kRounds);
  EXPECT_GT(pacer.images.load(), 0);
}

}  // namespace
