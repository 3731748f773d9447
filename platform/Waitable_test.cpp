// ORVIX_CONCURRENCY_TEST
#include "platform/Waitable.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/Semaphore.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int64_t MsSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// A waitable over any descriptor whose TryConsume fails a given number of times first,
// as when other waiters keep taking the signal.
class FlakyWaitable final : public Waitable {
 public:
  FlakyWaitable(int fd, int failures) : fd_(fd), failures_(failures) {}
  int Fd() const override { return fd_; }
  bool TryConsume() override {
    ++attempts;
    return failures_-- <= 0;
  }
  int attempts = 0;

 private:
  int fd_;
  int failures_;
};

TEST(WaitableTest, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  std::vector<std::unique_ptr<Event>> events;
  std::vector<Waitable*> objects;
  for (int i = 0; i < 6; ++i) {
    events.push_back(std::make_unique<Event>(Event::Reset::Auto));
    objects.push_back(events.back().get());
  }
  events[4]->Set();
  events[2]->Set();
  EXPECT_EQ(WaitAny(objects, 1000, false), (WaitResult{WaitStatus::Object, 2}));
  EXPECT_TRUE(events[4]->IsSet());
  EXPECT_EQ(WaitAny(objects, 1000, false), (WaitResult{WaitStatus::Object, 4}));
  EXPECT_EQ(WaitAny(objects, 0, false).status, WaitStatus::Timeout);
  EXPECT_EQ(WaitAny(objects, 20, false).status, WaitStatus::Timeout);
}

TEST(WaitableTest, ASetManualEventKeepsWinningOverHigherIndices) {
  Event manual(Event::Reset::Manual, true);
  Event automatic(Event::Reset::Auto, true);
  Semaphore sem(1, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WaitAny({&automatic, &manual, &sem}, 0, false), (WaitResult{WaitStatus::Object, 0})) << i;
    automatic.Set();
  }
  EXPECT_EQ(WaitAny({&sem, &manual}, 0, false), (WaitResult{WaitStatus::Object, 0}));
  EXPECT_EQ(WaitAny({&sem, &manual}, 0, false), (WaitResult{WaitStatus::Object, 1}));
  EXPECT_EQ(sem.Count(), 0);
}

TEST(WaitableTest, FailsOnBadObjectsEvenWhenOthersAreSignalled) {
  Event set(Event::Reset::Manual, true);

  std::vector<Event> many(65);
  std::vector<Waitable*> tooMany;
  for (auto& e : many) tooMany.push_back(&e);
  SetLastError(0);
  EXPECT_EQ(WaitAny(tooMany, 0, false).status, WaitStatus::Failed);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
  tooMany.pop_back();
  many[63].Set();
  EXPECT_EQ(WaitAny(tooMany, 0, false), (WaitResult{WaitStatus::Object, 63}));  // 64 is allowed

  EXPECT_EQ(WaitAny({&set, nullptr}, 0, false).status, WaitStatus::Failed);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE_CODE);

  Semaphore broken(5, 1);  // never made its descriptor
  EXPECT_EQ(WaitAny({&set, &broken}, 0, false).status, WaitStatus::Failed);

  FlakyWaitable closed(1'000'000, 0);  // a descriptor that is not open
  SetLastError(0);
  EXPECT_EQ(WaitAny({&set, &closed}, 1000, false).status, WaitStatus::Failed);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE_CODE);
}

TEST(WaitableTest, ALostSignalKeepsWaitingForTheRestOfTheTime) {
  Event always(Event::Reset::Manual, true);
  FlakyWaitable flaky(always.Fd(), 3);
  EXPECT_EQ(WaitOne(flaky, 1000, false), (WaitResult{WaitStatus::Object, 0}));
  EXPECT_EQ(flaky.attempts, 4);

  FlakyWaitable hopeless(always.Fd(), 1'000'000'000);
  auto start = steady_clock::now();
  EXPECT_EQ(WaitOne(hopeless, 40, false).status, WaitStatus::Timeout);
  EXPECT_GE(MsSince(start), 40);
}

TEST(WaitableTest, AHigherObjectWinsWhenTheLowerSignalIsLost) {
  Event always(Event::Reset::Manual, true);
  FlakyWaitable lost(always.Fd(), 1'000'000'000);
  Event next(Event::Reset::Auto, true);
  EXPECT_EQ(WaitAny({&lost, &next}, 1000, false), (WaitResult{WaitStatus::Object, 1}));
}

TEST(WaitableTest, TimeoutLastsAtLeastItsLength) {
  Event never;
  auto start = steady_clock::now();
  EXPECT_EQ(WaitOne(never, 60, false).status, WaitStatus::Timeout);
  EXPECT_GE(MsSince(start), 60);
  start = steady_clock::now();
  EXPECT_FALSE(SleepMs(30, false));
  EXPECT_GE(MsSince(start), 30);
}

TEST(WaitableTest, WakesWhenAnotherThreadSignals) {
  Event e;
  Semaphore s(0, 10);
  std::thread setter([&] {
    s.Release(1);
    e.Set();
  });
  WaitResult first = WaitAny({&e, &s}, 5000, false);
  setter.join();
  ASSERT_EQ(first.status, WaitStatus::Object);
  WaitResult second = WaitAny({&e, &s}, 5000, false);
  ASSERT_EQ(second.status, WaitStatus::Object);
  EXPECT_NE(first.index, second.index);
}

TEST(WaitableTest, HangUpCountsAsSignalled) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FlakyWaitable readEnd(p[0], 0);
  EXPECT_EQ(WaitOne(readEnd, 0, false).status, WaitStatus::Timeout);
  close(p[1]);
  EXPECT_EQ(WaitOne(readEnd, 1000, false).status, WaitStatus::Object);
  close(p[0]);
}

TEST(WaitableTest, AWriteSideIsSignalledWhileItTakesOutput) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  DescriptorWaitable readEnd(p[0]);
  DescriptorWaitable writeEnd(p[1], true);
  EXPECT_EQ(WaitAny({&readEnd, &writeEnd}, 0, false), (WaitResult{WaitStatus::Object, 1}));
  // Full: the write side waits, the read side is signalled.
  char block[4096] = {};
  while (write(p[1], block, sizeof block) > 0) {
  }
  EXPECT_EQ(WaitOne(writeEnd, 20, false).status, WaitStatus::Timeout);
  EXPECT_EQ(WaitAny({&writeEnd, &readEnd}, 0, false), (WaitResult{WaitStatus::Object, 1}));
  // Room again once the reader took enough.
  for (int i = 0; i < 4; ++i) ASSERT_GT(read(p[0], block, sizeof block), 0);
  EXPECT_EQ(WaitOne(writeEnd, 1000, false).status, WaitStatus::Object);
  // A write side whose reader is gone is signalled too: the next write tells why.
  close(p[0]);
  EXPECT_EQ(WaitOne(writeEnd, 1000, false).status, WaitStatus::Object);
  close(p[1]);
}

TEST(WaitableTest, AlertableWaitOnAPlainThreadJustWaits) {
  std::thread plain([] {
    Event never;
    EXPECT_EQ(WaitOne(never, 20, true).status, WaitStatus::Timeout);
    EXPECT_FALSE(SleepMs(5, true));
  });
  plain.join();
}

}  // namespace
}  // namespace platform
