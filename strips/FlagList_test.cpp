/*
 * Checks FlagList through its public calls, comparing the whole list content after each group of
 * changes. Flags turns the entries into short Flag values, which leave out reserved and
 * nrbTrigger, so a test that cares about those fields compares FlagListEntryStruct directly. Range
 * tests call SetZFArea several times on one list, because each call merges into what the earlier
 * ones left.
 */
#include "strips/FlagList.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/TestEnvironment.h"

namespace {

struct Flag {
  int32_t y;
  int32_t kind;
  uint16_t laser = 0;
  bool operator==(const Flag&) const = default;
};

std::vector<Flag> Flags(const FlagList& list) {
  std::vector<Flag> out;
  for (const FlagListEntryStruct& e : list.Entries()) out.push_back({e.yPos, e.zfKind, e.laserCode});
  return out;
}

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay in the same namespace as Flag.
void PrintTo(const Flag& f, std::ostream* os) { *os << "{" << f.y << "," << f.kind << "," << f.laser << "}"; }

constexpr int32_t kReset = FlagListEntryStruct::kZFreset;
constexpr int32_t kSet = FlagListEntryStruct::kZFset;

class FlagListTest : public ::testing::Test {
 protected:
  TestEnvironment env;
  FlagList list;
};

TEST_F(FlagListTest, EntriesStayOrderedAndOnePerPosition) {
  list.SetZFFlag(300, kReset);
  list.SetZFFlag(100, kSet);
  list.SetLaserTrigger(200, 0x12);
  list.SetLaserTrigger(100, 0x3);  // same Y as the focus-fix flag: one entry with both
  EXPECT_EQ(Flags(list), (std::vector<Flag>{{100, kSet, 0x3}, {200, 0, 0x12}, {300, kReset, 0}}));

  FlagListEntryStruct whole{0, 200, kSet, 0x4, 7};
  list.SetFlagData(whole);  // replaces all fields at 200
  FlagListEntryStruct got;
  list.GetEntry(200, got);
  EXPECT_EQ(got, whole);
  list.GetEntry(250, got);
  // A lookup at a free position yields a blank entry carrying the requested Y, which the
  // single-field setters build on.
  EXPECT_EQ(got, (FlagListEntryStruct{0, 250, 0, 0, 0}));
}

TEST_F(FlagListTest, CursorWalksBothWaysAndStopsAtTheEnds) {
  EXPECT_FALSE(list.First());
  EXPECT_EQ(list.GetNext(), nullptr);
  EXPECT_FALSE(list.Last());
  for (int y : {10, 20, 30}) list.SetZFFlag(y, kSet);
  ASSERT_TRUE(list.First());
  std::vector<int32_t> forward;
  while (FlagListEntryStruct* e = list.GetNext()) forward.push_back(e->yPos);
  EXPECT_EQ(forward, (std::vector<int32_t>{10, 20, 30}));
  // The forward loop left the cursor past the end, where GetPrev would return null at once, so
  // Last has to place it again.
  ASSERT_TRUE(list.Last());
  std::vector<int32_t> backward;
  while (FlagListEntryStruct* e = list.GetPrev()) backward.push_back(e->yPos);
  EXPECT_EQ(backward, (std::vector<int32_t>{30, 20, 10}));
}

TEST_F(FlagListTest, IsZFSetLooksAtTheNearestFlagBehindTheScroll) {
  list.SetZFFlag(100, kSet);
  list.SetZFFlag(200, kReset);
  list.SetLaserTrigger(150, 1);  // no focus-fix kind: not a flagged entry
  struct Case {
    int direction;
    int32_t y;
    bool set;
  };
  for (const Case& c : std::vector<Case>{{1, 50, false},   // nothing below
                                         {1, 100, false},  // the flag itself is not below
                                         {1, 150, true},
                                         {1, 250, false},  // ZFreset below
                                         {2, 250, false},  // nothing above
                                         {2, 150, false},  // ZFreset above
                                         {2, 50, true},
                                         {3, 150, false}}) {
    EXPECT_EQ(list.IsZFSet(c.direction, c.y), c.set) << c.direction << " " << c.y;
  }
}

TEST_F(FlagListTest, SetZFAreaMergesRangesForward) {
  list.SetZFArea(1, 100, 200);
  EXPECT_EQ(Flags(list), (std::vector<Flag>{{100, kSet}, {200, kReset}}));
  // The end 300 is stored because the nearest flag below it is the ZFreset at 200. No start is
  // stored at 150, since ZFset at 100 is in force there. The descending pass then keeps 300 and
  // clears 200.
  list.SetZFArea(1, 150, 300);
  EXPECT_EQ(Flags(list), (std::vector<Flag>{{100, kSet}, {200, 0}, {300, kReset}}));
  // A range that starts before the union keeps one start only.
  list.SetZFArea(1, 50, 120);
  // The end at 120 is not stored because ZFset at 100 already covers it, while the new start at 50
  // makes the one at 100 redundant. The three positions probe the early part, the stretch past the
  // cleared end at 200, and the outside.
  EXPECT_EQ(list.IsZFSet(1, 60), true);
  EXPECT_EQ(list.IsZFSet(1, 250), true);
  EXPECT_EQ(list.IsZFSet(1, 310), false);
  int starts = 0, ends = 0;
  for (const Flag& f : Flags(list)) {
    starts += f.kind == kSet;
    ends += f.kind == kReset;
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
}

TEST_F(FlagListTest, SetZFAreaWithoutEndClearsEveryLaterEnd) {
  list.SetZFArea(1, 300, 400);
  // Gives the entry at 400 a second use, so the test can tell clearing the kind from erasing the
  // entry.
  list.SetLaserTrigger(400, 2);
  list.SetZFArea(1, 100, FlagList::kNoEnd);
  // The end at 400 is cleared but the entry stays with its laser code.
  EXPECT_EQ(Flags(list), (std::vector<Flag>{{100, kSet}, {300, 0}, {400, 0, 2}}));
  EXPECT_TRUE(list.IsZFSet(1, 1000));
}

TEST_F(FlagListTest, SetZFAreaMergesRangesBackward) {
  // Scrolling down the range runs from 300 to 100: its start is the upper flag.
  list.SetZFArea(2, 300, 100);
  // Backward looks upward: 200 finds the ZFset at 300, 50 finds the ZFreset at 100, and 350 finds
  // nothing above it.
  EXPECT_TRUE(list.IsZFSet(2, 200));
  EXPECT_FALSE(list.IsZFSet(2, 50));
  EXPECT_FALSE(list.IsZFSet(2, 350));
  list.SetZFArea(2, 400, FlagList::kNoEnd);
  // Position 50 now sees a start above it only because the open range cleared the ZFreset at 100.
  EXPECT_TRUE(list.IsZFSet(2, 50));
  for (const Flag& f : Flags(list)) {
    if (f.y < 400) {
      EXPECT_NE(f.kind, kReset) << f.y;
    }
  }
}

TEST_F(FlagListTest, CopyListIntoANonEmptyListReportsEmptiesAndCopies) {
  list.SetZFFlag(10, kSet);
  list.SetLaserTrigger(20, 0x31);
  FlagList dest;
  dest.SetZFFlag(5, kReset);
  dest.SetZFFlag(6, kReset);
  list.CopyList(dest);
  EXPECT_EQ(Flags(dest), Flags(list));
  auto reports = TestEnvironment::ListEntries(2029);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Error in \"FlagList::CopyList\" newList.Count(): 2 larger than zero");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);

  FlagList empty;
  // The report count stays at the one from the first copy, which shows that this call added none.
  list.CopyList(empty);  // an empty destination is no fault
  EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), 1u);
}

}  // namespace
