// ORVIX_CONCURRENCY_TEST
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Thread.h"

namespace platform {
namespace {

TEST(EventTest, AutoResetIsTakenByOneWaitAndSetsDoNotCount) {
  Event e(Event::Reset::Auto);
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(WaitOne(e, 0, false).status, WaitStatus::Timeout);
  e.Set();
  e.Set();  // a second Set before any wait adds nothing
  EXPECT_TRUE(e.IsSet());
  EXPECT_EQ(WaitOne(e, 0, false), (WaitResult{WaitStatus::Object, 0}));
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(WaitOne(e, 0, false).status, WaitStatus::Timeout);
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event e(Event::Reset::Manual, true);
  EXPECT_EQ(WaitOne(e, 0, false).status, WaitStatus::Object);
  EXPECT_EQ(WaitOne(e, 0, false).status, WaitStatus::Object);
  EXPECT_TRUE(e.Reset());
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(WaitOne(e, 0, false).status, WaitStatus::Timeout);
  EXPECT_TRUE(e.Reset());  // resetting a reset event is fine
}

// Two waiters on {event, stop}. With an auto-reset event exactly one of them gets the
// event; the other keeps waiting and then gets stop. A manual-reset event frees both.
struct TwoWaiters {
  explicit TwoWaiters(Event& event) : event(event) {}
  void Start() {
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([this, i] {
        WaitResult r = WaitAny({&event, &stop}, 10'000, false);
        index[i] = r.status == WaitStatus::Object ? static_cast<int>(r.index) : -1;
        if (index[i] == 0) seen[i] = payload;  // ordered after Set by the event itself
        woken.fetch_add(1);
        wokeOne.Set();
      });
    }
  }
  void Join() {
    for (auto& t : threads) t.join();
  }
  Event& event;
  Event stop{Event::Reset::Manual};
  Event wokeOne{Event::Reset::Auto};
  std::thread threads[2];
  int index[2] = {-2, -2};
  int seen[2] = {0, 0};
  int payload = 0;
  std::atomic<int> woken{0};
};

TEST(EventTest, AutoResetReleasesExactlyOneOfTwoWaiters) {
  Event e(Event::Reset::Auto);
  TwoWaiters w(e);
  w.Start();
  w.payload = 17;
  e.Set();
  ASSERT_EQ(WaitOne(w.wokeOne, 5000, false).status, WaitStatus::Object);
  w.stop.Set();
  w.Join();
  EXPECT_EQ(w.index[0] + w.index[1], 1) << w.index[0] << " " << w.index[1];
  EXPECT_EQ(w.seen[0] + w.seen[1], 17);
  EXPECT_FALSE(e.IsSet());
}

TEST(EventTest, ManualResetReleasesBothWaiters) {
  Event e(Event::Reset::Manual);
  TwoWaiters w(e);
  w.Start();
  w.payload = 5;
  e.Set();
  w.Join();
  EXPECT_EQ(w.index[0], 0);
  EXPECT_EQ(w.index[1], 0);
  EXPECT_EQ(w.seen[0], 5);
  EXPECT_EQ(w.seen[1], 5);
  EXPECT_TRUE(e.IsSet());
}

TEST(EventTest, PingPongHandsDataOver) {
  Event ping(Event::Reset::Auto), pong(Event::Reset::Auto);
  int shared = 0;  // plain: the events order every access
  std::thread peer([&] {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(WaitOne(ping, 5000, false).status, WaitStatus::Object);
      shared += 1;
      pong.Set();
    }
  });
  for (int i = 0; i < 1000; ++i) {
    shared += 1;
    ping.Set();
    ASSERT_EQ(WaitOne(pong, 5000, false).status, WaitStatus::Object);
  }
  peer.join();
  EXPECT_EQ(shared, 2000);
}

}  // namespace
}  // namespace platform
