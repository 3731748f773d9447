#include "platform/LocalTime.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/Clock.h"

namespace platform {
namespace {

// Sets TZ for one test and restores the old value afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(LocalTimeTest, ConvertsByTheZoneAndItsDaylightSavingRule) {
  struct Case {
    const char* tz;
    int fields[6];
    int64_t expected;
  };
  const Case cases[] = {
      {"UTC", {2026, 1, 1, 0, 0, 0}, 1'767'225'600},
      {"UTC", {1970, 1, 1, 0, 0, 0}, 0},
      {"UTC", {1969, 12, 31, 23, 59, 59}, -1},  // mktime's -1 that is a real time
      {kCentralEurope, {2025, 6, 15, 10, 30, 0}, 1'749'976'200},  // summer: UTC+2, 08:30 UTC
      {kCentralEurope, {2025, 1, 15, 10, 30, 0}, 1'736'933'400},  // winter: UTC+1, 09:30 UTC
      {"UTC", {2024, 2, 29, 12, 0, 0}, 1'709'208'000},            // leap day
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.tz);
    const auto t = LocalTimeToWall(c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4], c.fields[5]);
    ASSERT_TRUE(t.has_value()) << c.tz << " " << c.fields[0] << "-" << c.fields[1] << "-" << c.fields[2];
    EXPECT_EQ(*t, c.expected) << c.tz << " " << c.fields[0] << "-" << c.fields[1] << "-" << c.fields[2];
  }
}

TEST(LocalTimeTest, RoundTripsWithToLocal) {
  ScopedTimeZone zone(kCentralEurope);
  for (int64_t seconds : {int64_t{1'743'296'399}, int64_t{1'743'296'400}, int64_t{1'761'440'400}}) {
    const WallTime w = ToLocal(seconds * 1000);
    const auto back = LocalTimeToWall(w.year, w.month, w.day, w.hour, w.minute, w.second);
    ASSERT_TRUE(back.has_value());
    // In the repeated hour of autumn the system picks one of the two times; both show the
    // same wall clock.
    const WallTime again = ToLocal(*back * 1000);
    EXPECT_EQ(again.hour, w.hour);
    EXPECT_EQ(again.minute, w.minute);
    if (seconds != 1'761'440'400) {
      EXPECT_EQ(*back, seconds);
    }
  }
}

TEST(LocalTimeTest, RefusesFieldsThatAreNoTime) {
  ScopedTimeZone zone("UTC");
  const int cases[][6] = {
      {1899, 12, 31, 0, 0, 0}, {2025, 0, 1, 0, 0, 0},  {2025, 13, 1, 0, 0, 0},  {2025, 1, 0, 0, 0, 0},
      {2025, 1, 32, 0, 0, 0},  {2025, 1, 1, 24, 0, 0}, {2025, 1, 1, -1, 0, 0}, {2025, 1, 1, 0, 60, 0},
      {2025, 1, 1, 0, 0, 60},  {2025, 4, 31, 0, 0, 0}, {2025, 2, 29, 0, 0, 0}, {2025, 1, 1, 0, -1, 0},
  };
  for (const auto& f : cases)
    EXPECT_FALSE(LocalTimeToWall(f[0], f[1], f[2], f[3], f[4], f[5]).has_value())
        << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3] << ":" << f[4] << ":" << f[5];
}

TEST(LocalTimeTest, AnHourInTheSpringGapIsMovedNotRefused) {
  ScopedTimeZone zone(kCentralEurope);
  // 2025-03-30 02:30 does not exist in central Europe; the system moves it by the gap.
  const auto t = LocalTimeToWall(2025, 3, 30, 2, 30, 0);
  ASSERT_TRUE(t.has_value());
  const WallTime w = ToLocal(*t * 1000);
  EXPECT_EQ(w.day, 30);
  EXPECT_TRUE(w.hour == 1 || w.hour == 3) << w.hour;
}

}  // namespace
}  // namespace platform
