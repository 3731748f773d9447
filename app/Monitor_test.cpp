// ORVIX_CONCURRENCY_TEST: the monitor hand-over between threads, also under ThreadSanitizer.
#include "app/Monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/ConditionEvent.h"
#include "app/MonitorLock.h"
#include "app/NamedSemaphore.h"
#include "tests/support/TestEnvironment.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace {

// Polls cond until it holds or 5 s passed; the waits below never need long.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool WaitFor(platform::Event& event) {
  return platform::WaitOne(event, 5000, false).status == platform::WaitStatus::Object;
}

class MonitorTest : public ::testing::Test {
 protected:
  TestEnvironment env;  // reports go to a temporary log
  Monitor monitor{"TestFifo"};
  ConditionEvent condition;
};

TEST_F(MonitorTest, NamedSemaphoreOfOneBlocksTheSecondTaker) {
  NamedSemaphore sema(1, 1, "X");
  EXPECT_EQ(sema.Name(), "X");
  EXPECT_EQ(sema.p(), Semaphore::kWaitObject0);
  EXPECT_EQ(sema.Count(), 0);
  std::atomic<bool> taken{false};
  platform::Thread second("second", [&] {
    sema.p();
    taken = true;
    return 0;
  });
  EXPECT_FALSE(taken.load());
  EXPECT_EQ(sema.v(), 0);
  ASSERT_TRUE(second.Join(5000));
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(sema.Count(), 0);
}

TEST_F(MonitorTest, ReleaseBeyondTheMaximumWarns) {
  NamedSemaphore sema(1, 1, "Full");
  EXPECT_EQ(sema.v(), -1);
  const auto reports = TestEnvironment::ListEntries(2011);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
  EXPECT_THAT(reports[0].GetInfo(), ::testing::StartsWith("Function: v() Semaphor (hSema: 0x"));
  EXPECT_EQ(sema.Count(), 1);
}

TEST_F(MonitorTest, NamesAreKeptForMessagesOnly) {
  NamedSemaphore a(1, 1, "Same");
  NamedSemaphore b(1, 1, "Same");
  EXPECT_EQ(a.p(), Semaphore::kWaitObject0);
  EXPECT_EQ(b.Count(), 1);  // independent of a
  const std::string longName(1500, 'n');
  EXPECT_EQ(NamedSemaphore(1, 1, longName.c_str()).Name(), std::string(1023, 'n'));
}

TEST_F(MonitorTest, CreationFailureThrows2009WithTheName) {
  try {
    NamedSemaphore bad(2, 1, "Imagebuffer FIFO");
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 2009);
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
    EXPECT_EQ(e.GetInfo(), "Function: CreateSemaphore() Semaphor name: Imagebuffer FIFO");
    EXPECT_NE(e.GetSystemError(), 0u);
  }
}

TEST_F(MonitorTest, ConditionEventWaitsAndCloses) {
  EXPECT_FALSE(condition.Wait(0));  // created not signalled
  EXPECT_EQ(condition.Waiters(), 0);
  EXPECT_TRUE(condition.Close());
  EXPECT_TRUE(condition.Close());  // a second close does nothing
  EXPECT_EQ(condition.Handle(), nullptr);
  try {
    condition.Wait(0);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 2004);
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
  }
}

// Signal with no waiter: the signal is lost, the flag stays 0.
TEST_F(MonitorTest, SignalWithNoWaiterIsLost) {
  ASSERT_TRUE(monitor.Enter());
  MonitorLock lock(&monitor, &condition);
  condition.Signal(&monitor.HandOverFlag());
  EXPECT_EQ(monitor.HandOverFlag().load(), 0);
  EXPECT_FALSE(condition.IsSignalled());
  lock.Leave();  // signals the bound condition: no waiter either
  EXPECT_FALSE(condition.IsSignalled());
  EXPECT_EQ(monitor.Lock().Count(), 1);
  lock.Leave();  // a second leave does nothing
  EXPECT_EQ(monitor.Lock().Count(), 1);
}

// Signal with one waiter, then leave: the semaphore stays taken, the waiter resumes as
// the holder, a third thread that enters meanwhile stays blocked until the waiter leaves.
TEST_F(MonitorTest, SignalWithOneWaiterThenLeaveHandsOver) {
  platform::Event waiterResumed(platform::Event::Reset::Manual);
  platform::Event waiterMayLeave(platform::Event::Reset::Manual);
  std::atomic<bool> thirdEntered{false};
  std::atomic<bool> waiterLeft{false};
  std::atomic<bool> thirdSawWaiterLeft{false};

  platform::Thread waiter("waiter", [&] {
    if (!monitor.Enter()) return 1;
    MonitorLock lock(&monitor);
    lock.Wait(condition);
    waiterResumed.Set();
    WaitFor(waiterMayLeave);
    waiterLeft = true;
    lock.Leave();
    return 0;
  });
  // The waiter counted itself and gave the monitor up.
  ASSERT_TRUE(Eventually([&] { return condition.Waiters() == 1 && monitor.Lock().Count() == 1; }));

  ASSERT_TRUE(monitor.Enter());
  {
    MonitorLock signaller(&monitor, &condition);
    signaller.Leave();  // signals the bound condition, then hands the monitor over
  }
  EXPECT_EQ(monitor.Lock().Count(), 0);
  ASSERT_TRUE(WaitFor(waiterResumed));
  EXPECT_EQ(monitor.HandOverFlag().load(), 0);

  platform::Thread third("third", [&] {
    if (!monitor.Enter()) return 1;
    thirdSawWaiterLeft = waiterLeft.load();
    thirdEntered = true;
    MonitorLock lock(&monitor);
    return 0;
  });
  EXPECT_FALSE(thirdEntered.load());
  EXPECT_EQ(monitor.Lock().Count(), 0);
  waiterMayLeave.Set();
  ASSERT_TRUE(waiter.Join(5000));
  ASSERT_TRUE(third.Join(5000));
  EXPECT_TRUE(thirdEntered.load());
  EXPECT_TRUE(thirdSawWaiterLeft.load());
  EXPECT_EQ(monitor.Lock().Count(), 1);
  EXPECT_EQ(condition.Waiters(), 0);
}

// Signal and then wait without leaving: the wait clears the flag and keeps the
// semaphore taken, so the signalled thread holds the monitor; it hands it back the
// same way.
TEST_F(MonitorTest, SignalThenWaitHandsOver) {
  ConditionEvent other;
  platform::Event firstResumed(platform::Event::Reset::Manual);
  platform::Event firstMayGoOn(platform::Event::Reset::Manual);
  std::atomic<int> countSeenByFirst{-1};

  platform::Thread first("first", [&] {
    if (!monitor.Enter()) return 1;
    MonitorLock lock(&monitor, &other);  // its leave signals "other"
    lock.Wait(condition);
    countSeenByFirst = monitor.Lock().Count();
    firstResumed.Set();
    WaitFor(firstMayGoOn);
    return 0;  // the lock's destructor leaves: signals "other", hands back
  });
  ASSERT_TRUE(Eventually([&] { return condition.Waiters() == 1 && monitor.Lock().Count() == 1; }));

  std::atomic<bool> secondResumed{false};
  platform::Thread second("second", [&] {
    if (!monitor.Enter()) return 1;
    MonitorLock lock(&monitor);
    condition.Signal(&monitor.HandOverFlag());
    lock.Wait(other);
    secondResumed = true;
    lock.Leave();
    return 0;
  });
  ASSERT_TRUE(WaitFor(firstResumed));
  EXPECT_EQ(countSeenByFirst.load(), 0);  // handed over, never released
  // The second thread's wait counted it and cleared the flag without releasing.
  ASSERT_TRUE(Eventually([&] { return other.Waiters() == 1 && monitor.HandOverFlag().load() == 0; }));
  EXPECT_EQ(monitor.Lock().Count(), 0);
  EXPECT_FALSE(secondResumed.load());
  firstMayGoOn.Set();
  ASSERT_TRUE(first.Join(5000));
  ASSERT_TRUE(second.Join(5000));
  EXPECT_TRUE(secondResumed.load());
  EXPECT_EQ(monitor.Lock().Count(), 1);
  EXPECT_EQ(monitor.HandOverFlag().load(), 0);
}

// A call queued to a thread runs inside its wait and the wait goes on: p() and
// MonitorLock::Wait return only once they hold what they waited for.
TEST_F(MonitorTest, QueuedCallsDoNotEndTheWaits) {
  NamedSemaphore sema(0, 1, "Gate");
  platform::Event calledInP(platform::Event::Reset::Manual);
  platform::Event calledInWait(platform::Event::Reset::Manual);
  std::atomic<uint32_t> pResult{99};
  std::atomic<bool> resumed{false};
  std::atomic<bool> inWait{false};
  platform::Thread worker("worker", [&] {
    pResult = sema.p();
    if (!monitor.Enter()) return 1;
    MonitorLock lock(&monitor);
    inWait = true;
    lock.Wait(condition);
    resumed = lock.Holds();
    return 0;
  });
  ASSERT_TRUE(worker.QueueCall([&] { calledInP.Set(); }));
  ASSERT_TRUE(WaitFor(calledInP));
  EXPECT_EQ(pResult.load(), 99u);
  sema.v();
  ASSERT_TRUE(Eventually([&] { return inWait.load() && condition.Waiters() == 1; }));
  ASSERT_TRUE(worker.QueueCall([&] { calledInWait.Set(); }));
  ASSERT_TRUE(WaitFor(calledInWait));
  EXPECT_EQ(pResult.load(), Semaphore::kWaitObject0);
  EXPECT_FALSE(resumed.load());
  ASSERT_TRUE(monitor.Enter());
  MonitorLock(&monitor, &condition).Leave();
  ASSERT_TRUE(worker.Join(5000));
  EXPECT_TRUE(resumed.load());
  EXPECT_EQ(monitor.Lock().Count(), 1);
}

// The exit request ends a thread waiting inside the monitor; it is uncounted and the
// monitor is free.
TEST_F(MonitorTest, ExitRequestEndsAWaiter) {
  platform::Thread worker("worker", [&] {
    if (!monitor.Enter()) return 1;
    MonitorLock lock(&monitor);
    lock.Wait(condition);
    return 2;
  });
  ASSERT_TRUE(Eventually([&] { return condition.Waiters() == 1 && monitor.Lock().Count() == 1; }));
  worker.RequestExit();
  ASSERT_TRUE(worker.Join(5000));
  EXPECT_EQ(worker.ExitCode(), 0);
  EXPECT_EQ(condition.Waiters(), 0);
  EXPECT_EQ(monitor.Lock().Count(), 1);
}

// A one-writer one-reader ring built on the monitor the way the strip FIFOs are: the
// woken side does not test again, it takes what the signaller handed over.
class Ring : public Monitor {
 public:
  static constexpr int kCapacity = 4;
  Ring() : Monitor("Ring") {}
  void Put(int value) {
    Enter();
    MonitorLock lock(this);
    if (count_ == kCapacity) lock.Wait(notFull_);
    slots_[write_] = value;
    write_ = (write_ + 1) % kCapacity;
    if (count_++ == 0) notEmpty_.Signal(&HandOverFlag());
  }
  int Take() {
    Enter();
    MonitorLock lock(this);
    if (count_ == 0) lock.Wait(notEmpty_);
    const int value = slots_[read_];
    read_ = (read_ + 1) % kCapacity;
    if (count_-- == kCapacity) notFull_.Signal(&HandOverFlag());
    return value;
  }

 private:
  ConditionEvent notFull_, notEmpty_;
  int slots_[kCapacity] = {};
  int read_ = 0, write_ = 0, count_ = 0;  // guarded by the monitor alone
};

TEST_F(MonitorTest, RingHandsOverEveryElementInOrder) {
  constexpr int kItems = 20000;
  Ring ring;
  platform::Thread writer("writer", [&] {
    for (int i = 1; i <= kItems; ++i) ring.Put(i);
    return 0;
  });
  bool inOrder = true;
  for (int i = 1; i <= kItems; ++i) inOrder = inOrder && ring.Take() == i;
  ASSERT_TRUE(writer.Join(10000));
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(ring.Lock().Count(), 1);
  EXPECT_EQ(ring.HandOverFlag().load(), 0);
}

}  // namespace
