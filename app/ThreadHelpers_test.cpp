// ORVIX_CONCURRENCY_TEST: ending threads from their owner.
#include "app/ThreadHelpers.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "app/ConditionEvent.h"
#include "tests/support/TestEnvironment.h"
#include "platform/Event.h"
#include "platform/Waitable.h"

namespace {

class ThreadHelpersTest : public ::testing::Test {
 protected:
  TestEnvironment env;
};

TEST_F(ThreadHelpersTest, SafeCloseHandleOfDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int number = fd;
  EXPECT_TRUE(SafeCloseHandle(fd));
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);  // really closed
  EXPECT_TRUE(SafeCloseHandle(fd));         // invalid: nothing to do, no report
  EXPECT_TRUE(ErrorList::Instance().IsEmpty());

  int stale = 1 << 20;  // never open in this process
  EXPECT_FALSE(SafeCloseHandle(stale));
  EXPECT_EQ(stale, 1 << 20);  // kept for another attempt
  const auto reports = TestEnvironment::ListEntries(602);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(reports[0].GetInfo(), platform::SystemErrorText(reports[0].GetSystemError()));
  EXPECT_NE(reports[0].GetSystemError(), 0u);
}

TEST_F(ThreadHelpersTest, SafeCloseHandleOfOwnedWaitables) {
  auto event = std::make_unique<platform::Event>();
  EXPECT_TRUE(SafeCloseHandle(event));
  EXPECT_EQ(event, nullptr);
  EXPECT_TRUE(SafeCloseHandle(event));
}

TEST_F(ThreadHelpersTest, EndThreadOfAnAlertableWorker) {
  ConditionEvent neverSignalled;
  auto worker = std::make_unique<platform::Thread>("Worker", [&] {
    neverSignalled.Wait(platform::kInfinite);
    return 5;  // never reached: the exit request ends the wait
  });
  EXPECT_TRUE(EndThread(worker, 5000, 736, Error::FATAL));
  EXPECT_EQ(worker, nullptr);
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
  std::unique_ptr<platform::Thread> none;
  EXPECT_TRUE(EndThread(none, 10, 736, Error::FATAL));
  platform::Thread kept("Kept", [&] {
    platform::SleepMs(platform::kInfinite, true);
    return 5;
  });
  EXPECT_TRUE(EndThread(kept, 5000, 736, Error::FATAL));
  EXPECT_TRUE(kept.Ended());
  EXPECT_EQ(kept.ExitCode(), 0);
}

TEST_F(ThreadHelpersTest, EndThreadReportsTheOwnersCodeOnTimeOut) {
  auto release = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
  auto ended = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
  // A worker in a wait that is not alertable does not see the exit request.
  auto worker = std::make_unique<platform::Thread>("GuiSocket::AcceptThread", [release, ended] {
    platform::WaitOne(*release, platform::kInfinite, false);
    ended->Set();
    return 0;
  });
  EXPECT_FALSE(EndThread(worker, 50, 736, Error::FATAL));
  EXPECT_EQ(worker, nullptr);  // let go; its state lives on with the thread
  const auto reports = TestEnvironment::ListEntries(736);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "GuiSocket::AcceptThread");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  release->Set();
  EXPECT_EQ(platform::WaitOne(*ended, 5000, false).status, platform::WaitStatus::Object);
}

// The two phases: a thread that ends on its owner's own signal keeps the code after its
// wait; one that needs the exit request ends in the grace; one that ends in neither is
// reported with the owner's code and info and let go on its own share of the state.
TEST_F(ThreadHelpersTest, EndThreadInTwoPhases) {
  struct Case {
    const char* name;
    bool alertable;     // the worker's wait sees the exit request
    bool ownSignal;     // the owner's own stop signal reaches the wait
    bool ended;
    int exitCode;       // when ended
  };
  const Case cases[] = {
      {"own end", false, true, true, 5},
      {"exit request in the grace", true, false, true, 0},
      {"neither", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    auto stop = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
    auto release = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
    auto ended = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
    const bool alertable = c.alertable;
    auto worker = std::make_unique<platform::Thread>("Worker", [stop, release, ended, alertable] {
      // Set on the way out, also when the exit request ends the sleep: after it the
      // thread reads nothing of the test's (its clock included).
      struct SetOnExit {
        std::shared_ptr<platform::Event> event;
        ~SetOnExit() { event->Set(); }
      } setOnExit{ended};
      platform::WaitAny({stop.get(), release.get()}, platform::kInfinite, alertable);
      platform::SleepMs(20, true);  // an exit request before the own end would end it here
      return 5;
    });
    platform::Thread* raw = worker.get();
    if (c.ownSignal) stop->Set();
    const auto before = std::chrono::steady_clock::now();
    const ThreadEnd end(c.ownSignal ? 5000 : 30, c.ended ? 5000 : 30, 4400, Error::WARNING, "owner's text");
    if (c.ended) {
      EXPECT_TRUE(EndThread(*raw, end));
      EXPECT_TRUE(raw->Ended());
      EXPECT_EQ(raw->ExitCode(), c.exitCode);
      EXPECT_TRUE(TestEnvironment::ListEntries(4400).empty());
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
      worker.reset();
      continue;
    }
    EXPECT_FALSE(EndThread(worker, end));
    EXPECT_EQ(worker, nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(60));
    const auto reports = TestEnvironment::ListEntries(4400);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetInfo(), "owner's text");
    EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
    release->Set();  // the let-go thread still finds its events
    EXPECT_EQ(platform::WaitOne(*ended, 5000, false).status, platform::WaitStatus::Object);
  }
}

}  // namespace
