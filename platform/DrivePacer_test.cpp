// The pacers: the default one on the process clock, alertable; the stepping one that
// moves a manual clock by each sleep.
// ORVIX_CONCURRENCY_TEST: a pacing thread ended by its exit request.
#include "platform/DrivePacer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"

namespace platform {
namespace {

int64_t Now() { return WaitClock().NowMs(); }

// A sequence as drives run one: poll every 100 ms until the time-out has passed.
int PollsUntilTimeout(DrivePacer& pacer, int64_t timeoutMs) {
  const int64_t end = pacer.NowMs() + timeoutMs;
  int polls = 0;
  while (pacer.NowMs() < end) {
    pacer.SleepMs(100);
    ++polls;
  }
  return polls;
}

TEST(DrivePacerTest, SteppingPacerRunsALongTimeOutInMoments) {
  ManualClock clock;
  SteppingDrivePacer pacer(clock);
  const int64_t startClock = clock.NowMs();
  const int64_t startReal = Now();
  EXPECT_EQ(PollsUntilTimeout(pacer, 60'000), 600);
  EXPECT_EQ(clock.NowMs() - startClock, 60'000);
  EXPECT_LT(Now() - startReal, 5000);
  EXPECT_EQ(pacer.NowMs(), clock.NowMs());

  // Nothing for no time; each sleep takes at most its real slice.
  pacer.SleepMs(0);
  pacer.SleepMs(-5);
  EXPECT_EQ(clock.NowMs() - startClock, 60'000);
  SteppingDrivePacer slow(clock, 30);
  const int64_t before = Now();
  slow.SleepMs(10);  // shorter than the slice: the sleep's own length
  slow.SleepMs(10'000);
  const int64_t took = Now() - before;
  EXPECT_GE(took, 40);
  EXPECT_LT(took, 3000);
  EXPECT_EQ(clock.NowMs() - startClock, 70'010);
}

TEST(DrivePacerTest, TheDefaultPacerReadsTheProcessClockAndSleepsRealTime) {
  DrivePacer& pacer = DrivePacer::Default();
  EXPECT_EQ(&pacer, &DrivePacer::Default());
  ManualClock clock(5'000);
  SetClock(&clock);
  EXPECT_EQ(pacer.NowMs(), 5'000);
  clock.Advance(7);
  EXPECT_EQ(pacer.NowMs(), 5'007);
  const int64_t before = Now();
  pacer.SleepMs(30);
  EXPECT_GE(Now() - before, 30);
  SetClock(nullptr);
}

TEST(DrivePacerTest, AnExitRequestEndsAPacedSleep) {
  ManualClock clock;
  for (const bool stepping : {false, true}) {
    SCOPED_TRACE(stepping);
    SteppingDrivePacer steps(clock, 60'000);  // slices long enough to be cut short
    DrivePacer& pacer = stepping ? static_cast<DrivePacer&>(steps) : DrivePacer::Default();
    std::atomic<bool> returned{false};
    Thread driver("driver", [&] {
      pacer.SleepMs(60'000);
      returned = true;
      return 1;
    });
    SleepMs(20, false);
    const int64_t before = Now();
    driver.RequestExit();
    ASSERT_TRUE(driver.Join(5000));
    EXPECT_LT(Now() - before, 3000);
    EXPECT_EQ(driver.ExitCode(), 0);
    EXPECT_FALSE(returned);
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(DrivePacerWait, SteppingPacerMovesTheClockOnlyWhenTheWaitTimesOut) {
  platform::ManualClock clock;
  SteppingDrivePacer pacer(clock);
  platform::Event event(platform::Event::Reset::Auto, true);
  const int64_t start = clock.NowMs();
  EXPECT_TRUE(pacer.WaitMs(event, 12000));
  EXPECT_EQ(clock.NowMs(), start);
  EXPECT_FALSE(event.IsSet());  // consumed
  EXPECT_FALSE(pacer.WaitMs(event, 12000));
  EXPECT_EQ(clock.NowMs(), start + 12000);
  EXPECT_FALSE(pacer.WaitMs(event, 0));
  EXPECT_EQ(clock.NowMs(), start + 12000);
}

TEST(DrivePacerWait, DefaultPacerWaitsForTheObjectOrTheTimeOut) {
  DrivePacer& pacer = DrivePacer::Default();
  platform::Event event;
  EXPECT_FALSE(pacer.WaitMs(event, 20));
  platform::Thread setter("pacer-setter", [&] {
    event.Set();
    return 0;
  });
  EXPECT_TRUE(pacer.WaitMs(event, 10000));
  EXPECT_TRUE(setter.Join(5000));
}

TEST(DrivePacerWait, QueuedCallsDoNotEndTheWait) {
  platform::Event event;
  platform::Event started(platform::Event::Reset::Manual);
  platform::Event callRan(platform::Event::Reset::Manual);
  std::atomic<bool> done{false};
  bool result = false;
  platform::Thread waiter("pacer-waiter", [&] {
    started.Set();
    result = DrivePacer::Default().WaitMs(event, 60000);
    done = true;
    return 0;
  });
  ASSERT_EQ(platform::WaitOne(started, 5000, false).status, platform::WaitStatus::Object);
  ASSERT_TRUE(waiter.QueueCall([&] { callRan.Set(); }));
  ASSERT_EQ(platform::WaitOne(callRan, 5000, false).status, platform::WaitStatus::Object);
  EXPECT_FALSE(done.load());  // the call ran inside the wait, which goes on
  event.Set();
  ASSERT_TRUE(waiter.Join(5000));
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace platform
