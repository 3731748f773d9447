#include "platform/DrivePacer.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Thread.h"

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
  bool result = true;
  int calls = 0;
  platform::Thread waiter("pacer-waiter", [&] {
    started.Set();
    result = DrivePacer::Default().WaitMs(event, 300);
    return 0;
  });
  ASSERT_TRUE(platform::WaitOne(started, 5000, false).status == platform::WaitStatus::Object);
  waiter.QueueCall([&] { ++calls; });
  ASSERT_TRUE(waiter.Join(5000));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(result);  // ran the call and went on to the time-out
}

}  // namespace
