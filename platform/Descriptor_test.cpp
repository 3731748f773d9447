#include "platform/Descriptor.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/LastError.h"

namespace platform {
namespace {

TEST(DescriptorTest, ClosesOnceAndReportsAStaleNumber) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  SetLastError(0);
  EXPECT_TRUE(CloseDescriptor(p[0]));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(CloseDescriptor(p[0]));  // already gone
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EBADF));
  EXPECT_TRUE(CloseDescriptor(p[1]));
}

}  // namespace
}  // namespace platform
