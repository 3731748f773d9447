#include "platform/WaitableTimer.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int64_t MsSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

TEST(WaitableTimerTest, WakesNoEarlierThanItsDueTime) {
  WaitableTimer timer("t");
  auto start = steady_clock::now();
  ASSERT_TRUE(timer.Set(150));
  EXPECT_EQ(WaitOne(timer, 5000, false), (WaitResult{WaitStatus::Object, 0}));
  int64_t elapsed = MsSince(start);
  EXPECT_GE(elapsed, 150);
  EXPECT_LT(elapsed, 3000);
  // One-shot: the expiry was consumed and none follows.
  EXPECT_EQ(WaitOne(timer, 0, false).status, WaitStatus::Timeout);
}

TEST(WaitableTimerTest, DueZeroFiresAtOnce) {
  WaitableTimer timer;
  ASSERT_TRUE(timer.Set(0));
  EXPECT_EQ(WaitOne(timer, 2000, false).status, WaitStatus::Object);
}

TEST(WaitableTimerTest, PeriodicTimerKeepsFiring) {
  WaitableTimer timer;
  auto start = steady_clock::now();
  ASSERT_TRUE(timer.Set(5, 10));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitOne(timer, 2000, false).status, WaitStatus::Object) << i;
  EXPECT_GE(MsSince(start), 25);
  EXPECT_TRUE(timer.Cancel());
}

// Waits for the expiry without taking it.
bool Expired(WaitableTimer& timer) {
  pollfd p{timer.Fd(), POLLIN, 0};
  return poll(&p, 1, 2000) == 1;
}

TEST(WaitableTimerTest, CancelAndRearmDropAPendingExpiry) {
  WaitableTimer timer;
  ASSERT_TRUE(timer.Set(0));
  ASSERT_TRUE(Expired(timer));
  EXPECT_TRUE(timer.Cancel());
  EXPECT_EQ(WaitOne(timer, 0, false).status, WaitStatus::Timeout);

  ASSERT_TRUE(timer.Set(0));
  ASSERT_TRUE(Expired(timer));
  ASSERT_TRUE(timer.Set(10'000));
  EXPECT_EQ(WaitOne(timer, 20, false).status, WaitStatus::Timeout);
  EXPECT_FALSE(timer.Set(10, -1));
}

}  // namespace
}  // namespace platform
