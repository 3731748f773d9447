// The scaled process clock: it runs factor times as fast as the steady clock, and every
// timed wait of the platform layer takes its length in its time. Real durations are
// measured with std::chrono::steady_clock; the bounds are loose (a loaded machine may
// stretch a wait, never shorten it).
#include <gtest/gtest.h>

#include <optional>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "platform/Event.h"
#include "platform/Waitable.h"
#include "platform/WaitableTimer.h"

namespace platform {
namespace {

using std::chrono::steady_clock;

constexpr double kFactor = 50.0;

double RealMsSince(steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
}

class ScaledClockTest : public ::testing::Test {
 protected:
  void TearDown() override { SetClock(nullptr); }
  // Runs wait under the clock; its clock milliseconds, and the real ones in realMs.
  template <class Wait>
  int64_t ClockMsOf(Wait wait, double& realMs) {
    const int64_t before = GetClock().NowMs();
    const auto start = steady_clock::now();
    wait();
    realMs = RealMsSince(start);
    return GetClock().NowMs() - before;
  }

  ScaledClock scaled{kFactor, 5'000'000'000, 1'767'225'600'000};
};

TEST_F(ScaledClockTest, RunsFactorTimesTheSteadyClockFromItsStart) {
  EXPECT_NEAR(static_cast<double>(scaled.NowUs()), 5e9, 1e6) << "starts where it was told";
  EXPECT_NEAR(static_cast<double>(scaled.WallMs()), 1'767'225'600'000.0, 1000.0);
  const int64_t us0 = scaled.NowUs();
  const int64_t wall0 = scaled.WallMs();
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double realMs = RealMsSince(start);
  const double clockMs = static_cast<double>(scaled.NowUs() - us0) / 1000.0;
  EXPECT_GE(clockMs, 20.0 * kFactor);
  EXPECT_LE(clockMs, (realMs + 1.0) * kFactor);
  EXPECT_NEAR(static_cast<double>(scaled.WallMs() - wall0), clockMs, 2.0) << "wall time runs as fast";
  // One time line: milliseconds read between two microsecond readings lie between them.
  const int64_t usBefore = scaled.NowUs();
  const int64_t ms = scaled.NowMs();
  const int64_t usAfter = scaled.NowUs();
  EXPECT_GE(ms, usBefore / 1000);
  EXPECT_LE(ms, usAfter / 1000);
  EXPECT_EQ(scaled.SpeedFactor(), kFactor);
  EXPECT_EQ(ScaledClock(-3.0, 0, 0).SpeedFactor(), 1.0) << "a factor that is no speed counts as 1";
}

// The simulated machine and its peers read their speed-up by one rule.
TEST(ScaledClockFactor, ATextNamesAFactorInZeroToAThousandOrNone) {
  struct Case {
    const char* text;
    std::optional<double> factor;
  };
  const Case cases[] = {{"8", 8.0},         {"0.5", 0.5},         {"1000", 1000.0},    {"1000.5", std::nullopt},
                        {"0", std::nullopt}, {"-2", std::nullopt}, {"8x", std::nullopt}, {"", std::nullopt},
                        {"nan", std::nullopt}, {"inf", std::nullopt}, {nullptr, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ScaledClock::ParseFactor(c.text), c.factor) << (c.text ? c.text : "(null)");
}

TEST_F(ScaledClockTest, EveryTimedWaitLastsItsClockTime) {
  SetClock(&scaled);
  Event never(Event::Reset::Manual, false);
  WaitableTimer timer;
  struct Case {
    const char* what;
    int64_t clockMs;
    std::function<void()> wait;
  };
  const Case cases[] = {
      {"SleepMs", 2000, [] { SleepMs(2000, false); }},
      {"WaitAny time-out", 1500,
       [&] { EXPECT_EQ(WaitOne(never, 1500, true).status, WaitStatus::Timeout); }},
      {"pacer", 3000, [] { DrivePacer::Default().SleepMs(3000); }},
      {"timer due time", 2500,
       [&] {
         ASSERT_TRUE(timer.Set(2500));
         EXPECT_EQ(WaitOne(timer, kInfinite, false).status, WaitStatus::Object);
       }},
      {"timer period", 4 * 1000,
       [&] {
         ASSERT_TRUE(timer.Set(1000, 1000));
         for (int i = 0; i < 4; ++i) EXPECT_EQ(WaitOne(timer, kInfinite, false).status, WaitStatus::Object);
         timer.Cancel();
       }},
  };
  for (const Case& c : cases) {
    double realMs = 0;
    const int64_t clockMs = ClockMsOf(c.wait, realMs);
    EXPECT_GE(clockMs, c.clockMs - 1) << c.what;
    EXPECT_GE(realMs, static_cast<double>(c.clockMs) / kFactor - 1.0) << c.what;
    EXPECT_LT(realMs, static_cast<double>(c.clockMs) / 2.0) << c.what << ": far shorter than its clock time";
  }
}

TEST_F(ScaledClockTest, PacerReadsMicrosecondsOfTheProcessClock) {
  ManualClock manual;
  SetClock(&manual);
  manual.AdvanceUs(1234);
  EXPECT_EQ(DrivePacer::Default().NowUs(), manual.NowUs());
  EXPECT_EQ(manual.NowUs() % 1000, 234);
  EXPECT_EQ(manual.NowMs(), manual.NowUs() / 1000);
  SetClock(&scaled);
  const int64_t a = DrivePacer::Default().NowUs();
  EXPECT_NEAR(static_cast<double>(a), static_cast<double>(scaled.NowUs()), 1e5);
}

TEST_F(ScaledClockTest, WaitsUnderAManualClockStayRealTime) {
  ManualClock manual;
  SetClock(&manual);
  double realMs = 0;
  const int64_t clockMs = ClockMsOf([] { SleepMs(30, false); }, realMs);
  EXPECT_EQ(clockMs, 0) << "the test steps it, not the wait";
  EXPECT_GE(realMs, 29.0);
  EXPECT_EQ(RealWaitNs(30), 30'000'000);
  EXPECT_EQ(RealWaitNs(-5), 0);
}

}  // namespace
}  // namespace platform
