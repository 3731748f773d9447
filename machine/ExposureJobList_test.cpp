// The two rules that turn the job queue into a checked exposure job list: which jobs are
// taken, which are dropped with their report and which stay queued in order, and the
// automatic rule's wait for a second plate on the process clock.
// ORVIX_CONCURRENCY_TEST: jobs are added from another thread while the rule waits.
#include "machine/ExposureJobList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/Error.h"
#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/MachineRegistry.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

using machinetest::QueuedJob;
EXPOSUREJOBSTRUCT Job(int32_t id, const std::string& file, int32_t dock, int32_t plateType = 0) {
  return QueuedJob(id, file, dock, plateType);
}

std::vector<std::string> Files(const JobList& list) {
  std::vector<std::string> out;
  for (const EXPOSUREJOBSTRUCT& j : list.Snapshot()) out.push_back(j.GetFileName() + "@" + std::to_string(j.dockpoint));
  return out;
}

// A pacer whose sleeps move the test's clock and run the test's hook after each step.
class ScriptedPacer : public platform::DrivePacer {
 public:
  explicit ScriptedPacer(platform::ManualClock& clock) : clock_(clock) {}
  int64_t NowMs() override { return clock_.NowMs(); }
  void SleepMs(int64_t ms) override {
    clock_.Advance(ms);
    if (afterSleep) afterSleep(clock_.NowMs() - startMs);
  }
  std::function<void(int64_t sinceStartMs)> afterSleep;
  int64_t startMs = 0;

 private:
  platform::ManualClock& clock_;
};

class ExposureJobListTest : public ::testing::Test {
 protected:
  JobListSource Source(std::vector<DockChoice> docks, int32_t preferred = -1) {
    pacer.startMs = env.Clock().NowMs();
    return JobListSource{queue, ids, std::move(docks), pacer, 5, [preferred](int32_t) { return preferred; }};
  }
  std::vector<std::string> Queued() {
    JobList rest;
    for (const EXPOSUREJOBSTRUCT& j : JobQueue(queue).TakeAll()) rest.AddTail(j);
    return Files(rest);
  }

  TestEnvironment env;
  ScriptedPacer pacer{env.Clock()};
  JobQueue queue;
  JobIDContainer ids;
  const std::vector<DockChoice> twoDocks{{0, 0x1}, {1, 0x1}};
};

// ---- manual rule -----------------------------------------------------------------------------------

TEST_F(ExposureJobListTest, ManualSbxJobIsExposedAlone) {
  struct Case {
    std::vector<EXPOSUREJOBSTRUCT> jobs;
    std::vector<std::string> list;
    std::string report;
  };
  const Case cases[] = {
      {{Job(1, "a.SBX", 0), Job(2, "b.tif", 1)},
       {"a.SBX@0"},
       "Unable to add the file \"b.tif\" to joblist. The joblist already contains a sbx-file. Expose each sbx file "
       "separately."},
      {{Job(1, "b.tif", 0), Job(2, "a.sbx", 1)},
       {"b.tif@0"},
       "Unable to add the sbx file \"a.sbx\" to joblist. The joblist is not empty. Expose each sbx file separately."},
  };
  for (const Case& c : cases) {
    ErrorList::Instance().Clear();
    for (const EXPOSUREJOBSTRUCT& j : c.jobs) queue.PushBack(j);
    JobListSource source = Source(twoDocks);
    EXPECT_EQ(Files(BuildManualJobList(source)), c.list);
    EXPECT_EQ(Infos(10000), std::vector<std::string>{c.report});
    EXPECT_TRUE(queue.IsEmpty());
  }
}

TEST_F(ExposureJobListTest, ManualJobWithoutDockIsDroppedTheOthersTaken) {
  queue.PushBack(Job(1, "a.tif", 0));
  queue.PushBack(Job(2, "nodock.tif", -1));
  queue.PushBack(Job(3, "c.tif", 1));
  JobListSource source = Source(twoDocks);
  EXPECT_EQ(Files(BuildManualJobList(source)), (std::vector<std::string>{"a.tif@0", "c.tif@1"}));
  ASSERT_EQ(TestEnvironment::ListEntries(735).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(735)[0].GetLevel(), Error::WARNING);
  EXPECT_EQ(ids.GetJobIDs(), (JobIDs{1, 3}));
}

// A dock that does not exist: that job is dropped with the throw, every other job stays
// queued in its order, so the next start can take them.
TEST_F(ExposureJobListTest, ManualDockBeyondTheFlatbedDropsThatJobOnly) {
  queue.PushBack(Job(1, "a.tif", 0));
  queue.PushBack(Job(2, "bad.tif", 2));
  queue.PushBack(Job(3, "c.tif", 1));
  JobListSource source = Source(twoDocks);
  const auto [code, info] = ThrownError([&] { BuildManualJobList(source); });
  EXPECT_EQ(code, 716);
  EXPECT_NE(info.find("bad.tif"), std::string::npos);
  EXPECT_EQ(Queued(), (std::vector<std::string>{"a.tif@0", "c.tif@1"}));
}

// ---- automatic rule ------------------------------------------------------------------------------

// Two docks take type 2, the second preferred; a second job of that type arrives during
// the wait (time-out 5 checks, one per second).
TEST_F(ExposureJobListTest, AutomaticWaitsForTheSecondPlate) {
  struct Case {
    int64_t arrivesMs;
    std::vector<std::string> list;
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {2500, {"a.tif@1", "b.tif@0"}, {}},
      {7500, {"a.tif@1"}, {}},
  };
  for (const Case& c : cases) {
    queue.PushBack(Job(1, "a.tif", 5, 2));
    bool added = false;
    pacer.afterSleep = [&](int64_t since) {
      if (!added && since >= c.arrivesMs) {
        queue.PushBack(Job(2, "b.tif", -1, 2));
        added = true;
      }
    };
    ErrorList::Instance().Clear();
    JobListSource source = Source({{0, 0x2}, {1, 0x2}, {2, 0x1}}, 1);
    EXPECT_EQ(Files(BuildAutomaticJobList(source)), c.list);
    EXPECT_EQ(Infos(716), std::vector<std::string>{"Preselected dockpoint in job ignored."});
    EXPECT_LE(env.Clock().NowMs() - pacer.startMs, 5000);
    queue.RemoveAll();
  }
}

TEST_F(ExposureJobListTest, AutomaticLeavesAnotherPlateTypeQueued) {
  queue.PushBack(Job(1, "a.tif", -1, 2));
  queue.PushBack(Job(2, "other.tif", -1, 3));
  JobListSource source = Source({{0, 0x2}, {1, 0x2}});
  EXPECT_EQ(Files(BuildAutomaticJobList(source)), std::vector<std::string>{"a.tif@0"});
  EXPECT_EQ(Queued(), std::vector<std::string>{"other.tif@-1"});
}

// A start that cannot place the job leaves the queue as it was.
TEST_F(ExposureJobListTest, AutomaticStartFailuresLeaveTheQueueUnchanged) {
  struct Case {
    int32_t plateType;
    int32_t code;
  };
  for (const Case& c : {Case{0, 518}, Case{4, 717}}) {
    queue.PushBack(Job(1, "a.tif", -1, c.plateType));
    queue.PushBack(Job(2, "b.tif", -1, 2));
    JobListSource source = Source({{0, 0x2}, {1, 0x2}});
    EXPECT_EQ(ThrownError([&] { BuildAutomaticJobList(source); }).first, c.code);
    EXPECT_EQ(Queued(), (std::vector<std::string>{"a.tif@-1", "b.tif@-1"}));
    queue.RemoveAll();
  }
}

// The queue's lock is never held across the wait: a job added meanwhile is queued at once.
TEST_F(ExposureJobListTest, AddJobDuringTheWaitReturnsAtOnce) {
  class RealPacer : public platform::DrivePacer {
   public:
    void SleepMs(int64_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
  } realPacer;
  queue.PushBack(Job(1, "a.tif", -1, 2));
  JobListSource source{queue, ids, {{0, 0x2}, {1, 0x2}}, realPacer, 5, {}};
  std::atomic<int64_t> addUs{-1};
  std::thread adder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto t0 = std::chrono::steady_clock::now();
    queue.PushBack(Job(2, "b.tif", -1, 2));
    addUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  });
  const JobList list = BuildAutomaticJobList(source);
  adder.join();
  EXPECT_EQ(Files(list), (std::vector<std::string>{"a.tif@0", "b.tif@1"}));
  EXPECT_LT(addUs.load(), 15000);
}

}  // namespace
