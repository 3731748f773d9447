/*
 * Exercises the locked-memory operations on the running system: a mapping is made, checked for
 * zeros, locked, unlocked and unmapped. The effect of the lock is confirmed from the process's
 * locked byte count. A second test covers page rounding.
 */
#include "platform/LockedMemory.h"

#include <gtest/gtest.h>

#include "platform/MemoryStatus.h"
#include "tests/support/SanitizedBuild.h"

namespace {

// The sanitizer runtimes make mlock a no-op that succeeds.
constexpr bool kMlockTakesEffect = !kSanitizedBuild;

TEST(LockedMemory, AFreshMappingIsZeroAndLocksIntoRam) {
  platform::LockedMemoryOps& ops = platform::GetLockedMemoryOps();
  constexpr size_t kBytes = 1 << 20;
  uint64_t before = 0;
  ASSERT_TRUE(platform::ProcessLockedBytes(before));
  auto* block = static_cast<uint8_t*>(ops.Map(kBytes));
  ASSERT_NE(block, nullptr);
  // One byte is sampled every 4096 bytes, which also reads from each 4 KiB step of the block.
  for (size_t i = 0; i < kBytes; i += 4096) ASSERT_EQ(block[i], 0) << i;
  platform::LockLimit limit;
  ASSERT_TRUE(ops.GetLockLimit(limit));
  // A refused lock does not fail the test by itself, since the limit depends on the machine.
  if (ops.Lock(block, kBytes)) {
    uint64_t locked = 0;
    ASSERT_TRUE(platform::ProcessLockedBytes(locked));
    if (kMlockTakesEffect) {
      EXPECT_GE(locked, before + kBytes);
    }
    EXPECT_TRUE(ops.Unlock(block, kBytes));
  } else {
    EXPECT_NE(limit.soft, platform::LockLimit::kUnlimited);  // only a limit refuses it
  }
  EXPECT_TRUE(ops.Unmap(block, kBytes));
}

TEST(LockedMemory, PagesRoundUp) {
  const uint64_t page = platform::PageSize();
  EXPECT_EQ(platform::RoundUpToPages(0), 0u);
  EXPECT_EQ(platform::RoundUpToPages(1), page);
  EXPECT_EQ(platform::RoundUpToPages(page), page);
  EXPECT_EQ(platform::RoundUpToPages(page + 1), 2 * page);
}

}  // namespace
