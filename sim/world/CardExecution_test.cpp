// The simulated cards executing their rings in the simulated world, driven by Orvix's own
// card command objects through the device classes and the kernel-device table: position
// and time waits, software triggers, the ring's rules, instructions from the registers,
// the TR card's forms and the handshake of two cross-wired cards.
// ORVIX_CONCURRENCY_TEST: the world steps the cards under their locks while the host's
// requests come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/world/SimWorld.h"
#include "tests/support/DrivenWorld.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TriggerCardHost.h"
#include "trigger_focus/triggercard/FpgaCardCommands.h"
#include "trigger_focus/triggercard/Tr8CardCommands.h"
#include "trigger_focus/triggercard/TrCardCommands.h"

namespace {

using namespace triggercard;
using sim::trigger::OutputEdge;
using sim::world::SimWorld;
using testworld::DrivenWorld;

using testworld::AxisSpeed;
using testworld::EdgesOf;
using testworld::WorldOf;

constexpr uint32_t kIdle = testworld::kIdleOutputs;
constexpr uint32_t kFormatter = testworld::kFormatterOutput;
constexpr uint32_t kBK0 = 1u << kLineHandshake0;
constexpr uint32_t kBK1 = 1u << kLineHandshake1;

template <class Commands>
struct CardKind;
template <>
struct CardKind<Tr8CardCommands> {
  static constexpr SimWorld::Cards kCards = SimWorld::Cards::Tr8;
  static uint32_t SlotWord(int /*head*/, uint32_t slot) { return slot * 8; }
};
template <>
struct CardKind<FpgaCardCommands> {
  static constexpr SimWorld::Cards kCards = SimWorld::Cards::Fpga;
  static uint32_t SlotWord(int head, uint32_t slot) { return head * sim::trigger::FpgaCardSim::kHeadMemoryWords + slot * 8; }
};

template <class Commands>
class Tr8FormatExecutionTest : public ::testing::Test {
 protected:
  void Open(int heads) {
    world = std::make_unique<DrivenWorld>(WorldOf(CardKind<Commands>::kCards, heads));
    for (int h = 0; h < heads; ++h) {
      cards.push_back(std::make_unique<Commands>(false, false, false, 15, &world->Pacer()));
      ASSERT_EQ(cards.back()->Open(h), 0);
      testhost::ResetTr8FormatCard(*cards.back(), 2, -2, kIdle);
    }
  }
  std::vector<uint32_t> Record(int head, uint32_t slot) {
    return world->Card(head).Memory(CardKind<Commands>::SlotWord(head, slot), 8);
  }
  std::vector<OutputEdge> Edges(int head) { return world->Card(head).Edges(world->EngineOf(head)); }

  std::unique_ptr<DrivenWorld> world;
  std::vector<std::unique_ptr<Commands>> cards;
};

using CardTypes = ::testing::Types<Tr8CardCommands, FpgaCardCommands>;
TYPED_TEST_SUITE(Tr8FormatExecutionTest, CardTypes);

TYPED_TEST(Tr8FormatExecutionTest, PositionWaitsOnARampThenASoftwareTrigger) {
  this->Open(1);
  TypeParam& card = *this->cards[0];
  std::vector<Tr8Instruction> list(3);
  card.PositionGE(list[0], kIdle | kFormatter, 1000);
  card.PositionGE(list[1], kIdle, 2000);
  card.SoftTrigger(list[2], kIdle);
  ASSERT_EQ(testhost::UploadAll(card, list), 3u);

  // Y from 0 to 300 um (0 to 3000 counts) at 3000 um/s: 100 ms.
  DrivenWorld& world = *this->world;
  world.Advance(1000);
  const int64_t start = world.NowUs();
  world.DriveY(0).SetPosition(300, AxisSpeed(3000), 0);
  world.AdvanceInSteps(150'000, 1000);

  const std::vector<OutputEdge> formatter = EdgesOf(this->Edges(0), kLineFormatter);
  ASSERT_EQ(formatter.size(), 2u);
  EXPECT_TRUE(formatter[0].rising);
  EXPECT_EQ(formatter[0].position, 1000);
  EXPECT_EQ(formatter[0].slot, 2);
  EXPECT_EQ(formatter[0].us - start, 33'334) << "the first microsecond at 1000 counts";
  EXPECT_FALSE(formatter[1].rising);
  EXPECT_EQ(formatter[1].position, 2000);
  EXPECT_EQ(formatter[1].slot, 3);
  EXPECT_EQ(formatter[1].us - start, 66'667);

  const std::vector<uint32_t> first = this->Record(0, 2);
  EXPECT_EQ(first[0], 1000u);
  EXPECT_EQ(first[2] & 0xFFFF0000u, (kIdle | kFormatter) << 16) << "the I/O word after the outputs changed";
  EXPECT_EQ(first[7], 0u) << "a debug record, not an instruction";
  const std::vector<uint32_t> second = this->Record(0, 3);
  EXPECT_EQ(second[0], 2000u);
  EXPECT_EQ(second[1] - first[1], 33'333u * 34) << "ticks between the records";
  uint32_t debug = 0;
  ASSERT_EQ(card.ReadDebugPointer(debug), 0);
  EXPECT_EQ(debug, 3u);

  // The card waits at the software trigger, and takes it once given.
  EXPECT_EQ(world.Card(0).CommandPointer(world.EngineOf(0)), 4u);
  world.Advance(50'000);
  ASSERT_EQ(card.ReadDebugPointer(debug), 0);
  EXPECT_EQ(debug, 3u);
  EXPECT_FALSE(card.SetControlBit(kControlSoftTrigger));
  world.Advance(10);
  ASSERT_EQ(card.ReadDebugPointer(debug), 0);
  EXPECT_EQ(debug, 4u);
  EXPECT_FALSE(card.TestBit(TR8_CONTROL, kControlSoftTrigger)) << "consumed";
  EXPECT_TRUE(card.TestBit(TR8_DEBUGSTATUS, 0x10)) << "NoCmd: nothing more was written";
  EXPECT_EQ(world.Card(0).Starvations(world.EngineOf(0)), 1u);
}

TYPED_TEST(Tr8FormatExecutionTest, RelativeTimeCountsTicksFromTheInstructionsStart) {
  this->Open(1);
  TypeParam& card = *this->cards[0];
  std::vector<Tr8Instruction> list(3);
  card.TimeRelative(list[0], kIdle | kFormatter, 34'000);
  card.TimeRelative(list[1], kIdle, 34'000);
  card.TimeAbsolute(list[2], kIdle | kFormatter, 0);
  DrivenWorld& world = *this->world;
  world.Advance(500);  // the card runs its reset and waits for slot 2
  ASSERT_EQ(testhost::UploadAll(card, list, 0), 3u);
  world.AdvanceInSteps(5000, 7);
  const std::vector<OutputEdge> formatter = EdgesOf(this->Edges(0), kLineFormatter);
  ASSERT_EQ(formatter.size(), 3u);
  EXPECT_EQ(formatter[1].us - formatter[0].us, 1000) << "34,000 ticks at 34 MHz";
  EXPECT_EQ(formatter[2].us, formatter[1].us) << "an absolute time long past completes at once";
  EXPECT_EQ(world.Card(0).Starvations(world.EngineOf(0)), 2u) << "before the upload, and after the list";
}

TYPED_TEST(Tr8FormatExecutionTest, TheCardWaitsForItsNextSlotToBeWritten) {
  this->Open(1);
  TypeParam& card = *this->cards[0];
  DrivenWorld& world = *this->world;
  const int engine = world.EngineOf(0);
  std::vector<Tr8Instruction> list(2);
  card.TimeRelative(list[0], kIdle | kFormatter, 34);
  card.TimeRelative(list[1], kIdle, 34);
  ASSERT_EQ(testhost::UploadAll(card, list), 2u);
  world.Advance(1000);
  EXPECT_EQ(world.Card(0).CommandPointer(engine), 3u);
  EXPECT_EQ(world.Card(0).Starvations(engine), 1u) << "slot 4 was never written";
  EXPECT_TRUE(card.TestBit(TR8_DEBUGSTATUS, 0x10));

  // Slots behind the card written again do not make it go back.
  std::vector<uint32_t> words(16);
  std::memcpy(words.data(), list.data(), 64);
  ASSERT_EQ(card.WriteMemory(words, 2 * 8), 0);
  world.Advance(1000);
  EXPECT_EQ(world.Card(0).CommandPointer(engine), 3u);
  EXPECT_EQ(EdgesOf(this->Edges(0), kLineFormatter).size(), 2u);

  // Its next slot, written, runs at once.
  ASSERT_EQ(card.WriteMemory(std::span<const uint32_t>(words).first(8), 4 * 8), 0);
  world.Advance(1000);
  EXPECT_EQ(world.Card(0).CommandPointer(engine), 4u);
  EXPECT_EQ(EdgesOf(this->Edges(0), kLineFormatter).size(), 3u);
  EXPECT_EQ(world.Card(0).Starvations(engine), 2u);
}

TYPED_TEST(Tr8FormatExecutionTest, AnInstructionFromTheRegistersRunsAtOnce) {
  this->Open(1);
  TypeParam& card = *this->cards[0];
  DrivenWorld& world = *this->world;
  world.Advance(1000);
  Tr8Instruction now;
  card.TimeRelative(now, kIdle | kFormatter, 340);  // 10 us
  const int64_t written = world.NowUs();
  ASSERT_EQ(card.ExecuteNow(now), 0);
  world.AdvanceInSteps(100, 3);
  const std::vector<OutputEdge> formatter = EdgesOf(this->Edges(0), kLineFormatter);
  ASSERT_EQ(formatter.size(), 1u);
  EXPECT_EQ(formatter[0].us, written + 10);
  EXPECT_EQ(formatter[0].slot, -1);
  uint32_t debug = 0;
  ASSERT_EQ(card.ReadDebugPointer(debug), 0);
  EXPECT_EQ(debug, card.GetDevice()->GetInstructionMask()) << "no slot of the ring ran";

  // Skip abandons a waiting instruction without its outputs.
  card.SoftTrigger(now, kIdle);
  ASSERT_EQ(card.ExecuteNow(now), 0);
  EXPECT_TRUE(card.SkipAndWait());
  EXPECT_FALSE(card.SetControlBit(kControlSoftTrigger));
  world.Advance(100);
  EXPECT_TRUE(card.TestBit(TR8_CONTROL, kControlSoftTrigger)) << "nothing waits for it: it stays set";
  EXPECT_EQ(EdgesOf(this->Edges(0), kLineFormatter).size(), 1u);
}

TYPED_TEST(Tr8FormatExecutionTest, CardSyncOfTwoCrossWiredCards) {
  this->Open(2);
  DrivenWorld& world = *this->world;
  // The handshake with the other head's card: BK0 on, wait for the other's BK0 (twice),
  // BK1 ... every step from the output word before it.
  auto sync = [](TypeParam& card, std::vector<Tr8Instruction>& list) {
    uint32_t last = kIdle;
    list.emplace_back();
    card.Hold(list.back(), last |= kBK0);
    for (int i = 0; i < 2; ++i) {
      list.emplace_back();
      card.Mask(list.back(), last | kBK1, 0x10001000, 0);
    }
    last |= kBK1;
    list.emplace_back();
    card.Mask(list.back(), last &= ~kBK0, 0x20002000, 0);
    list.emplace_back();
    card.Mask(list.back(), last &= ~kBK1, 0x1000, 0);
    list.emplace_back();
    card.Mask(list.back(), last, 0x2000, 0);
  };
  std::vector<Tr8Instruction> first;
  sync(*this->cards[0], first);
  // The second card comes 5 ms later.
  std::vector<Tr8Instruction> second(1);
  this->cards[1]->TimeRelative(second[0], kIdle, 5 * 34'000);
  sync(*this->cards[1], second);
  ASSERT_EQ(testhost::UploadAll(*this->cards[0], first), 6u);
  ASSERT_EQ(testhost::UploadAll(*this->cards[1], second), 7u);
  world.AdvanceInSteps(20'000, 250);

  const std::vector<OutputEdge> a0 = EdgesOf(this->Edges(0), kLineHandshake0);
  const std::vector<OutputEdge> a1 = EdgesOf(this->Edges(0), kLineHandshake1);
  const std::vector<OutputEdge> b0 = EdgesOf(this->Edges(1), kLineHandshake0);
  const std::vector<OutputEdge> b1 = EdgesOf(this->Edges(1), kLineHandshake1);
  for (const auto* edges : {&a0, &a1, &b0, &b1}) {
    ASSERT_EQ(edges->size(), 2u) << "each line up and down once";
    EXPECT_TRUE((*edges)[0].rising);
  }
  EXPECT_GE(b0[0].us - a0[0].us, 5000) << "the second card started later";
  EXPECT_GE(a1[0].us, b0[0].us) << "the first card passed its first mask only after the other set BK0";
  EXPECT_GE(b1[0].us, a0[0].us);
  EXPECT_GE(a0[1].us, b1[0].us) << "BK0 goes once the other's BK1 came";
  uint32_t debug = 0;
  ASSERT_EQ(this->cards[0]->ReadDebugPointer(debug), 0);
  EXPECT_EQ(debug, 7u) << "all six done";
  ASSERT_EQ(this->cards[1]->ReadDebugPointer(debug), 0);
  EXPECT_EQ(debug, 8u);
}

TEST(Tr8ExecutionTest, MasksAndOrSoftEnableAndAPositionFromAbove) {
  DrivenWorld world(WorldOf(SimWorld::Cards::Tr8, 1));
  Tr8CardCommands card(false, false, false, 15, &world.Pacer());
  ASSERT_EQ(card.Open(0), 0);
  testhost::ResetTr8FormatCard(card, 2, -2, kIdle);
  // Y stands at 100 um (1000 counts) before the list comes.
  world.DriveY(0).SetPosition(100, AxisSpeed(10'000), 0);
  world.AdvanceInSteps(20'000, 1000);
  ASSERT_TRUE(world.DriveY(0).IsPosReady());

  constexpr uint16_t kInPosition = 0x6;  // X and own Y, as the world holds them
  constexpr uint32_t kLine8High = 0x01000100, kLine9High = 0x02000200, kLine8Low = 0x100, kLine9Low = 0x200;
  std::vector<Tr8Instruction> list(5);
  card.Mask(list[0], kIdle | kFormatter, kLine8High, kLine9High);
  list[0].trigger |= kCmdMasksAnd;
  card.Mask(list[1], kIdle, kLine8Low, kLine9Low);  // either
  card.Mask(list[2], kIdle | kFormatter, 0, 0x04000400);  // mask B alone: line 10 high
  card.SoftEnable(list[3], kIdle);
  card.PositionLE(list[4], kIdle | kFormatter, 500);
  ASSERT_EQ(testhost::UploadAll(card, list), 5u);
  auto formatterEdges = [&] { return EdgesOf(world.Card(0).Edges(0), kLineFormatter).size(); };
  auto inputs = [&](uint16_t lines) {
    world.PciCard(0).SetInputs(kInPosition | lines);
    world.Advance(100);
  };

  inputs(0x100);
  EXPECT_EQ(formatterEdges(), 0u) << "AND: line 9 is still low";
  inputs(0x300);
  EXPECT_EQ(formatterEdges(), 1u) << "AND held; the next (OR of both low) holds for neither";
  inputs(0x100);
  EXPECT_EQ(formatterEdges(), 2u) << "line 9 low is enough";
  inputs(0x400);
  EXPECT_EQ(formatterEdges(), 3u);
  world.Advance(1000);
  EXPECT_EQ(formatterEdges(), 3u) << "SoftEN waits for SoftEnable";
  card.SetControlBit(kControlSoftEnable);
  world.Advance(100);
  EXPECT_EQ(formatterEdges(), 4u);
  EXPECT_TRUE(card.TestBit(TR8_CONTROL, kControlSoftEnable)) << "SoftEnable is not consumed";

  world.DriveY(0).SetPosition(0, AxisSpeed(10'000), 0);
  world.AdvanceInSteps(20'000, 1000);
  const std::vector<OutputEdge> formatter = EdgesOf(world.Card(0).Edges(0), kLineFormatter);
  ASSERT_EQ(formatter.size(), 5u);
  EXPECT_EQ(formatter[4].position, 500) << "LE on the way down";
  EXPECT_EQ(formatter[4].slot, 6);
}

TEST(TrExecutionTest, TwoWordFormsAndTaggedDebugRecords) {
  DrivenWorld world(WorldOf(SimWorld::Cards::Tr, 1));
  TrCardCommands card(false, false, false, &world.Pacer());
  ASSERT_EQ(card.Open(0), 0);
  // Twice, as the trigger command layer does: the second reset holds the outputs the
  // first one set.
  EXPECT_EQ(testhost::ResetTrCard(card, world.Pacer()), 0);
  EXPECT_EQ(testhost::ResetTrCard(card, world.Pacer()), 0);
  EXPECT_TRUE(card.TestBit(TR_CONTROL, kTrControlResetDone));
  world.Card(0).ClearEdges(0);
  std::vector<TrInstruction> list(4);
  card.PositionGE(list[0], 0x8E, 500);
  card.PositionGE(list[1], 0x8F, 1000);
  card.Mask(list[2], 0x8E, 0x40004);  // own Y in position
  card.SoftTrigger(list[3], 0x8F);
  ASSERT_EQ(testhost::UploadAll(card, list), 4u);
  world.Advance(1000);
  world.DriveY(0).SetPosition(300, AxisSpeed(3000), 0);
  world.AdvanceInSteps(120'000, 500);

  const std::vector<OutputEdge> formatter = EdgesOf(world.Card(0).Edges(0), kLineFormatter);
  ASSERT_EQ(formatter.size(), 3u);
  EXPECT_EQ(formatter[0].position, 500);
  EXPECT_FALSE(formatter[0].rising);
  EXPECT_EQ(formatter[1].position, 1000);
  EXPECT_EQ(formatter[2].position, 3000) << "the mask waited for the arrival";

  const std::vector<uint32_t> records = world.Card(0).Memory(2 * 2, 6);
  EXPECT_EQ(records[0], 500u) << "PosY tag 0";
  EXPECT_EQ(records[1] >> 30, 2u) << "then Time";
  EXPECT_EQ(records[2], 1000u);
  EXPECT_EQ(records[4], 3000u);
  EXPECT_EQ(records[5] >> 30, 3u) << "a mask records the I/O word";
  EXPECT_EQ(records[5] & 0xFFFF, 0x4u | 0x2u) << "X and own Y in position";
  uint32_t debug = 0;
  ASSERT_EQ(card.ReadDebugPointer(debug), 0);
  EXPECT_EQ(debug, 4u);
  EXPECT_FALSE(card.SetControlBit(kTrControlSoftTrigger));
  world.Advance(10);
  ASSERT_EQ(card.ReadDebugPointer(debug), 0);
  EXPECT_EQ(debug, 5u);
  EXPECT_FALSE(card.TestBit(TR_CONTROL, kTrControlSoftTrigger));
}

TEST(TrExecutionTest, TheCurrentPairRunsAtOnce) {
  DrivenWorld world(WorldOf(SimWorld::Cards::Tr, 1));
  TrCardCommands card(false, false, false, &world.Pacer());
  ASSERT_EQ(card.Open(0), 0);
  testhost::ResetTrCard(card, world.Pacer());
  testhost::ResetTrCard(card, world.Pacer());
  world.Advance(1000);
  world.Card(0).ClearEdges(0);
  TrInstruction now;
  card.TimeRelative(now, 0x8E, 34'000 * 2, TrCardCommands::kResetFields);
  const int64_t written = world.NowUs();
  ASSERT_EQ(card.ExecuteNow(now, /*asCurrent=*/true), 0);
  world.AdvanceInSteps(3000, 100);
  const std::vector<OutputEdge> formatter = EdgesOf(world.Card(0).Edges(0), kLineFormatter);
  ASSERT_EQ(formatter.size(), 1u);
  EXPECT_FALSE(formatter.back().rising);
  EXPECT_EQ(formatter.back().us, written + 2000);
  EXPECT_EQ(formatter.back().slot, -1);
}

}  // namespace
