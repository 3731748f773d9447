/*
 * Tests the parser on fixed text, where each result can be computed by hand, and then the real
 * /proc files, where only relations that hold on any machine can be checked.
 */
#include "platform/MemoryStatus.h"

#include <gtest/gtest.h>

namespace {

TEST(MemoryStatus, MemInfoFieldsInBytes) {
  const std::string text =
      "MemTotal:       16000000 kB\nMemFree:          100000 kB\nMemAvailable:    8000000 kB\n"
      "CommitLimit:    20000000 kB\nCommitted_AS:   21000000 kB\n";
  platform::MemoryStatus status;
  ASSERT_TRUE(platform::ParseMemInfo(text, status));
  EXPECT_EQ(status.totalPhysical, 16000000ull * 1024);
  EXPECT_EQ(status.availablePhysical, 8000000ull * 1024);  // MemAvailable, not MemFree
  EXPECT_EQ(status.totalVirtual, 20000000ull * 1024);
  EXPECT_EQ(status.availableVirtual, 0u);  // over-committed: nothing left, never a wrap

  // A kernel without MemAvailable gives no status rather than a wrong one.
  EXPECT_FALSE(platform::ParseMemInfo("MemTotal: 1 kB\nMemFree: 1 kB\n", status));
  uint64_t bytes = 0;
  // The character after the name must be a colon, so a longer name that begins the same way does
  // not match.
  EXPECT_FALSE(platform::FindKilobyteField("MemAvailableX: 5 kB\n", "MemAvailable", bytes));
  // A field without digits counts as absent.
  EXPECT_FALSE(platform::FindKilobyteField("VmLck:\n", "VmLck", bytes));
}

TEST(MemoryStatus, TheSystemsOwnFigures) {
  platform::MemoryStatus status;
  ASSERT_TRUE(platform::ReadMemoryStatus(status));
  EXPECT_GT(status.totalPhysical, 0u);
  EXPECT_LE(status.availablePhysical, status.totalPhysical);
  uint64_t locked = 1;
  // Only success is checked, as the amount locked depends on the environment.
  EXPECT_TRUE(platform::ProcessLockedBytes(locked));
}

}  // namespace
