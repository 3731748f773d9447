// ORVIX_CONCURRENCY_TEST: ending threads from their owner.
#include "app/ThreadHelpers.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
