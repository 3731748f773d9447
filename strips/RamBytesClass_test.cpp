/*
 * Exercises allocation, sharing and release of strip blocks, first with real memory behind a
 * recording layer and then with injected refusals of map, lock, limit and unmap. The cases judge
 * results by the block, the recorded calls, the trace entries and the free event. That event and
 * the flag for unlocked blocks belong to the process, so the fixture drains the event before each
 * case, and the flag is compared with its earlier value.
 */
#include "strips/RamBytesClass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/MemoryStatus.h"
#include "tests/support/FaultyMemory.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"

namespace {

constexpr uint32_t kThreeMiB = 3u << 20;

void DrainFreeEvent() {
  // Each wait with a zero time-out takes one pending signal without blocking, until none is left.
  while (platform::WaitOne(freeRamBytesEvent(), 0, false).status == platform::WaitStatus::Object) {
  }
}

// Asking also resets the event, so a second call reports false unless another block was freed.
bool FreeEventWasSet() {
  return platform::WaitOne(freeRamBytesEvent(), 0, false).status == platform::WaitStatus::Object;
}

uint64_t LockedBytes() {
  uint64_t bytes = 0;
  EXPECT_TRUE(platform::ProcessLockedBytes(bytes));
  return bytes;
}

// Sanitizer runtimes turn mlock into a no-op; VmLck then shows nothing to compare.
bool LockingShowsInVmLck() {
  // Uses the system operations directly, so this probe does not appear in the calls a test
  // records.
  platform::LockedMemoryOps system;
  const size_t bytes = 1 << 20;
  void* probe = system.Map(bytes);
  if (probe == nullptr) return false;
  uint64_t before = 0, after = 0;
  // The operands run from left to right: read the count, lock, read again. One MiB has to show up
  // in the difference.
  const bool shown = platform::ProcessLockedBytes(before) && system.Lock(probe, bytes) &&
                     platform::ProcessLockedBytes(after) && after >= before + bytes;
  system.Unmap(probe, bytes);
  return shown;
}

// Level 0 accepts entries of any level; otherwise one common bit is enough.
int Count(int32_t code, const std::string& text, uint32_t level = 0) {
  int n = 0;
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo().find(text) != std::string::npos && (level == 0 || (e.GetLevel() & level) != 0)) ++n;
  return n;
}

class RamBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error::SetLogMask(0xF | Error::SO_PERI);
    Error::SetGuiMask(0xF | Error::SO_PERI);
    DrainFreeEvent();
  }
  TestEnvironment env;
};

TEST_F(RamBytesTest, ABlockIsZeroedLockedAndFreedWithItsLastCopy) {
  const bool vmLck = LockingShowsInVmLck();
  FaultyLockedMemory memory;  // forwards every call, records the unmaps
  const uint64_t lockedBefore = LockedBytes();
  StripImage block = AllocateRamBytes(kThreeMiB);
  ASSERT_TRUE(block);
  EXPECT_TRUE(std::all_of(block.get(), block.get() + kThreeMiB, [](uint8_t b) { return b == 0; }));
  if (vmLck) {
    EXPECT_GE(LockedBytes(), lockedBefore + kThreeMiB);
    EXPECT_EQ(memory.LockCalls(), 1);
  }
  // Writes the last byte, which shows that the full length is usable and gives the surviving copy
  // something to prove.
  block[kThreeMiB - 1] = 0x5A;

  DataStrip first;
  first.image = block;
  first.imageBytes = static_cast<int32_t>(kThreeMiB);
  DataStrip second = first;
  uint8_t* const address = block.get();
  // Three holders exist at this point: block, first and second. Dropping two of them must not
  // unmap.
  block.reset();
  first = DataStrip();
  EXPECT_TRUE(memory.Unmapped().empty());  // the second copy still holds it
  EXPECT_FALSE(FreeEventWasSet());
  EXPECT_EQ(second.image[kThreeMiB - 1], 0x5A);

  second = DataStrip();
  ASSERT_EQ(memory.Unmapped().size(), 1u);
  EXPECT_EQ(memory.Unmapped()[0].first, address);
  EXPECT_EQ(memory.Unmapped()[0].second, kThreeMiB);
  EXPECT_LE(LockedBytes(), lockedBefore);
  EXPECT_TRUE(FreeEventWasSet());
  EXPECT_FALSE(FreeEventWasSet());  // set once, consumed once
}

TEST_F(RamBytesTest, ARefusedLockStillGivesAnUnlockedBlock) {
  FaultyLockedMemory memory;
  // The soft limit lies well below the hard one, which leaves room for the raises checked at the
  // end.
  memory.SetLimit({32ull << 20, 128ull << 20});
  memory.refuseLock = true;
  // An earlier case in the same process may already have used up the single warning.
  const bool warnedBefore = UnlockedRamBytesGiven();
  StripImage first = AllocateRamBytes(8192);
  StripImage second = AllocateRamBytes(8192);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first[8191], 0);
  EXPECT_EQ(memory.LockCalls(), 4);  // two tries per block, the limit raised between
  EXPECT_EQ(Count(2029, "But 'VirtualLock' failed. (Before increase WorkingSet)", Error::SO_PERI), 2);
  EXPECT_EQ(Count(2029, "But 'VirtualLock' failed. (After increase WorkingSet)", Error::SO_PERI), 2);
  EXPECT_EQ(Count(2029, "Strip memory is used unlocked", Error::WARNING), warnedBefore ? 0 : 1);
  EXPECT_TRUE(UnlockedRamBytesGiven());
  // Two blocks of 8192 bytes raise the soft limit by 16384 in total, although neither could be
  // locked.
  EXPECT_EQ(memory.Limit().soft, (32ull << 20) + 2 * 8192);  // each block's raise stays
}

TEST_F(RamBytesTest, ALockAllowedAfterRaisingTheLimitIsTraced) {
  struct OnceRefused : FaultyLockedMemory {
    std::atomic<int> refusals{1};
    bool Lock(void* address, size_t bytes) override {
      // The counter starts at 1, so the first call sees 1 and is refused; the next sees 0 and is
      // forwarded.
      if (refusals.fetch_sub(1) > 0) {
        platform::SetLastErrorFromErrno(ENOMEM);
        return false;
      }
      return FaultyLockedMemory::Lock(address, bytes);
    }
  } onceRefused;
  StripImage block = AllocateRamBytes(4096);
  EXPECT_TRUE(block);
  EXPECT_EQ(Count(2029, "'VirtualLock' success in second try.", Error::SO_PERI), 1);
}

TEST_F(RamBytesTest, AMapRefusedTwiceGivesNullAndOnceASecondTry) {
  FaultyLockedMemory memory;
  memory.SetLimit({32ull << 20, 128ull << 20});
  // Two refusals cover the first try and the retry, so the result is null; a single one, set
  // further down, lets the retry succeed.
  memory.mapsToRefuse = 2;
  EXPECT_FALSE(AllocateRamBytes(4096));
  EXPECT_EQ(memory.MapRequests().size(), 2u);
  EXPECT_EQ(Count(2029, "new RAMBytes: failed (mem == NULL). (Before increase WorkingSet)"), 1);
  EXPECT_EQ(Count(2029, "new RAMBytes: failed (mem == NULL). (After increase WorkingSet)"), 1);
  // The raise stays in place even though no block came of it.
  EXPECT_EQ(memory.Limit().soft, (32ull << 20) + 4096);

  memory.mapsToRefuse = 1;
  StripImage block = AllocateRamBytes(4096);
  EXPECT_TRUE(block);
  EXPECT_EQ(Count(2029, "Second try: success (mem != NULL)"), 1);
}

TEST_F(RamBytesTest, ARefusedRaiseAfterAFailedMapReachesTheCaller) {
  FaultyLockedMemory memory;
  memory.mapsToRefuse = 1;
  // The failed mapping leads to the raise, and its Error is not caught there, unlike the one after
  // a failed lock.
  memory.limitSetsToRefuse = 1;
  try {
    AllocateRamBytes(4096);
    FAIL() << "no Error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 2014);
  }
}

TEST_F(RamBytesTest, AFailedUnmapIsReportedAndNeverThrownNorSignalled) {
  FaultyLockedMemory memory;
  {
    StripImage block = AllocateRamBytes(4096);
    ASSERT_TRUE(block);
    // Switched on only after the allocation, so the refusal hits the deleter at the end of this
    // scope.
    memory.refuseUnmap = true;
  }  // the deleter runs here and must not throw
  EXPECT_EQ(TestEnvironment::ListEntries(2013).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(2013)[0].GetLevel() & Error::FATAL, Error::FATAL);
  EXPECT_FALSE(FreeEventWasSet());
  memory.refuseUnmap = false;
  // The refused unmap left the block mapped, so the test releases it here, after lifting the
  // refusal.
  memory.ReleaseLeaked();
}

TEST_F(RamBytesTest, SizeZeroIsRefused) {
  EXPECT_THROW(AllocateRamBytes(0), std::invalid_argument);
  // A null block returns before the unmap and before the event, so no waiter is woken for nothing.
  EXPECT_NO_THROW(FreeRamBytes(nullptr, 0));
  EXPECT_FALSE(FreeEventWasSet());
}

TEST_F(RamBytesTest, WaitingForAFreedBlockTakesClockTime) {
  ManualPacer pacer(env.Clock(), ManualPacer::Mode::Step);
  const int64_t start = env.Clock().NowMs();
  EXPECT_FALSE(WaitForFreeRamBytes(1000, pacer));
  EXPECT_EQ(env.Clock().NowMs(), start + 1000);
  // The temporary image is freed at once, and the event stays set until someone waits. The next
  // wait therefore succeeds without moving the clock beyond start + 1000.
  AllocateRamBytes(4096).reset();
  EXPECT_TRUE(WaitForFreeRamBytes(1000, pacer));
  EXPECT_EQ(env.Clock().NowMs(), start + 1000);
  EXPECT_EQ(Count(2029, " Waiting for \"freeRamBytesEvent\" succeeded.", Error::SO_PERI), 1);
}

}  // namespace
