// ORVIX_CONCURRENCY_TEST: records are added on one thread and taken on another.
#include "pellucidcom/CMsgList.h"

#include <chrono>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Puts n in the first value of a version 2 record for channel 0, so Value(1) tells which record
// came back.
MSGDATA Numbered(int32_t n) { return MSGDATA::Long(2, 0, 0, pellucid::kTypeLaserMin, n); }

TEST(CMsgList, GivesRecordsBackInTheOrderAdded) {
  CMsgList list;
  MSGDATA record;
  EXPECT_FALSE(list.Get(record));
  for (int32_t n = 1; n <= 12; ++n) ASSERT_TRUE(list.Add(Numbered(n)));
  EXPECT_EQ(list.Count(), 12u);
  for (int32_t n = 1; n <= 12; ++n) {
    ASSERT_TRUE(list.Get(record));
    EXPECT_EQ(record.Value(1), n);
  }
  EXPECT_FALSE(list.Get(record));
}

TEST(CMsgList, ClearDropsOnlyABacklogUnlessForced) {
  struct Case {
    size_t queued;
    bool force;
    size_t left;
  };
  // The first two cases lie on either side of kBacklogLimit: 5 records stay, 6 go. The third shows
  // that force ignores the limit.
  for (const Case& c : {Case{5, false, 5}, Case{6, false, 0}, Case{1, true, 0}, Case{0, false, 0}}) {
    CMsgList list;
    for (size_t i = 0; i < c.queued; ++i) list.Add(Numbered(static_cast<int32_t>(i)));
    list.Clear(c.force);
    EXPECT_EQ(list.Count(), c.left) << c.queued << " records, force " << c.force;
  }
}

TEST(CMsgList, ABoundedListRefusesBeyondItsBoundAndKeepsWhatItHolds) {
  CMsgList list(3);
  for (int32_t n = 1; n <= 3; ++n) EXPECT_TRUE(list.Add(Numbered(n)));
  EXPECT_FALSE(list.Add(Numbered(4)));
  MSGDATA record;
  ASSERT_TRUE(list.Get(record));
  EXPECT_EQ(record.Value(1), 1);
  // The Get above freed one place, so the list takes a record again and is back at its bound of 3.
  EXPECT_TRUE(list.Add(Numbered(5)));
  EXPECT_EQ(list.Count(), 3u);
}

TEST(CMsgList, WaitReturnsOnAnAddFromAnotherThreadAndTimesOutWithout) {
  CMsgList list;
  // Nothing has been added yet, so the event is unset and the wait runs its full 20 ms.
  EXPECT_FALSE(list.Wait(20));
  std::vector<int32_t> taken;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a lost record into a failed size check below instead of a test that
    // hangs.
    while (taken.size() < 200 && std::chrono::steady_clock::now() < deadline) {
      MSGDATA record;
      // Get comes first because one signal can stand for many Adds; waiting before each Get would
      // stall with records still queued.
      if (list.Get(record))
        taken.push_back(record.Value(1));
      else
        list.Wait(1000);
    }
  });
  for (int32_t n = 0; n < 200; ++n) list.Add(Numbered(n));
  reader.join();
  ASSERT_EQ(taken.size(), 200u);
  for (int32_t n = 0; n < 200; ++n) EXPECT_EQ(taken[static_cast<size_t>(n)], n);
}

}  // namespace
