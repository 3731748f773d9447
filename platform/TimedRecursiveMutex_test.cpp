// The recursive mutex with timed locking, between real threads.
// ORVIX_CONCURRENCY_TEST
#include "platform/TimedRecursiveMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

int64_t Now() { return WaitClock().NowMs(); }

// Runs body on another thread and gives its result.
template <class Body>
int OnOtherThread(Body body) {
  Thread other("other", [&] { return body() ? 1 : 0; });
  EXPECT_TRUE(other.Join(5000));
  return other.ExitCode();
}

// Three locks by this thread make the depth 3. The other thread fails at depth 3 and again at 1,
// after two unlocks, and gets the mutex only at 0.
TEST(TimedRecursiveMutexTest, TheOwnerLocksAgainAndOthersWaitUntilTheLastUnlock) {
  TimedRecursiveMutex mutex;
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_TRUE(mutex.try_lock_for(0ms));
  EXPECT_EQ(OnOtherThread([&] { return mutex.try_lock(); }), 0);
  mutex.unlock();
  mutex.unlock();
  EXPECT_EQ(OnOtherThread([&] { return mutex.try_lock(); }), 0);  // still locked once
  mutex.unlock();
  EXPECT_EQ(OnOtherThread([&] {
              const bool got = mutex.try_lock();
              // The thread that locked has to unlock, since the mutex belongs to a thread.
              if (got) mutex.unlock();
              return got;
            }),
            1);
}

TEST(TimedRecursiveMutexTest, ATimedLockGivesUpAfterItsTimeAndGetsAMutexFreedMeanwhile) {
  TimedRecursiveMutex mutex;
  std::unique_lock held(mutex);
  const int64_t start = Now();
  EXPECT_EQ(OnOtherThread([&] { return mutex.try_lock_for(50ms); }), 0);
  const int64_t took = Now() - start;
  // The lower bound shows that the full 50 ms were waited; the upper one is wide so that a busy
  // machine still passes.
  EXPECT_GE(took, 50);
  EXPECT_LT(took, 3000);

  Event waiting(Event::Reset::Manual);
  std::atomic<bool> got{false};
  Thread other("other", [&] {
    waiting.Set();
    got = mutex.try_lock_for(10s);
    if (got) mutex.unlock();
    return 0;
  });
  ASSERT_EQ(WaitOne(waiting, 5000, false).status, WaitStatus::Object);
  // waiting is set just before the lock call, so this pause gives the other thread time to block
  // in it. Should it come later, it finds the mutex free and the test passes too.
  SleepMs(10, false);
  held.unlock();
  ASSERT_TRUE(other.Join(5000));
  EXPECT_TRUE(got);
}

TEST(TimedRecursiveMutexTest, GuardsAReadModifyWriteAcrossThreads) {
  TimedRecursiveMutex mutex;
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      std::lock_guard outer(mutex);
      std::lock_guard inner(mutex);  // recursion inside the section
      // Without exclusion both threads could read 7 here and both write 8, losing one step; the
      // sum below would then fall short of 2 * 2000.
      const int seen = counter;
      counter = seen + 1;
    }
    return 0;
  };
  Thread a("a", work), b("b", work);
  ASSERT_TRUE(a.Join(10000));
  ASSERT_TRUE(b.Join(10000));
  EXPECT_EQ(counter, 4000);
}

}  // namespace
}  // namespace platform
