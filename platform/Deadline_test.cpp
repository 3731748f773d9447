// Deadlines over a stepped clock and over the clock of the waits.
#include "platform/Deadline.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "platform/Event.h"
#include "platform/Waitable.h"

namespace platform {
namespace {

TEST(DeadlineTest, CountsDownOnTheClockGiven) {
  const struct {
    int64_t timeoutMs;
    int64_t advanceMs;
    int64_t remainingMs;
    bool expired;
  } cases[] = {
      {100, 0, 100, false}, {100, 99, 1, false}, {100, 100, 0, true},
      {100, 250, 0, true},  {0, 0, 0, true},     {kInfinite, 1'000'000, kInfinite, false},
      {-7, 5, kInfinite, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeoutMs << " after " << c.advanceMs);
    ManualClock clock;
    const Deadline deadline(c.timeoutMs, clock);
    clock.Advance(c.advanceMs);
    EXPECT_EQ(deadline.RemainingMs(), c.remainingMs);
    EXPECT_EQ(deadline.Expired(), c.expired);
    EXPECT_EQ(deadline.Infinite(), c.timeoutMs < 0);
  }
}

TEST(DeadlineTest, SlicesAndPollValuesStayInRange) {
  ManualClock clock;
  const Deadline bounded(25, clock);
  EXPECT_EQ(bounded.RemainingMs(10), 10);
  clock.Advance(20);
  EXPECT_EQ(bounded.RemainingMs(10), 5);
  EXPECT_EQ(bounded.RemainingPollMs(), 5);
  const Deadline infinite(kInfinite, clock);
  EXPECT_EQ(infinite.RemainingMs(10), 10);
  EXPECT_EQ(infinite.RemainingPollMs(), -1);

  // A bound beyond every clock saturates instead of wrapping into the past.
  const Deadline far(std::numeric_limits<int64_t>::max(), clock);
  EXPECT_FALSE(far.Expired());
  EXPECT_EQ(far.RemainingPollMs(), INT_MAX);
  EXPECT_GT(far.RemainingMs(), int64_t{1} << 62);
}

TEST(DeadlineTest, TheDefaultRunsOnTheWaitsClockNotOnAnInstalledOne) {
  ManualClock stopped;
  SetClock(&stopped);
  EXPECT_NE(&WaitClock(), &GetClock());
  const Deadline deadline(30);
  Event never;
  EXPECT_EQ(WaitOne(never, deadline.RemainingMs(), false).status, WaitStatus::Timeout);
  EXPECT_TRUE(deadline.Expired());  // though the installed clock never moved
  SetClock(nullptr);
}

}  // namespace
}  // namespace platform
