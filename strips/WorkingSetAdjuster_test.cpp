#include "strips/WorkingSetAdjuster.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/FaultyMemory.h"
#include "tests/support/TestEnvironment.h"

namespace {

using platform::LockLimit;
constexpr uint64_t kMiB = 1ull << 20;

bool Listed(int32_t code, const std::string& text, uint32_t level) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo() == text && (e.GetLevel() & level) == level) return true;
  return false;
}

class WorkingSetAdjusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error::SetLogMask(0xF | Error::SO_PERI);
    Error::SetGuiMask(0xF | Error::SO_PERI);
  }
  TestEnvironment env;
};

TEST_F(WorkingSetAdjusterTest, RaisesTheSoftLimitInPagesUpToTheHardOneAndRestoresIt) {
  const uint64_t page = platform::PageSize();
  struct Case {
    LockLimit before;
    uint32_t size;
    uint64_t raisedSoft;
    const char* missing;  // the shortfall report, or null
  } cases[] = {
      {{8 * kMiB, 64 * kMiB}, 100000, 8 * kMiB + (100000 + page - 1) / page * page, nullptr},
      {{8 * kMiB, LockLimit::kUnlimited}, 3 * kMiB, 11 * kMiB, nullptr},
      {{8 * kMiB, 8 * kMiB + page}, static_cast<uint32_t>(3 * page), 8 * kMiB + page,
       nullptr /* checked below: two pages missing */},
  };
  for (const Case& c : cases) {
    FaultyLockedMemory memory;
    memory.SetLimit(c.before);
    {
      WorkingSetAdjuster adjuster(c.size);
      EXPECT_EQ(memory.Limit().soft, c.raisedSoft) << c.size;
      EXPECT_EQ(memory.Limit().hard, c.before.hard);
      EXPECT_EQ(adjuster.MinDelta(), static_cast<int64_t>(c.raisedSoft - c.before.soft));
      EXPECT_EQ(adjuster.MaxDelta(), 0);
    }
    EXPECT_EQ(memory.Limit().soft, c.before.soft);
  }
  const std::string twoPages = std::to_string(2 * page);
  EXPECT_TRUE(Listed(2014, "WorkingSetAdjuster:  Missing WorkingSetSize: Min " + twoPages + " Max " + twoPages,
                     Error::WARNING));
  EXPECT_EQ(TestEnvironment::ListEntries(2014).size(), 1u);
}

TEST_F(WorkingSetAdjusterTest, AnUnlimitedProcessHasNothingToAdjust) {
  FaultyLockedMemory memory;
  memory.SetLimit({LockLimit::kUnlimited, LockLimit::kUnlimited});
  {
    WorkingSetAdjuster adjuster(kMiB);
    EXPECT_TRUE(adjuster.Increase(kMiB));
    EXPECT_EQ(adjuster.SavedMin(), 0u);
  }
  EXPECT_TRUE(memory.LimitSets().empty());
}

TEST_F(WorkingSetAdjusterTest, ARefusedRaiseIsReportedAndTheAdjusterGoesOn) {
  FaultyLockedMemory memory;
  memory.SetLimit({8 * kMiB, 64 * kMiB});
  memory.limitSetsToRefuse = 1;
  WorkingSetAdjuster adjuster(kMiB);
  EXPECT_TRUE(Listed(2014,
                     "WorkingSetAdjuster::WorkingSetAdjuster:  Unable to set new size of 'WorkingSet'. (Original size "
                     "Min 8388608 / Max 67108864. Requested working set increase: 1048576)",
                     Error::WARNING));
  EXPECT_TRUE(Listed(2014, "WorkingSetAdjuster:  Missing WorkingSetSize: Min 1048576 Max 0", Error::WARNING));
  EXPECT_EQ(adjuster.MinDelta(), 0);
}

TEST_F(WorkingSetAdjusterTest, ARefusedRestoreIsRetriedWithLargerLimits) {
  struct Case {
    int refusals;
    uint64_t restoredSoft;  // 0: never restored
    bool fatal;
  } cases[] = {{0, 8 * kMiB, false}, {3, 8 * kMiB + 300000, false}, {100, 0, true}};
  for (const Case& c : cases) {
    ErrorList::Instance().Clear();
    FaultyLockedMemory memory;
    memory.SetLimit({8 * kMiB, 64 * kMiB});
    {
      WorkingSetAdjuster adjuster(kMiB);
      memory.limitSetsToRefuse = c.refusals;
    }
    const auto sets = memory.LimitSets();
    ASSERT_EQ(sets.size(), 1u + static_cast<size_t>(c.refusals < 100 ? c.refusals + 1 : 100));
    for (size_t i = 1; i < sets.size(); ++i) EXPECT_EQ(sets[i].soft, 8 * kMiB + (i - 1) * 100000) << i;
    if (c.restoredSoft != 0) {
      EXPECT_EQ(memory.Limit().soft, c.restoredSoft);
    }
    EXPECT_EQ(Listed(2014, "WorkingSetAdjuster::~WorkingSetAdjuster", Error::WARNING), c.refusals > 0);
    EXPECT_EQ(Listed(2014, "WorkingSetAdjuster::~WorkingSetAdjuster", Error::FATAL), c.fatal);
  }
}

TEST_F(WorkingSetAdjusterTest, IncreaseRaisesForGoodAndRefusalsThrow) {
  FaultyLockedMemory memory;
  memory.SetLimit({8 * kMiB, 64 * kMiB});
  {
    WorkingSetAdjuster temporary;
    EXPECT_TRUE(temporary.Increase(kMiB));
    EXPECT_EQ(temporary.MinDelta(), static_cast<int64_t>(kMiB));
  }
  EXPECT_EQ(memory.Limit().soft, 9 * kMiB);  // the short-lived form restores nothing

  auto codeOf = [](auto&& call) {
    try {
      call();
    } catch (const Error& e) {
      return e.GetCode();
    }
    return 0;
  };
  WorkingSetAdjuster temporary;
  EXPECT_EQ(codeOf([&] { temporary.Increase(0); }), 2015);
  memory.limitSetsToRefuse = 1;
  EXPECT_EQ(codeOf([&] { temporary.Increase(kMiB); }), 2014);
  EXPECT_TRUE(Listed(2014, "Failed to increase WorkingSet. Additional memory requested 1048576", Error::SO_PERI));
  memory.refuseLimitRead = true;
  EXPECT_EQ(codeOf([&] { temporary.Increase(kMiB); }), 2012);
  EXPECT_EQ(codeOf([&] { WorkingSetAdjuster adjuster(kMiB); }), 2012);
  EXPECT_THROW(WorkingSetAdjuster(0), std::invalid_argument);
}

TEST_F(WorkingSetAdjusterTest, AnUnreadableLimitAtTheEndIsReportedNotThrown) {
  FaultyLockedMemory memory;
  memory.SetLimit({8 * kMiB, 64 * kMiB});
  EXPECT_NO_THROW({
    WorkingSetAdjuster adjuster(kMiB);
    memory.refuseLimitRead = true;
  });
  EXPECT_EQ(TestEnvironment::ListEntries(2012).size(), 1u);
}

// The real RLIMIT_MEMLOCK of the process: lowered first (always allowed), raised by the
// adjuster, set back at its end.
TEST_F(WorkingSetAdjusterTest, TheProcessLimitItself) {
  platform::LockedMemoryOps& ops = platform::GetLockedMemoryOps();
  LockLimit original;
  ASSERT_TRUE(ops.GetLockLimit(original));
  if (original.hard != LockLimit::kUnlimited && original.hard < 2 * kMiB) GTEST_SKIP() << "hard limit too small";
  ASSERT_TRUE(ops.SetLockLimit({kMiB, original.hard}));
  {
    WorkingSetAdjuster adjuster(kMiB / 2);
    LockLimit raised;
    ASSERT_TRUE(ops.GetLockLimit(raised));
    EXPECT_EQ(raised.soft, kMiB + kMiB / 2);
  }
  LockLimit after;
  ASSERT_TRUE(ops.GetLockLimit(after));
  EXPECT_EQ(after.soft, kMiB);
  ASSERT_TRUE(ops.SetLockLimit(original));
}

}  // namespace
