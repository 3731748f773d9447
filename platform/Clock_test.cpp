#include "platform/Clock.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { SetClock(nullptr); }
};

TEST_F(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(5000, 1'767'225'600'000);
  EXPECT_EQ(clock.NowMs(), 5000);
  clock.Advance(250);
  EXPECT_EQ(clock.NowMs(), 5250);
  EXPECT_EQ(clock.WallMs(), 1'767'225'600'250);
  clock.SetWallMs(0);
  EXPECT_EQ(clock.NowMs(), 5250);  // setting the wall time leaves the steady time alone
  WallTime w = clock.WallNow();
  EXPECT_EQ(w.year, 1970);
}

TEST_F(ClockTest, SetClockInstallsAndRestores) {
  ManualClock manual;
  Clock& system = GetClock();
  SetClock(&manual);
  EXPECT_EQ(&GetClock(), &manual);
  manual.Advance(1);
  EXPECT_EQ(GetClock().NowMs(), 1'000'001);
  SetClock(nullptr);
  EXPECT_EQ(&GetClock(), &system);
}

TEST_F(ClockTest, SystemClockIsMonotonicAndNearWallTime) {
  SystemClock clock;
  int64_t a = clock.NowMs();
  int64_t b = clock.NowMs();
  EXPECT_LE(a, b);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  EXPECT_NEAR(static_cast<double>(clock.WallMs()), static_cast<double>(ts.tv_sec) * 1000.0, 2000.0);
}

TEST_F(ClockTest, FromLocalTakesOnlyDatesThatExist) {
  struct Case {
    WallTime local;
    bool exists;
    int64_t wallMs;
  };
  const Case cases[] = {
      {{2026, 1, 1, 0, 0, 0, 0, 0}, true, 1'767'225'600'000},
      {{2024, 2, 29, 23, 59, 59, 0, 0}, true, 1'709'251'199'000},
      {{1969, 12, 31, 23, 59, 59, 0, 0}, true, -1000},  // mktime's -1, yet a real time
      {{2023, 2, 29, 12, 0, 0, 0, 0}, false, 0},
      {{2026, 13, 1, 0, 0, 0, 0, 0}, false, 0},
      {{2026, 1, 32, 0, 0, 0, 0, 0}, false, 0},
      {{2026, 1, 1, 24, 0, 0, 0, 0}, false, 0},
      {{2026, 1, 1, 0, 60, 0, 0, 0}, false, 0},
      {{2026, 0, 10, 0, 0, 0, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    int64_t wallMs = 42;
    EXPECT_EQ(FromLocal(c.local, wallMs), c.exists) << c.local.year << "-" << c.local.month << "-" << c.local.day;
    EXPECT_EQ(wallMs, c.exists ? c.wallMs : 42);
  }
  const int64_t now = 1'767'225'600'000 + 13 * 3'600'000 + 5 * 60'000 + 9'000;
  int64_t back = 0;
  ASSERT_TRUE(FromLocal(ToLocal(now), back));
  EXPECT_EQ(back, now);
}

TEST_F(ClockTest, ToLocalBreaksDownWallTime) {
  WallTime w = ToLocal(1'767'225'600'000 + 13 * 3'600'000 + 5 * 60'000 + 9'042);
  EXPECT_EQ(w.year, 2026);
  EXPECT_EQ(w.month, 1);
  EXPECT_EQ(w.day, 1);
  EXPECT_EQ(w.hour, 13);
  EXPECT_EQ(w.minute, 5);
  EXPECT_EQ(w.second, 9);
  EXPECT_EQ(w.millisecond, 42);
  EXPECT_EQ(w.dayOfWeek, 4);  // Thursday; Sunday is 0

  WallTime before = ToLocal(-1);  // just before the epoch
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.month, 12);
  EXPECT_EQ(before.day, 31);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.millisecond, 999);
}

}  // namespace
}  // namespace platform
