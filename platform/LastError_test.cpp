/*
 * Checks that each thread has its own last error, which stays until it is set again, and that
 * texts come from the fixed list or the system.
 */
#include "platform/LastError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace platform {
namespace {

TEST(LastErrorTest, IsPerThreadAndKeptUntilSet) {
  SetLastError(ERROR_ALREADY_EXISTS_CODE);
  // Starts at 1 so that the expected 0 must come from the new thread's own initial value.
  uint32_t seenThere = 1;
  std::thread([&] {
    seenThere = GetLastError();
    SetLastErrorFromErrno(EACCES);
  }).join();
  EXPECT_EQ(seenThere, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS_CODE);
  EXPECT_EQ(SetLastErrorFromErrno(ENOENT), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ENOENT));
}

TEST(LastErrorTest, Texts) {
  EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
  EXPECT_EQ(SystemErrorText(ERROR_TOO_MANY_POSTS_CODE), "Too many posts were made to a semaphore.");
  EXPECT_EQ(SystemErrorText(WAIT_TIMEOUT_CODE), "The wait operation timed out.");
  EXPECT_FALSE(SystemErrorText(123456).empty());
}

}  // namespace
}  // namespace platform
