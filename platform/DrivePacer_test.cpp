#include "platform/DrivePacer.h"

#include <gtest/gtest.h>

#include <atomic>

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
