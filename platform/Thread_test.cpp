// ORVIX_CONCURRENCY_TEST
#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/LastError.h"

namespace platform {
namespace {

using std::chrono::steady_clock;

constexpr int64_t kBound = 5000;  // generous bound for anything that should be quick

bool Wait(Event& e) { return WaitOne(e, kBound, false).status == WaitStatus::Object; }

struct SetOnDestruction {
  std::atomic<bool>& flag;
  ~SetOnDestruction() { flag = true; }
};

TEST(ThreadTest, ExitRequestEndsAnAlertableWaitAndUnwindsTheStack) {
  Event waiting;
  Event never(Event::Reset::Manual);
  std::atomic<bool> unwound{false}, caughtAsStdException{false}, cameBack{false};
  Thread t("exit-in-wait", [&] {
    SetOnDestruction guard{unwound};
    try {
      waiting.Set();
      WaitOne(never, kInfinite, true);
    } catch (const std::exception&) {
      caughtAsStdException = true;
    }
    cameBack = true;
    return 7;
  });
  ASSERT_TRUE(Wait(waiting));
  auto start = steady_clock::now();
  t.RequestExit();
  ASSERT_TRUE(t.Join(1000));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start).count();
  RecordProperty("exit_latency_us", static_cast<int>(us));
  EXPECT_LT(us, 1'000'000);
  EXPECT_TRUE(t.Ended());
  EXPECT_EQ(t.ExitCode(), 0);
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(caughtAsStdException);
  EXPECT_FALSE(cameBack);
}

TEST(ThreadTest, ExitRequestedBeforeTheWaitEndsItAtOnce) {
  Event go;
  std::atomic<bool> seenRequest{false};
  Thread t("early-exit", [&] {
    Wait(go);  // not alertable: the request waits for the next alertable wait
    seenRequest = ExitRequested();
    SleepMs(kInfinite, true);
    return 1;
  });
  t.RequestExit();
  go.Set();
  ASSERT_TRUE(t.Join(kBound));
  EXPECT_TRUE(seenRequest);
  EXPECT_EQ(t.ExitCode(), 0);
  EXPECT_FALSE(ExitRequested());  // the test's own thread was not asked
}

TEST(ThreadTest, AThreadThatNeverWaitsOutlivesItsThreadObject) {
  const int before = Thread::LiveCount();
  std::atomic<bool> spin{true};
  Event running;
  {
    Thread t("spinner", [&] {
      running.Set();
      while (spin.load()) std::this_thread::yield();
      return 3;
    });
    ASSERT_TRUE(Wait(running));
    t.RequestExit();
    EXPECT_FALSE(t.Join(100));
    EXPECT_FALSE(t.Ended());
  }  // destroyed while it runs: detached, its state stays alive
  EXPECT_EQ(Thread::LiveCount(), before + 1);
  const std::vector<std::string> names = Thread::LiveNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "spinner"), 1) << "the detached state keeps its name";
  spin = false;
  auto deadline = steady_clock::now() + std::chrono::seconds(5);
  while (Thread::LiveCount() != before && steady_clock::now() < deadline) SleepMs(1, false);
  EXPECT_EQ(Thread::LiveCount(), before);
  const std::vector<std::string> after = Thread::LiveNames();
  EXPECT_EQ(std::count(after.begin(), after.end(), "spinner"), 0);
}

TEST(ThreadTest, QueuedCallsRunOnlyInAnAlertableWait) {
  Event ready, go;
  Event never(Event::Reset::Manual);
  std::atomic<bool> ran{false};
  bool ranInNonAlertable = true;
  std::string ranAs;
  WaitResult nonAlertable{}, alertable{};
  Thread t("caller", [&] {
    ready.Set();
    nonAlertable = WaitOne(go, kBound, false);  // the call is queued before go is set
    ranInNonAlertable = ran.load();
    alertable = WaitOne(never, kBound, true);
    return 0;
  });
  ASSERT_TRUE(Wait(ready));
  ASSERT_TRUE(t.QueueCall([&] {
    ran = true;
    ranAs = CurrentThreadName();
  }));
  go.Set();
  ASSERT_TRUE(t.Join(kBound));
  EXPECT_EQ(nonAlertable, (WaitResult{WaitStatus::Object, 0}));
  EXPECT_FALSE(ranInNonAlertable);
  EXPECT_EQ(alertable.status, WaitStatus::Alerted);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranAs, "caller");
}

TEST(ThreadTest, ASignalledObjectWinsOverAQueuedCall) {
  Event queued, go;
  Event set(Event::Reset::Manual, true);
  Event never(Event::Reset::Manual);
  int calls = 0;  // touched only by the thread
  int callsAfterFirst = -1;
  WaitResult first{}, second{};
  Thread t("object-first", [&] {
    Wait(go);
    first = WaitOne(set, kBound, true);
    callsAfterFirst = calls;
    second = WaitOne(never, kBound, true);
    return 0;
  });
  ASSERT_TRUE(t.QueueCall([&] { ++calls; }));
  ASSERT_TRUE(t.QueueCall([&] { ++calls; }));
  go.Set();
  ASSERT_TRUE(t.Join(kBound));
  EXPECT_EQ(first, (WaitResult{WaitStatus::Object, 0}));
  EXPECT_EQ(callsAfterFirst, 0);
  EXPECT_EQ(second.status, WaitStatus::Alerted);
  EXPECT_EQ(calls, 2);  // every queued call runs in the one wait
}

TEST(ThreadTest, ACallThatThrowsLeavesTheRestQueued) {
  Event go;
  Event never(Event::Reset::Manual);
  bool caught = false, secondRan = false, secondRanEarly = true;
  WaitResult after{};
  Thread t("throwing-call", [&] {
    Wait(go);
    try {
      WaitOne(never, kBound, true);
    } catch (const std::runtime_error&) {
      caught = true;
    }
    secondRanEarly = secondRan;
    after = WaitOne(never, kBound, true);
    return 0;
  });
  t.QueueCall([] { throw std::runtime_error("call failed"); });
  t.QueueCall([&] { secondRan = true; });
  go.Set();
  ASSERT_TRUE(t.Join(kBound));
  EXPECT_TRUE(caught);
  EXPECT_FALSE(secondRanEarly);
  EXPECT_EQ(after.status, WaitStatus::Alerted);
  EXPECT_TRUE(secondRan);
}

TEST(ThreadTest, CallsQueuedAtTheEndAreDroppedAndLaterOnesRefused) {
  Event go;
  auto token = std::make_shared<int>(0);
  Thread t("no-more-calls", [&] {
    Wait(go);
    return 5;
  });
  ASSERT_TRUE(t.QueueCall([token] { ++*token; }));
  go.Set();
  ASSERT_TRUE(t.Join(kBound));
  EXPECT_EQ(t.ExitCode(), 5);
  EXPECT_EQ(*token, 0);
  EXPECT_EQ(token.use_count(), 1);  // the dropped call was destroyed
  EXPECT_FALSE(t.QueueCall([] {}));
}

TEST(ThreadTest, CheckAlertEndsABusyThreadAndRunsCalls) {
  std::atomic<int> calls{0};
  Thread t("busy", [&] {
    for (;;) {
      CheckAlert();
      std::this_thread::yield();
    }
    return 9;
  });
  ASSERT_TRUE(t.QueueCall([&] { ++calls; }));
  auto deadline = steady_clock::now() + std::chrono::seconds(5);
  while (calls.load() == 0 && steady_clock::now() < deadline) SleepMs(1, false);
  EXPECT_EQ(calls.load(), 1);
  t.RequestExit();
  ASSERT_TRUE(t.Join(kBound));
  EXPECT_EQ(t.ExitCode(), 0);
}

TEST(ThreadTest, AlertableSleepReturnsEarlyForACall) {
  Event sleeping;
  Thread t("sleeper", [&] {
    sleeping.Set();
    return SleepMs(60'000, true) ? 1 : 2;
  });
  ASSERT_TRUE(Wait(sleeping));
  t.QueueCall([] {});
  ASSERT_TRUE(t.Join(kBound));
  EXPECT_EQ(t.ExitCode(), 1);
}

TEST(ThreadTest, ExitCodes) {
  Thread returns("returns", [] { return 42; });
  Thread exits("exits", []() -> int { throw ThreadExit{}; });
  testing::internal::CaptureStderr();
  Thread fails("fails", []() -> int { throw std::runtime_error("boom"); });
  ASSERT_TRUE(fails.Join(kBound));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(returns.Join(kBound));
  ASSERT_TRUE(exits.Join(kBound));
  EXPECT_EQ(returns.ExitCode(), 42);
  EXPECT_EQ(exits.ExitCode(), 0);
  EXPECT_EQ(fails.ExitCode(), -1);
  EXPECT_EQ(err, "Thread \"fails\" ended by an uncaught exception: std::exception: boom\n");
  EXPECT_TRUE(returns.Join(0));  // joining again is fine
}

TEST(ThreadTest, EndIsAWaitableAmongOthers) {
  Event go, other;
  Thread t("ender", [&] {
    Wait(go);
    return 0;
  });
  EXPECT_EQ(WaitAny({&other, &t.EndEvent()}, 0, false).status, WaitStatus::Timeout);
  go.Set();
  EXPECT_EQ(WaitAny({&other, &t.EndEvent()}, kBound, false), (WaitResult{WaitStatus::Object, 1}));
  EXPECT_TRUE(t.Ended());
}

TEST(ThreadTest, JoinFromTheThreadItselfFails) {
  Event go;
  std::atomic<Thread*> self{nullptr};
  bool joined = true;
  uint32_t error = 0;
  Thread t("self-join", [&] {
    Wait(go);
    joined = self.load()->Join(0);
    error = GetLastError();
    return 0;
  });
  self = &t;
  go.Set();
  ASSERT_TRUE(t.Join(kBound));
  EXPECT_FALSE(joined);
  EXPECT_EQ(error, static_cast<uint32_t>(EDEADLK));
}

TEST(ThreadTest, NamesAreSetAndCut) {
  char kernelName[16] = {};
  std::string current;
  Thread t("a-rather-long-thread-name", [&] {
    pthread_getname_np(pthread_self(), kernelName, sizeof kernelName);
    current = CurrentThreadName();
    return 0;
  });
  ASSERT_TRUE(t.Join(kBound));
  EXPECT_STREQ(kernelName, "a-rather-long-t");
  EXPECT_EQ(current, "a-rather-long-thread-name");
  EXPECT_EQ(t.Name(), "a-rather-long-thread-name");
  EXPECT_FALSE(CurrentThreadName().empty());  // the main thread gets its name from the system
}

struct Scheduling {
  int policy = -1;
  int nice = 0;
};

Scheduling OwnScheduling() {
  Scheduling s;
  sched_param p{};
  pthread_getschedparam(pthread_self(), &s.policy, &p);
  errno = 0;
  s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return s;
}

TEST(ThreadTest, LowPrioritiesApplyAsNiceValues) {
  const int ownNice = OwnScheduling().nice;
  Event go;
  Scheduling atStart, afterChange;
  Thread t("idle", [&] {
    atStart = OwnScheduling();
    Wait(go);
    afterChange = OwnScheduling();
    return 0;
  }, Priority::Idle);
  // Wait until the thread has applied its start priority.
  auto deadline = steady_clock::now() + std::chrono::seconds(5);
  while (!t.PriorityApplied() && steady_clock::now() < deadline) SleepMs(1, false);
  EXPECT_TRUE(t.PriorityApplied());
  EXPECT_EQ(t.GetPriority(), Priority::Idle);
  EXPECT_TRUE(t.SetPriority(Priority::Idle));
  go.Set();
  ASSERT_TRUE(t.Join(kBound));
  EXPECT_EQ(atStart.policy, SCHED_OTHER);
  EXPECT_EQ(atStart.nice, 19);
  EXPECT_EQ(afterChange.nice, 19);

  Scheduling below;
  Thread b("below", [&] {
    below = OwnScheduling();
    return 0;
  }, Priority::BelowNormal);
  ASSERT_TRUE(b.Join(kBound));
  EXPECT_TRUE(b.PriorityApplied());
  EXPECT_EQ(below.nice, std::min(ownNice + 5, 19));  // relative to the process
  EXPECT_EQ(OwnScheduling().nice, ownNice);  // only that thread changed
  EXPECT_TRUE(t.SetPriority(Priority::Normal));  // after the end: recorded only
  EXPECT_FALSE(t.PriorityApplied());
}

TEST(ThreadTest, TimeCriticalIsRealTimeOrOnlyRecorded) {
  Event go;
  Scheduling seen, child;
  Thread t("critical", [&] {
    Wait(go);
    seen = OwnScheduling();
    // A thread made by a real-time thread starts at its own level, not the creator's.
    Thread c("child", [&] {
      child = OwnScheduling();
      return 0;
    });
    c.Join(kBound);
    return 0;
  });
  EXPECT_TRUE(t.SetPriority(Priority::TimeCritical));
  EXPECT_EQ(t.GetPriority(), Priority::TimeCritical);
  go.Set();
  ASSERT_TRUE(t.Join(kBound));
  // Depending on the process's rights: real-time, or left alone and only recorded.
  EXPECT_EQ(seen.policy, t.PriorityApplied() ? SCHED_FIFO : SCHED_OTHER);
  EXPECT_EQ(child.policy, SCHED_OTHER);
  RecordProperty("time_critical_applied", t.PriorityApplied() ? "yes" : "no");
  EXPECT_STREQ(PriorityName(Priority::TimeCritical), "time critical");
}

// In a process without the right to real-time scheduling (an ordinary user with no
// real-time allowance), a high level is only recorded and the call still succeeds.
int HighPriorityWithoutTheRight() {
  if (geteuid() == 0 && setuid(65534) != 0) return 10;
  rlimit none{0, 0};
  setrlimit(RLIMIT_RTPRIO, &none);
  Event go;
  Scheduling seen;
  Thread t("critical", [&] {
    Wait(go);
    seen = OwnScheduling();
    return 0;
  }, Priority::TimeCritical);
  bool set = t.SetPriority(Priority::Highest);
  go.Set();
  if (!t.Join(kBound)) return 11;
  if (!set) return 12;
  if (t.PriorityApplied()) return 13;
  if (t.GetPriority() != Priority::Highest) return 14;
  if (seen.policy != SCHED_OTHER) return 15;
  return 0;
}

TEST(ThreadTest, HighPriorityIsOnlyRecordedWithoutTheRight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(HighPriorityWithoutTheRight()), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadTest, DescribeCurrentException) {
  try {
    throw std::runtime_error("broken");
  } catch (...) {
    EXPECT_EQ(DescribeCurrentException(), "std::exception: broken");
  }
  try {
    throw 5;
  } catch (...) {
    EXPECT_EQ(DescribeCurrentException(), "unknown exception");
  }
  bool rethrown = false;
  try {
    try {
      throw ThreadExit{};
    } catch (...) {
      DescribeCurrentException();
    }
  } catch (const ThreadExit&) {
    rethrown = true;
  }
  EXPECT_TRUE(rethrown);
  EXPECT_EQ(DescribeCurrentException(), "no exception");
}

TEST(ThreadTest, RethrowIfThreadExitPassesOnlyTheExit) {
  auto handled = [](auto raise) {
    try {
      raise();
    } catch (...) {
      RethrowIfThreadExit();
      return true;  // the handler goes on to report
    }
    return false;
  };
  EXPECT_TRUE(handled([] { throw std::runtime_error("broken"); }));
  EXPECT_TRUE(handled([] { throw 5; }));
  EXPECT_THROW(handled([] { throw ThreadExit{}; }), ThreadExit);
  RethrowIfThreadExit();  // outside a handler: nothing
}

// The exit request of a real thread reaches its body through a reporting handler.
TEST(ThreadTest, AReportingHandlerInsideTheBodyLetsTheExitEndTheThread) {
  std::atomic<bool> reported{false};
  Event started(Event::Reset::Manual);
  Thread thread("rethrow", [&] {
    try {
      started.Set();
      for (;;) SleepMs(kInfinite, true);
    } catch (...) {
      RethrowIfThreadExit();
      reported = true;
    }
    return 7;
  });
  ASSERT_TRUE(Wait(started));
  thread.RequestExit();
  ASSERT_TRUE(thread.Join(kBound));
  EXPECT_EQ(thread.ExitCode(), 0);
  EXPECT_FALSE(reported.load());
}

}  // namespace
}  // namespace platform
