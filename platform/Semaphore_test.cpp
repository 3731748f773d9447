// ORVIX_CONCURRENCY_TEST
#include "platform/Semaphore.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/LastError.h"

namespace platform {
namespace {

TEST(SemaphoreTest, ReleaseBeyondMaximumFailsAndChangesNothing) {
  Semaphore s(1, 3);
  int32_t previous = -1;
  EXPECT_TRUE(s.Release(2, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(s.Count(), 3);
  SetLastError(0);
  previous = -1;
  EXPECT_FALSE(s.Release(1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS_CODE);
  EXPECT_EQ(previous, -1);
  EXPECT_EQ(s.Count(), 3);
  // Exactly three waits succeed: the failed release added nothing to the descriptor.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitOne(s, 0, false).status, WaitStatus::Object) << i;
  EXPECT_EQ(WaitOne(s, 0, false).status, WaitStatus::Timeout);
  EXPECT_EQ(s.Count(), 0);

  EXPECT_FALSE(s.Release(4));  // more than the maximum at once
  EXPECT_EQ(s.Count(), 0);
  EXPECT_FALSE(s.Release(0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
}

TEST(SemaphoreTest, InvalidArgumentsGiveASemaphoreThatFails) {
  for (auto [initial, maximum] : {std::pair{2, 1}, std::pair{-1, 1}, std::pair{0, 0}}) {
    SetLastError(0);
    Semaphore s(initial, maximum);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
    EXPECT_EQ(WaitOne(s, 0, false).status, WaitStatus::Failed);
    EXPECT_FALSE(s.Release());
  }
}

// The semaphore of count one as a monitor lock: many threads, one holder at a time.
TEST(SemaphoreTest, CountOneIsALock) {
  Semaphore lock(1, 1, "monitor");
  int counter = 0;  // plain: the semaphore orders every access
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (WaitOne(lock, 5000, false).status != WaitStatus::Object) {
          failures++;
          return;
        }
        ++counter;
        if (!lock.Release()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, 2000);
  EXPECT_EQ(lock.Count(), 1);
}

}  // namespace
}  // namespace platform
