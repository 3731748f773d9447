// Waits on the process clock: they end when a stepped clock passes their end, not by the
// real time they took, and take a signal at once. ORVIX_CONCURRENCY_TEST
#include "platform/ClockWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace platform {
namespace {

class ClockWaitTest : public ::testing::Test {
 protected:
  ClockWaitTest() { SetClock(&clock); }
  ~ClockWaitTest() override { SetClock(nullptr); }

  // Real milliseconds; bounded so that a wait that never ends fails the test.
  template <class F>
  static bool Within(int64_t realMs, F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  ManualClock clock;
};

TEST_F(ClockWaitTest, EndsOnlyWhenTheClockPassesItsEnd) {
  std::atomic<bool> ended{false};
  std::atomic<bool> signalled{true};
  std::atomic<bool> begun{false};
  Thread waiter("waiter", [&] {
    Event never;
    begun = true;
    signalled = WaitOnClock(&never, 1000, true);
    ended = true;
    return 0;
  });
  ASSERT_TRUE(Within(2000, [&] { return begun.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock.Advance(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kClockWaitSliceMs));
  EXPECT_FALSE(ended.load());
  clock.Advance(1);
  EXPECT_TRUE(Within(2000, [&] { return ended.load(); }));
  EXPECT_FALSE(signalled.load());
  EXPECT_TRUE(waiter.Join(2000));
}

TEST_F(ClockWaitTest, ASignalEndsTheWaitWithoutTheClock) {
  Event event(Event::Reset::Auto);
  std::atomic<bool> result{false};
  Thread waiter("waiter", [&] {
    result = WaitOnClock(&event, kInfinite, true);
    return 0;
  });
  event.Set();
  EXPECT_TRUE(waiter.Join(2000));
  EXPECT_TRUE(result.load());
  EXPECT_FALSE(event.IsSet());
}

TEST_F(ClockWaitTest, AnExitRequestEndsAnAlertableSleep) {
  Thread sleeper("sleeper", [&] {
    SleepOnClock(kInfinite, true);
    return 7;
  });
  sleeper.RequestExit();
  ASSERT_TRUE(sleeper.Join(2000));
  EXPECT_EQ(sleeper.ExitCode(), 0);
}

TEST_F(ClockWaitTest, ZeroLengthLooksOnce) {
  Event set(Event::Reset::Manual, true);
  Event unset;
  EXPECT_TRUE(WaitOnClock(&set, 0, false));
  EXPECT_FALSE(WaitOnClock(&unset, 0, false));
}

}  // namespace
}  // namespace platform
