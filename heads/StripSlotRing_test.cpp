// The strip slots of a head: the order in which the three roles go round the data slots,
// where the collecting strip goes after a check, the free-blind-slot search, and two
// rings judged across two threads the way the connected check hands them over.
// ORVIX_CONCURRENCY_TEST: two deployers judge each other's ring inside a rendezvous round.
#include "heads/StripSlotRing.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "heads/judges/PairRendezvous.h"

namespace {

using Indices = std::tuple<int32_t, int32_t, int32_t>;  // data, consumer, position

Indices Of(const StripSlotRing& r) { return {r.DataIndex(), r.ConsumerIndex(), r.PositionIndex()}; }

// One check of a strip alone, as the single-head judge steps through the ring.
void Check(StripSlotRing& r) {
  r.PromoteJudgedConsumer();
  r.TakeDataAsConsumer();
  r.FinishConsumer();
  if (r.Position().judgeState == 2) r.ReleasePosition();
}

TEST(StripSlotRingTest, RolesStartAtTheirSlotsAndAlternateBetweenTwoAndFour) {
  StripSlotRing r;
  EXPECT_EQ(Of(r), Indices(2, 2, 4));
  const Indices expected[] = {{4, 2, 4}, {2, 4, 2}, {4, 2, 4}, {2, 4, 2}};
  for (const Indices& e : expected) {
    Check(r);
    EXPECT_EQ(Of(r), e);
    EXPECT_EQ(r.Consumer().judgeState, 2);
  }
  EXPECT_TRUE(r.IsPositionReleased());
  EXPECT_EQ(r.Position().judgeMode, 1);
  // A job's start puts the roles back and empties every slot.
  r.Slot(7).judgeState = 1;
  r.Restart();
  EXPECT_EQ(Of(r), Indices(2, 2, 4));
  for (int32_t i = 0; i < StripSlotRing::kSlots; ++i) EXPECT_EQ(r.Slot(i).judgeState, 0) << i;
}

TEST(StripSlotRingTest, AConsumerNotYetJudgedDoesNotBecomeThePositionStrip) {
  StripSlotRing r;
  r.SetIndices(3, 2, 4);
  r.Slot(2).judgeState = 1;
  r.PromoteJudgedConsumer();
  EXPECT_EQ(r.PositionIndex(), 4);
  r.Slot(2).judgeState = 2;
  r.PromoteJudgedConsumer();
  EXPECT_EQ(r.PositionIndex(), 2);
}

struct FinishCase {
  int32_t consumer, position;
  int32_t slotTwoState;
  bool slotTwoHoldsData;
  int32_t dataAfter;
};

TEST(StripSlotRingTest, AfterAJudgedConsumerTheCollectingStripMovesToAFreeDataSlot) {
  const FinishCase cases[] = {
      {7, 4, 0, false, 9},  // a blind consumer keeps the data slot (9 stands for "unchanged")
      {2, 4, 0, false, 4},  // the position strip's data slot
      {3, 2, 1, false, 2},
      {2, 0, 0, false, 3},  // position blind: slot 2 is the consumer, judged now, so in use
      {3, 0, 0, false, 2},  // position blind, slot 2 free
      {3, 0, 1, false, 3},  // slot 2 under check
      {3, 0, 0, true, 3},   // slot 2 still holds DataStrips
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "consumer " << c.consumer << " position " << c.position << " slot 2 "
                                    << c.slotTwoState << "/" << c.slotTwoHoldsData);
    StripSlotRing r;
    r.SetIndices(9, c.consumer, c.position);
    r.Slot(2).judgeState = c.slotTwoState;
    if (c.slotTwoHoldsData) r.Slot(2).AddDataStrip(DataStrip());
    r.FinishConsumer();
    EXPECT_EQ(r.Slot(c.consumer).judgeState, 2);
    EXPECT_EQ(r.DataIndex(), c.dataAfter);
    EXPECT_EQ(r.ConsumerIndex(), c.consumer);
    EXPECT_EQ(r.PositionIndex(), c.position);
  }
}

TEST(StripSlotRingTest, TheFreeBlindSlotIsTheFirstUnusedOfZeroOneAndSixToNine) {
  StripSlotRing r;
  for (int32_t i : {2, 3, 4, 5}) r.Slot(i).judgeState = 1;  // data and lead-in slots never count
  std::vector<int32_t> taken;
  for (int32_t free = r.FindFreeBlindSlot(); free >= 0; free = r.FindFreeBlindSlot()) {
    EXPECT_TRUE(StripSlotRing::IsBlindSlot(free)) << free;
    taken.push_back(free);
    r.Slot(free).judgeState = 3;
  }
  EXPECT_EQ(taken, (std::vector<int32_t>{0, 1, 6, 7, 8, 9}));
  r.Slot(7).judgeState = 0;
  EXPECT_EQ(r.FindFreeBlindSlot(), 7);
  for (int32_t i = 0; i < StripSlotRing::kSlots; ++i) EXPECT_EQ(StripSlotRing::IsBlindSlot(i), i < 2 || i > 5) << i;
}

TEST(StripSlotRingTest, TheCollectingIndexMustNameANonBlindSlotOfTheRing) {
  StripSlotRing r;
  for (int32_t i : {-1, 0, 1, 2, 3, 4, 5, 6, 9, 10}) {
    r.SetIndices(i, 2, 4);
    EXPECT_EQ(r.DataIndexIsDataSlot(), i >= 2 && i <= 5) << i;
  }
  EXPECT_THROW(r.Slot(10), std::out_of_range);
  EXPECT_THROW(r.Slot(-1), std::out_of_range);
}

// Two heads in one pass: in each round the second to arrive takes both rings' collecting
// strips as consumers and releases the judged ones; then each deployer finishes and refills
// its own ring. Every round must leave both rings where a lone check would.
TEST(StripSlotRingTest, TwoDeployersJudgeEachOthersRingOnlyInsideTheRound) {
  constexpr int kRounds = 2000;
  PairRendezvous meeting(10000);
  StripSlotRing rings[2];
  auto judgeBoth = [&] {
    for (StripSlotRing& r : rings) {
      r.PromoteJudgedConsumer();
      r.TakeDataAsConsumer();
    }
    for (StripSlotRing& r : rings)
      if (r.Position().judgeState == 2) r.ReleasePosition();
  };
  std::vector<Indices> seen[2];
  auto deployer = [&](int head) {
    StripSlotRing& own = rings[head];
    for (int k = 0; k < kRounds; ++k) {
      own.Data().xPos = 1000.0 * k + head;
      if (meeting.Arrive(judgeBoth).result != PairRendezvous::Result::Met) return;
      own.FinishConsumer();
      if (own.IsPositionReleased()) own.Position().Clear();
      seen[head].push_back(Of(own));
    }
  };
  std::thread second(deployer, 1);
  deployer(0);
  second.join();
  for (int head = 0; head < 2; ++head) {
    ASSERT_EQ(seen[head].size(), size_t{kRounds}) << head;
    for (int k = 0; k < kRounds; ++k)
      ASSERT_EQ(seen[head][k], k % 2 == 0 ? Indices(4, 2, 4) : Indices(2, 4, 2)) << head << " round " << k;
    EXPECT_DOUBLE_EQ(rings[head].Consumer().xPos, 1000.0 * (kRounds - 1) + head);
  }
}

}  // namespace
