// The three card command objects against the simulated cards in this process, through
// the real device classes and the kernel-device table: return codes, CONTROL bits,
// pointers, builds in both formats, the position offset, the upload into the ring and
// the activity log. Time is a manual clock that the stepping pacer moves.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/KernelDevice.h"
#include "platform/LastError.h"
#include "sim/trigger/FpgaCardSim.h"
#include "sim/trigger/TriggerCardSim.h"
#include "tests/support/ForwardingKernelDevice.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TriggerCardHost.h"
#include "trigger_focus/triggercard/CardAccess.h"
#include "trigger_focus/triggercard/FpgaCardCommands.h"
#include "trigger_focus/triggercard/Tr8CardCommands.h"
#include "trigger_focus/triggercard/TrCardCommands.h"
#include "trigger_focus/triggercard/TriggerCardLog.h"

namespace {

using namespace triggercard;
using sim::trigger::FpgaCardSim;
using sim::trigger::Request;
using sim::trigger::TriggerCardSim;
using Kind = TriggerCardSim::Kind;

// Each mask is both the ring's last slot number and the wrap mask for indexes: 0x1FFFF gives slots
// 0 to 131071, and 131072 & 0x1FFFF is 0 again.
constexpr uint32_t kTr8Mask = 0x1FFFF;
constexpr uint32_t kTrMask = 0x7FFFF;
constexpr uint32_t kReadRegisterCode = 0x222040;
// 2026-01-07 13:05:09 UTC.
constexpr int64_t kWallMs = 1'767'225'600'000 + 6 * 86'400'000LL + 13 * 3'600'000LL + 5 * 60'000 + 9'000;

// A device in front of a simulated card that answers chosen register reads from a
// script and passes everything else on: readings a standing card cannot give.
class ScriptedRegisters {
 public:
  // Opens under name in front of the card registered as cardName. The factory captures this, so
  // the object has to stay where it was built for as long as a device made by it is in use.
  ScriptedRegisters(const std::string& name, const std::string& cardName)
      : front_(name, cardName, [this](std::unique_ptr<platform::KernelDevice> inner) {
          return std::make_unique<Device>(std::move(inner), *this);
        }) {}
  // Appends to the address's queue, so a second call for the same address continues the first
  // script instead of replacing it.
  void Script(uint32_t address, std::vector<uint32_t> values) {
    for (uint32_t v : values) script_[address].push_back(v);
  }
  // Readings not yet consumed; an address that was never scripted counts as 0. A test uses this to
  // prove that the code under test really took its scripted values.
  size_t Left(uint32_t address) const {
    auto it = script_.find(address);
    return it == script_.end() ? 0 : it->second.size();
  }

 private:
  class Device final : public ForwardingKernelDevice {
   public:
    Device(std::unique_ptr<platform::KernelDevice> inner, ScriptedRegisters& owner)
        : ForwardingKernelDevice(std::move(inner)), owner_(owner) {}

   protected:
    // A register read whose address still has scripted values takes the front one and returns 0
    // with four bytes, without the card seeing the request. Once the queue is empty, reads of that
    // address reach the simulated card again.
    uint32_t DoIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                         uint32_t& returned) override {
      // Both buffers are checked before the four-byte copies below; a shorter request is left for
      // the wrapped device to answer.
      if (code == kReadRegisterCode && in.size() >= 4 && out.size() >= 4) {
        uint32_t address = 0;
        std::memcpy(&address, in.data(), 4);
        auto it = owner_.script_.find(address);
        // A used-up queue stays in the map as an empty entry, so finding the address is not enough
        // to take a value.
        if (it != owner_.script_.end() && !it->second.empty()) {
          const uint32_t value = it->second.front();
          it->second.pop_front();
          std::memcpy(out.data(), &value, 4);
          returned = 4;
          return 0;
        }
      }
      return ForwardingKernelDevice::DoIoControl(code, in, out, returned);
    }

   private:
    ScriptedRegisters& owner_;
  };

  // Declared before front_, so it is constructed first and destroyed last: devices made by the
  // front refer back to this map.
  std::map<uint32_t, std::deque<uint32_t>> script_;
  KernelDeviceFront front_;
};

class CardCommandsTest : public ::testing::Test {
 protected:
  // The card gets the environment's manual clock, the same one the pacer steps, so waits in the
  // command objects and time in the card advance together.
  TriggerCardSim::Config Pci(Kind kind, const std::string& name = TriggerCardSim::kFirstName) {
    TriggerCardSim::Config c;
    c.kind = kind;
    c.deviceName = name;
    c.clock = &env.Clock();
    return c;
  }
  FpgaCardSim::Config Fpga() {
    FpgaCardSim::Config c;
    c.clock = &env.Clock();
    return c;
  }
  // Room in the ring for uploads from slot 2 on: the write index 2 and the card's debug
  // pointer at the end of the ring, as a reset leaves them.
  template <class Commands>
  void MakeRoom(Commands& card) {
    uint32_t old = 0;
    card.SetWriteIndex(2);
    // The pointer is masked to the ring's last slot, which leaves mask - 2 - 16 free slots. ASSERT
    // inside a helper returns from the helper alone, so the calling test carries on after a
    // failure here.
    ASSERT_EQ(card.ExchangeDebugPointer(0xFFFFFFFFu, old), 0);
  }
  // The eight words in the order in which the card's memory holds them, so that a slot can be
  // compared directly with what Memory() returns.
  std::vector<uint32_t> SlotWords(const Tr8Instruction& s) {
    return {s.maskA, s.maskB, s.sollPos, s.time, s.output, s.trigger, s.unused, s.roger};
  }

  TestEnvironment env;
  // Initialised from env's clock, so it must stay declared after env.
  platform::SteppingDrivePacer pacer{env.Clock()};
};

TEST(FreeRingSlotsTest, TheMarginTheRingEndAndNothingBeyond) {
  struct Case {
    uint32_t writeIndex, debugPointer, mask, free;
  };
  // With the debug pointer d ahead of the write index w, the room is d - w - 16, or 0 if that is
  // not positive: 27 - 10 - 16 = 1. With d behind w, the room runs to the last slot: from mask -
  // 15 to mask are 16 slots. Equal pointers mean no room.
  const Case cases[] = {
      {10, 20, kTr8Mask, 0},                    // 10 + 16 is not below 20
      {10, 27, kTr8Mask, 1},                    // one slot past the margin
      {100, 5000, kTr8Mask, 4884},              // d - w - 16
      {kTr8Mask - 15, 5, kTr8Mask, 16},         // the card behind: up to the ring's end
      {7, 7, kTr8Mask, 0},                      // the card at the write index
      {2, kTr8Mask, kTr8Mask, kTr8Mask - 18},   // after a reset
      {0x30000, 5, kTr8Mask, 0},                // a write index outside a shrunken ring
  };
  for (const Case& c : cases)
    EXPECT_EQ(FreeRingSlots(c.writeIndex, c.debugPointer, c.mask), c.free) << c.writeIndex << " " << c.debugPointer;
  // mask - 15 + 16 is mask + 1, which wraps to slot 0. An upload that fills the ring exactly to
  // its end therefore continues at the start.
  EXPECT_EQ(AdvanceWriteIndex(kTr8Mask - 15, 16, kTr8Mask), 0u);
  EXPECT_EQ(AdvanceWriteIndex(10, 16, kTr8Mask), 26u);
}

TEST(RoundedAverageTest, HalvesAwayFromZero) {
  struct Case {
    int64_t sum, count, average;
  };
  // -25 / 10 is -2.5 and must give -3, where plain integer division would give -2. The pairs with
  // opposite signs check that rounding is symmetric about zero, and -5 / 10 checks that a half
  // does not vanish into 0.
  const Case cases[] = {{-25, 10, -3}, {25, 10, 3}, {-24, 10, -2}, {24, 10, 2}, {-26, 10, -3},
                        {26, 10, 3},   {0, 10, 0},  {-5, 10, -1},  {4, 10, 0},  {30, 10, 3}};
  for (const Case& c : cases) EXPECT_EQ(RoundedAverage(c.sum, c.count), c.average) << c.sum;
}

// One upload: where the host and the card stand in the ring, how many slots are offered, how many
// the call should report as taken and where the write index should end.
struct UploadCase {
  const char* what;
  uint32_t writeIndex;
  uint32_t debugPointer;
  int32_t count;
  int32_t uploaded;
  uint32_t writeIndexAfter;
};

TEST_F(CardCommandsTest, Tr8UploadTakesWhatTheRingHasRoomForInOneWrite) {
  TriggerCardSim card(Pci(Kind::TR8));
  Tr8CardCommands commands(false, false, false, 15, &pacer);
  ASSERT_EQ(commands.Open(0), 0);
  EXPECT_EQ(commands.GetDevice()->GetInstructionMask(), kTr8Mask);
  // In the third row the room is 5000 - 100 - 16 = 4884, yet 128 slots are taken: that is this
  // card's limit for one call. The second row is limited by the ring's end instead, and the fourth
  // by the list itself.
  const UploadCase cases[] = {
      {"the card ten slots ahead", 10, 20, 5, 0, 10},
      {"16 slots before the ring's end", kTr8Mask - 15, 5, 40, 16, 0},
      {"500 slots with room", 100, 5000, 500, 128, 228},
      {"fewer than the room", 100, 5000, 3, 3, 103},
  };
  std::vector<Tr8Instruction> list(600);
  // Different positions make each slot distinguishable, so the comparisons of the first and last
  // slot below would notice a list copied from the wrong place.
  for (size_t i = 0; i < list.size(); ++i) commands.PositionGE(list[i], 1, static_cast<int32_t>(1000 + i));
  for (const UploadCase& c : cases) {
    commands.SetWriteIndex(c.writeIndex);
    ASSERT_EQ(commands.WriteRegister(TR8_DEBUGMEMORY_POINTER, c.debugPointer), 0);
    // Memory and request record are cleared after the pointers are set, so that neither data left
    // from the previous row nor the setup's own register writes can satisfy the checks.
    card.FillMemory(0);
    card.ClearRequests();
    EXPECT_EQ(commands.Upload(list.data(), c.count, true), c.uploaded) << c.what;
    EXPECT_EQ(commands.GetDevice()->GetWriteIndex(), c.writeIndexAfter) << c.what;
    const auto writes = card.Requests(Request::MemoryWrite);
    ASSERT_EQ(writes.size(), c.uploaded > 0 ? 1u : 0u) << c.what;
    // Without an upload there is no writes[0] to look at.
    if (c.uploaded == 0) continue;
    // A slot is eight words or 32 bytes. The request carries a byte address while Memory() takes a
    // word index: slot 100 is byte 3200 and word 800.
    EXPECT_EQ(writes[0].address, uint64_t{c.writeIndex} * 32) << c.what;
    EXPECT_EQ(writes[0].bytes, static_cast<uint32_t>(c.uploaded) * 32) << c.what;
    EXPECT_EQ(card.Memory(c.writeIndex * 8, 8), SlotWords(list[0])) << c.what;
    EXPECT_EQ(card.Memory((c.writeIndex + c.uploaded - 1) * 8, 8), SlotWords(list[c.uploaded - 1])) << c.what;
  }
  // The row without room leaves no error code behind: taking nothing because the ring is full is a
  // normal result.
  EXPECT_EQ(commands.GetLastError(), 0);
}

// The limit for one call depends on the card: 768 slots on the FPGA card, 128 on the TR card.
// Opening the FPGA card as head 1 also shows that its uploads land in the second head's part of
// the memory.
TEST_F(CardCommandsTest, FpgaAndTrChunksAndTheFpgaRingStaysTheHeads) {
  FpgaCardSim fpga(Fpga());
  FpgaCardCommands fpgaCommands(false, false, false, 15, &pacer);
  ASSERT_EQ(fpgaCommands.Open(1), 0);
  EXPECT_EQ(fpgaCommands.GetDevice()->GetInstructionMask(), FpgaCardCommands::kHeadRingMask)
      << "the card reports both heads' memory";
  MakeRoom(fpgaCommands);
  std::vector<Tr8Instruction> list(1000);
  for (Tr8Instruction& s : list) fpgaCommands.SoftTrigger(s, 1);
  EXPECT_EQ(fpgaCommands.Upload(list.data(), 1000, false), 768);
  // The second list is below the limit and goes in whole, directly behind the first: the write
  // index ends at 2 + 768 + 500 = 1270.
  EXPECT_EQ(fpgaCommands.Upload(list.data(), 500, false), 500);
  EXPECT_EQ(fpgaCommands.GetDevice()->GetWriteIndex(), 2u + 768 + 500);
  // Slot 2 of head 1 lies two slots of eight words behind the start of that head's memory.
  EXPECT_EQ(fpga.Memory(FpgaCardSim::kHeadMemoryWords + 2 * 8, 8), SlotWords(list[0])) << "the second head's memory";

  TriggerCardSim trFirst(Pci(Kind::TR));
  TrCardCommands trCommands(false, false, false, &pacer);
  ASSERT_EQ(trCommands.Open(0), 0);
  EXPECT_EQ(trCommands.GetDevice()->GetInstructionMask(), kTrMask);
  MakeRoom(trCommands);
  std::vector<TrInstruction> trList(500);
  for (TrInstruction& s : trList) trCommands.SoftTrigger(s, 1);
  EXPECT_EQ(trCommands.Upload(trList.data(), 500, false), 128);
  // A TR slot has two words, so slot 2 starts at word 4. The first word is the parameter, which is
  // 0 for a software trigger.
  EXPECT_EQ(trFirst.Memory(2 * 2, 2), (std::vector<uint32_t>{0, trList[0].outCtrl}));
}

// In simulation the caller is told that the whole list was taken, beyond the 128-slot limit of a
// real PCI card, so that a caller uploading in a loop makes progress. The write index stays where
// it was put.
TEST_F(CardCommandsTest, SimulationCountsEverythingAndWritesNothing) {
  Tr8CardCommands pci(true, true, true, 15, &pacer);
  ASSERT_EQ(pci.Open(0), 0) << "a simulated PCI card needs no device";
  std::vector<Tr8Instruction> list(500);
  for (Tr8Instruction& s : list) pci.SoftTrigger(s, 1);
  pci.SetWriteIndex(7);
  EXPECT_EQ(pci.Upload(list.data(), 500, false), 500);
  EXPECT_EQ(pci.GetDevice()->GetWriteIndex(), 7u);
  EXPECT_FALSE(std::filesystem::exists("logs")) << "no activity log in simulation";

  // Here a simulated device stands behind the command object, so its request record can prove that
  // an upload in simulation does not touch the card. The record is cleared after Open because
  // opening may itself talk to the card.
  FpgaCardSim fpga(Fpga());
  FpgaCardCommands fpgaCommands(true, false, false, 15, &pacer);
  ASSERT_EQ(fpgaCommands.Open(0), 0);
  fpga.ClearRequests();
  EXPECT_EQ(fpgaCommands.Upload(list.data(), 500, false), 500);
  EXPECT_TRUE(fpga.Requests().empty()) << "no register read, no memory write";
  // A missing list and a count of 0 are answered with 0 before the simulation's rule of reporting
  // the full count applies.
  EXPECT_EQ(pci.Upload(nullptr, 5, false), 0);
  EXPECT_EQ(pci.Upload(list.data(), 0, false), 0);
}

// Upload returns 0 both for a failure and for a full ring, so a caller has to look at GetLastError
// to tell them apart. The codes depend on the card and the request: 13004 and 13003 for a PCI
// write and read, 12003 for an FPGA write.
TEST_F(CardCommandsTest, AFailedWriteUploadsNothingAndLeavesItsCode) {
  TriggerCardSim card(Pci(Kind::TR8));
  Tr8CardCommands pci(false, false, false, 15, &pacer);
  ASSERT_EQ(pci.Open(0), 0);
  FpgaCardSim fpga(Fpga());
  FpgaCardCommands fpgaCommands(false, false, false, 15, &pacer);
  ASSERT_EQ(fpgaCommands.Open(0), 0);
  MakeRoom(pci);
  MakeRoom(fpgaCommands);
  std::vector<Tr8Instruction> list(10);
  for (Tr8Instruction& s : list) pci.SoftTrigger(s, 1);

  card.InjectFailure(Request::MemoryWrite, 1);
  EXPECT_EQ(pci.Upload(list.data(), 10, false), 0);
  // The write index moves on after a successful write and not before, so a retry puts the same
  // slots in the same place and leaves no gap in the ring.
  EXPECT_EQ(pci.GetDevice()->GetWriteIndex(), 2u);
  EXPECT_EQ(pci.GetLastError(), 13004);
  EXPECT_EQ(pci.Upload(list.data(), 10, false), 10) << "the next call goes through";

  fpga.InjectFailure(Request::MemoryWrite, 1);
  EXPECT_EQ(fpgaCommands.Upload(list.data(), 10, false), 0);
  EXPECT_EQ(fpgaCommands.GetDevice()->GetWriteIndex(), 2u);
  EXPECT_EQ(fpgaCommands.GetLastError(), 12003);

  // A full card also uploads nothing, but is no failure: the two can be told apart.
  Tr8CardCommands full(false, false, false, 15, &pacer);
  // The first PCI card is still present, so this one needs the second device name and head index 1
  // to be found by Open(1).
  TriggerCardSim::Config second = Pci(Kind::TR8, TriggerCardSim::kSecondName);
  second.indexHead = 1;
  TriggerCardSim card2(second);
  ASSERT_EQ(full.Open(1), 0);
  // 10 + 16 is not below 20, so there is no room although the card stands ten slots ahead.
  full.SetWriteIndex(10);
  ASSERT_EQ(full.WriteRegister(TR8_DEBUGMEMORY_POINTER, 20), 0);
  EXPECT_EQ(full.Upload(list.data(), 10, false), 0);
  EXPECT_EQ(full.GetLastError(), 0);

  // Upload reads the debug pointer to work out the room. When that read fails it must not write,
  // since it cannot know which slots the card still needs.
  card.InjectFailure(Request::RegisterRead, 1);
  EXPECT_EQ(pci.Upload(list.data(), 10, false), 0) << "the debug pointer cannot be read";
  EXPECT_EQ(pci.GetLastError(), 13003);
}

// Builds an expected slot. The fields unused and roger keep the defaults of the structure, which
// is what a build has to restore in a slot that was used before.
Tr8Instruction Slot(uint32_t maskA, uint32_t maskB, uint32_t sollPos, uint32_t time, uint32_t output,
                    uint32_t trigger) {
  Tr8Instruction s;
  s.maskA = maskA;
  s.maskB = maskB;
  s.sollPos = sollPos;
  s.time = time;
  s.output = output;
  s.trigger = trigger;
  return s;
}

// Compares the whole 32 bytes, including unused and roger, so a field that a build forgets to
// overwrite shows up.
bool Same(const Tr8Instruction& a, const Tr8Instruction& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The builds of both TR8-format cards, with a position offset of 500 counts.
template <class Commands>
void CheckTr8Builds(Commands& card) {
  using Build = std::function<void(Commands&, Tr8Instruction&)>;
  struct Case {
    const char* what;
    Build build;
    Tr8Instruction expected;
    uint32_t lastOutput;
  };
  // The calibrated offset is added to positions: 1000 becomes 1500 and -200 becomes 300. A
  // relative time of 0 is raised to 1, and a hold is a relative time of 256. A mask's trigger is
  // 64 for A and 128 for B, and both together give 192. HoldLastOutput repeats the output of the
  // Hold row before it, so those two rows must keep their order.
  const Case cases[] = {
      {"PositionGE", [](Commands& c, Tr8Instruction& s) { c.PositionGE(s, 0x3, 1000); }, Slot(0, 0, 1500, 0, 0x3, 3), 0x3},
      {"PositionLE", [](Commands& c, Tr8Instruction& s) { c.PositionLE(s, 0x10003, -200); },
       Slot(0, 0, 300, 0, 0x10003, 1), 0x10003},
      {"TimeRelative 0", [](Commands& c, Tr8Instruction& s) { c.TimeRelative(s, 0x4, 0); }, Slot(0, 0, 0, 1, 0x4, 12), 0x4},
      {"TimeRelative", [](Commands& c, Tr8Instruction& s) { c.TimeRelative(s, 0x4, 34000); },
       Slot(0, 0, 0, 34000, 0x4, 12), 0x4},
      {"TimeAbsolute", [](Commands& c, Tr8Instruction& s) { c.TimeAbsolute(s, 0, 123456); }, Slot(0, 0, 0, 123456, 0, 4), 0},
      {"Mask A", [](Commands& c, Tr8Instruction& s) { c.Mask(s, 0x10, 0x60006, 0); }, Slot(0x60006, 0, 0, 0, 0x10, 64), 0x10},
      {"Mask B", [](Commands& c, Tr8Instruction& s) { c.Mask(s, 0, 0, 0x2000); }, Slot(0, 0x2000, 0, 0, 0, 128), 0},
      {"Mask A and B", [](Commands& c, Tr8Instruction& s) { c.Mask(s, 0x1000, 0x6, 0x10001000); },
       Slot(0x6, 0x10001000, 0, 0, 0x1000, 192), 0x1000},
      {"SoftTrigger", [](Commands& c, Tr8Instruction& s) { c.SoftTrigger(s, 0x8F); }, Slot(0, 0, 0, 0, 0x8F, 32), 0x8F},
      {"SoftEnable", [](Commands& c, Tr8Instruction& s) { c.SoftEnable(s, 0x1); }, Slot(0, 0, 0, 0, 0x1, 16), 0x1},
      {"Hold", [](Commands& c, Tr8Instruction& s) { c.Hold(s, 0x80); }, Slot(0, 0, 0, 256, 0x80, 12), 0x80},
      {"HoldLastOutput", [](Commands& c, Tr8Instruction& s) { c.HoldLastOutput(s); }, Slot(0, 0, 0, 256, 0x80, 12), 0x80},
  };
  for (const Case& c : cases) {
    Tr8Instruction slot = Slot(~0u, ~0u, ~0u, ~0u, ~0u, ~0u);  // a list slot used before
    slot.unused = ~0u;
    slot.roger = ~0u;
    c.build(card, slot);
    EXPECT_TRUE(Same(slot, c.expected)) << c.what << ": sollPos " << slot.sollPos << " time " << slot.time
                                        << " trigger " << slot.trigger << " roger " << slot.roger;
    // Each build also records its output, which HoldLastOutput later repeats.
    EXPECT_EQ(card.GetLastOutput(), c.lastOutput) << c.what;
  }
  // The first argument holds the values and the second selects the bits to change. Clearing bit
  // 0x80 leaves 0; offering 0xFFFF under the selection 0x1001 sets just those two bits.
  card.SetLastOutputBits(0, 0x80);
  EXPECT_EQ(card.GetLastOutput(), 0u);
  card.SetLastOutputBits(0xFFFF, 0x1001);
  EXPECT_EQ(card.GetLastOutput(), 0x1001u);
}

TEST_F(CardCommandsTest, BuildsInTheTr8FormatOnBothCards) {
  TriggerCardSim card(Pci(Kind::TR8));
  card.SetPosition(500);
  Tr8CardCommands pci(false, false, false, 15, &pacer);
  ASSERT_EQ(pci.Open(0), 0);
  // With the card standing at 500 and a first argument of 0, the average of ten equal readings is
  // the offset itself, which gives the 500 that CheckTr8Builds relies on.
  ASSERT_EQ(pci.CalibrateOffset(0, 10), 0);
  EXPECT_EQ(pci.GetPositionOffset(), 500);
  CheckTr8Builds(pci);

  FpgaCardSim fpga(Fpga());
  fpga.SetPosition(0, 500);
  FpgaCardCommands fpgaCommands(false, false, false, 15, &pacer);
  ASSERT_EQ(fpgaCommands.Open(0), 0);
  ASSERT_EQ(fpgaCommands.CalibrateOffset(0, 10), 0);
  CheckTr8Builds(fpgaCommands);
}

TEST_F(CardCommandsTest, BuildsInTheTrFormat) {
  TriggerCardSim card(Pci(Kind::TR));
  card.SetPosition(500);
  TrCardCommands tr(false, false, false, &pacer);
  ASSERT_EQ(tr.Open(0), 0);
  ASSERT_EQ(tr.CalibrateOffset(0, 10), 0);
  using Build = std::function<void(TrCardCommands&, TrInstruction&)>;
  struct Case {
    const char* what;
    Build build;
    uint32_t parameter;
    uint32_t outCtrl;
    uint32_t lastOutput;
  };
  const TrCardCommands::Fields reset = TrCardCommands::kResetFields;
  // The output fills bits 0 to 15, the command starts at bit 16 and further fields lie above it.
  // Output bits beyond 16 are cut off, so 0x18001 becomes 0x8001, unlike in the TR8 format. The
  // software trigger with reset fields is 0x8F + 0x70000 + 0x200000 = 0x27008F. A hold is a
  // relative time of 1 here, not 256.
  const Case cases[] = {
      {"PositionGE", [](TrCardCommands& c, TrInstruction& s) { c.PositionGE(s, 0x18001, 1000); }, 1500,
       0x8001 | 0u << 16 | 3u << 22, 0x8001},
      {"PositionLE", [](TrCardCommands& c, TrInstruction& s) { c.PositionLE(s, 0x2, 10); }, 510, 0x2 | 1u << 16 | 3u << 22,
       0x2},
      {"PositionZLE", [](TrCardCommands& c, TrInstruction& s) { c.PositionZLE(s, 0, 0); }, 500, 3u << 16 | 3u << 22, 0},
      {"TimeRelative", [](TrCardCommands& c, TrInstruction& s) { c.TimeRelative(s, 0x4, 34000); }, 34000,
       0x4 | 4u << 16 | 3u << 22, 0x4},
      {"Mask", [](TrCardCommands& c, TrInstruction& s) { c.Mask(s, 0, 0x60006); }, 0x60006, 5u << 16 | 3u << 22, 0},
      {"SoftEnable", [](TrCardCommands& c, TrInstruction& s) { c.SoftEnable(s, 0x1); }, 0, 0x1 | 6u << 16 | 3u << 22, 0x1},
      {"SoftTrigger, reset fields", [reset](TrCardCommands& c, TrInstruction& s) { c.SoftTrigger(s, 0x8F, reset); }, 0,
       0x8F | 7u << 16 | 2u << 20, 0x8F},
      {"Hold", [](TrCardCommands& c, TrInstruction& s) { c.Hold(s, 0x80); }, 1, 0x80 | 4u << 16 | 3u << 22, 0x80},
      {"HoldLastOutput", [](TrCardCommands& c, TrInstruction& s) { c.HoldLastOutput(s); }, 1, 0x80 | 4u << 16 | 3u << 22,
       0x80},
  };
  for (const Case& c : cases) {
    // Starts with all bits set, so a build that merely ORs its fields into the slot would be
    // noticed.
    TrInstruction slot{0xFFFFFFFF, 0xFFFFFFFF};
    c.build(tr, slot);
    EXPECT_EQ(slot.parameter, c.parameter) << c.what;
    EXPECT_EQ(slot.outCtrl, c.outCtrl) << c.what;
    EXPECT_EQ(tr.GetLastOutput(), c.lastOutput) << c.what;
  }
}

TEST_F(CardCommandsTest, ControlBitsAnswerWhatTheyFoundAndWriteOnlyAChange) {
  TriggerCardSim card(Pci(Kind::TR8));
  Tr8CardCommands pci(false, false, false, 15, &pacer);
  ASSERT_EQ(pci.Open(0), 0);
  struct Case {
    bool set;
    uint32_t before, bit;
    bool answer;
    uint32_t after;
    bool written;
  };
  // The answer is the state of the bit before the call, not whether the call succeeded. Setting
  // 0x20 in 0x1 answers false and writes 0x21; setting it in 0x20 answers true and sends no write.
  const Case cases[] = {
      {true, 0x20, 0x20, true, 0x20, false},  {true, 0x1, 0x20, false, 0x21, true},
      {false, 0x21, 0x1, true, 0x20, true},   {false, 0x20, 0x1, false, 0x20, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(pci.WriteRegister(TR8_CONTROL, c.before), 0);
    // Cleared after the register is prepared, so that the preparing write is not counted as the
    // one made by the control bit call.
    card.ClearRequests();
    EXPECT_EQ(c.set ? pci.SetControlBit(c.bit) : pci.ClearControlBit(c.bit), c.answer) << c.set << " " << c.before;
    EXPECT_EQ(card.StoredRegister(TR8_CONTROL), c.after);
    EXPECT_EQ(card.Requests(Request::RegisterWrite).size(), c.written ? 1u : 0u);
  }
  EXPECT_FALSE(pci.TestBit(TR8_DEBUGSTATUS, 0x800));
  card.SetDebugFlags(0, 0x800);
  EXPECT_TRUE(pci.TestBit(TR8_DEBUGSTATUS, 0x800));
  // The event is set beforehand, otherwise the check that PauseUpload resets it would prove
  // nothing.
  pci.GetDevice()->GetContinueEvent().Set();
  pci.PauseUpload();
  EXPECT_TRUE(pci.GetDevice()->IsUploadPaused());
  EXPECT_FALSE(pci.GetDevice()->GetContinueEvent().IsSet()) << "the continue event is reset";
  pci.GetDevice()->SetUploadPaused(false);

  Tr8CardCommands simulated(true, false, false, 15, &pacer);
  ASSERT_EQ(simulated.Open(1), 0);
  // Without a card behind it, the object answers as though the bit had to be changed: a set finds
  // it clear and a clear finds it set. Testing bits finds nothing set.
  EXPECT_FALSE(simulated.SetControlBit(0x1));
  EXPECT_TRUE(simulated.ClearControlBit(0x1));
  EXPECT_FALSE(simulated.TestBit(TR8_CONTROL, 0xFFFFFFFF));
  EXPECT_FALSE(simulated.IsActive());
  EXPECT_TRUE(pci.IsActive());
  // The nominal clock of a simulated card: 0.14 ms and 0.025 ms.
  EXPECT_EQ(simulated.MinPulseTicks(), 4760u);
  EXPECT_EQ(simulated.MinPauseTicks(), 850u);
  EXPECT_EQ(simulated.TicksForMs(1.0), 34000u);
  EXPECT_EQ(simulated.TicksForMs(0.5), 17000u);
}

TEST_F(CardCommandsTest, PointersAreMaskedAndExecuteNowReachesTheRegisters) {
  TriggerCardSim card(Pci(Kind::TR8));
  Tr8CardCommands pci(false, false, false, 15, &pacer);
  ASSERT_EQ(pci.Open(0), 0);
  // Starts at a value the card does not hold, so that reading 0 afterwards proves the exchange
  // filled it in.
  uint32_t old = 99;
  ASSERT_EQ(pci.ExchangeCommandPointer(1, old), 0);
  EXPECT_EQ(old, 0u);
  ASSERT_EQ(pci.ExchangeDebugPointer(static_cast<uint32_t>(-1), old), 0);
  EXPECT_EQ(card.StoredRegister(TR8_DEBUGMEMORY_POINTER), kTr8Mask);
  // SetWriteIndex returns the previous index and stores the new one masked: 0x20002 & 0x1FFFF is
  // 2.
  EXPECT_EQ(pci.SetWriteIndex(0x20002), 0u);
  EXPECT_EQ(pci.GetDevice()->GetWriteIndex(), 2u);
  uint32_t debug = 0;
  ASSERT_EQ(pci.ReadDebugPointer(debug), 0);
  EXPECT_EQ(debug, kTr8Mask);

  Tr8Instruction slot;
  pci.TimeRelative(slot, 0x81, 77);
  card.ClearRequests();
  ASSERT_EQ(pci.ExecuteNow(slot), 0);
  const auto writes = card.Requests(Request::MemoryWrite);
  ASSERT_EQ(writes.size(), 1u);
  // The PCI card takes the slot as one memory write just behind the instruction memory, and its
  // eight words arrive in registers 0 to 7. The ring itself is not touched.
  EXPECT_EQ(writes[0].address, uint64_t{TriggerCardDevice::kMemorySize});
  for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(card.StoredRegister(n), SlotWords(slot)[n]) << n;

  FpgaCardSim fpga(Fpga());
  FpgaCardCommands fpgaCommands(false, false, false, 15, &pacer);
  ASSERT_EQ(fpgaCommands.Open(0), 0);
  fpga.ClearRequests();
  // The slot built by the PCI object can be used here because both cards share the TR8 format. The
  // FPGA card receives it as separate register writes, with the trigger register last.
  ASSERT_EQ(fpgaCommands.ExecuteNow(slot), 0);
  const auto regs = fpga.Requests(Request::RegisterWrite);
  ASSERT_EQ(regs.size(), 6u) << "registers 0-5 one by one";
  EXPECT_EQ(regs.back().address, 0xA00u + 4 * TR8_TRIGGER);
  ASSERT_EQ(fpgaCommands.WriteGlobalRegister(20, 7), 0);
  EXPECT_EQ(fpga.GlobalRegister(), 7u);
}

TEST_F(CardCommandsTest, ADebugPointerBeyondTheRingIsMasked) {
  TriggerCardSim card(Pci(Kind::TR8, "\\\\.\\ScriptedTR8"));
  // The front takes the device name that Open(0) looks for, while the simulated card is registered
  // under another name behind it.
  ScriptedRegisters scripted(TriggerCardSim::kFirstName, "\\\\.\\ScriptedTR8");
  Tr8CardCommands pci(false, false, false, 15, &pacer);
  ASSERT_EQ(pci.Open(0), 0);
  pci.SetWriteIndex(kTr8Mask - 15);
  // Two readings, one for ReadDebugPointer and one for Upload. 0xFFFE0005 & 0x1FFFF is 5, which
  // puts the card behind the write index. Unmasked, the value would look far ahead and the upload
  // would write all 40 slots past the ring's end.
  scripted.Script(TR8_DEBUGMEMORY_POINTER, {0xFFFE0005, 0xFFFE0005});
  uint32_t debug = 0;
  ASSERT_EQ(pci.ReadDebugPointer(debug), 0);
  EXPECT_EQ(debug, 5u);
  std::vector<Tr8Instruction> list(40);
  for (Tr8Instruction& s : list) pci.SoftTrigger(s, 1);
  EXPECT_EQ(pci.Upload(list.data(), 40, false), 16) << "up to the ring's end, not past it";
  EXPECT_EQ(pci.GetDevice()->GetWriteIndex(), 0u);
}

TEST_F(CardCommandsTest, CalibrateOffsetAveragesTheReadingsHalvesAwayFromZero) {
  struct Case {
    Kind kind;
    uint32_t positionRegister;
  };
  // The same readings go through both card types, whose position lies in different registers; the
  // expected offset is the same.
  for (const Case& c : {Case{Kind::TR8, TR8_ACTUAL_POS}, Case{Kind::TR, TR_ACTUAL_POS_Y}}) {
    TriggerCardSim card(Pci(c.kind, "\\\\.\\ScriptedCard"));
    ScriptedRegisters scripted(TriggerCardSim::kFirstName, "\\\\.\\ScriptedCard");
    std::vector<uint32_t> readings;
    for (int32_t v : {-2, -2, -2, -2, -2, -3, -3, -3, -3, -3}) readings.push_back(static_cast<uint32_t>(v));  // sum -25
    scripted.Script(c.positionRegister, readings);
    if (c.kind == Kind::TR8) {
      Tr8CardCommands pci(false, false, false, 15, &pacer);
      ASSERT_EQ(pci.Open(0), 0);
      EXPECT_FALSE(pci.IsOffsetValid());
      ASSERT_EQ(pci.CalibrateOffset(7, 10), 0);
      // The average -2.5 rounds to -3, and the first argument counts ten times: -3 - 10 * 7 = -73.
      EXPECT_EQ(pci.GetPositionOffset(), -3 - 10 * 7);
      EXPECT_TRUE(pci.IsOffsetValid());
      // The script is used up, so this reading comes from the card. Removing the offset leaves
      // 12345 counts, and at ten counts to the unit the result is cut to 1234.
      card.SetPosition(-73 + 12345);
      EXPECT_EQ(pci.GetPositionUm(), 1234);
    } else {
      TrCardCommands tr(false, false, false, &pacer);
      ASSERT_EQ(tr.Open(0), 0);
      ASSERT_EQ(tr.CalibrateOffset(7, 10), 0);
      EXPECT_EQ(tr.GetPositionOffset(), -73);
    }
    EXPECT_EQ(scripted.Left(c.positionRegister), 0u) << "ten readings taken";
  }
  Tr8CardCommands simulated(true, false, false, 15, &pacer);
  ASSERT_EQ(simulated.Open(0), 0);
  ASSERT_EQ(simulated.CalibrateOffset(7, 10), 0);
  EXPECT_TRUE(simulated.IsOffsetValid());
  // In simulation the calibration takes no readings into account and ignores the 7: the offset is
  // 0 but counts as valid.
  EXPECT_EQ(simulated.GetPositionOffset(), 0);
}

// No simulated card exists in this test, so each Open fails and leaves no device. The objects must
// still answer calls with a code or a neutral value instead of using the missing device.
TEST_F(CardCommandsTest, OpenFailuresAndAnObjectWithoutDevice) {
  Tr8CardCommands pci(false, false, false, 15, &pacer);
  EXPECT_EQ(pci.Open(0), 10000);
  EXPECT_EQ(pci.GetDevice(), nullptr);
  FpgaCardCommands fpga(false, false, false, 15, &pacer);
  EXPECT_EQ(fpga.Open(0), 12001);
  EXPECT_EQ(fpga.GetDevice(), nullptr);
  uint32_t value = 0;
  // Register access without a device has its own code for each family, 10002 for FPGA and 10001
  // for PCI, different from the codes of the failed Open.
  EXPECT_EQ(fpga.ReadRegister(16, value), 10002);

  TrCardCommands tr(false, false, false, &pacer);
  EXPECT_EQ(tr.Open(0), 10000);
  EXPECT_EQ(tr.ReadRegister(6, value), 10001);
  EXPECT_EQ(tr.WriteRegister(6, 1), 10001);
  EXPECT_EQ(tr.GetLastError(), 10001);
  uint32_t old = 0;
  // Unlike a register access, a pointer exchange returns 0 here, so its return value does not
  // prove that a card is open.
  EXPECT_EQ(tr.ExchangeCommandPointer(1, old), 0);
  EXPECT_FALSE(tr.TestBit(6, 1));
  TrInstruction slot{1, 2};
  tr.SoftTrigger(slot, 0x8F);
  EXPECT_EQ(slot.outCtrl, 2u) << "no build without device";
  std::vector<TrInstruction> list(3);
  EXPECT_EQ(tr.Upload(list.data(), 3, false), 0);
}

// ---- the activity log ----------------------------------------------------------------

class CardLogTest : public CardCommandsTest {
 protected:
  // The run counters are static and outlive a test. Without this, position lines logged by an
  // earlier test would shorten the run the next one may write.
  void SetUp() override {
    TriggerCardLog::FpgaRunCount() = 0;
    TriggerCardLog::TrRunCount() = 0;
  }
  static std::string LogPath(int head) { return "logs/Triggerkarte" + std::to_string(head) + "07.log"; }
  static std::vector<std::string> Lines(int head) { return TestEnvironment::ReadLines(LogPath(head)); }
  // The time in the prefix is that of kWallMs, so the two have to be changed together.
  static std::string Full(const std::string& text) { return "13:05:09 >> " + text; }
  // Uploads at 13:05:09 (opening the cards took a measured second each).
  template <class Commands, class Slot>
  int32_t UploadAt(Commands& card, const Slot* list, int32_t count) {
    // Set directly before the upload, so the expected time does not depend on how long the steps
    // before it took.
    env.Clock().SetWallMs(kWallMs);
    return card.Upload(list, count, false);
  }
};

TEST_F(CardLogTest, Tr8UploadLogsFullOrShortLinesUntilTheFirstEmptySlot) {
  TriggerCardSim card(Pci(Kind::TR8));
  for (bool logAll : {true, false}) {
    // Both passes use the same file name; without removing it, the second pass could find the
    // lines of the first.
    std::filesystem::remove_all("logs");
    Tr8CardCommands pci(false, true, logAll, 15, &pacer);
    ASSERT_EQ(pci.Open(0), 0);
    MakeRoom(pci);
    std::vector<Tr8Instruction> list(8);
    pci.PositionGE(list[0], 0x3, 1000);
    pci.PositionLE(list[1], 0, 2000);
    pci.TimeRelative(list[2], 0x800, 34000);
    pci.SoftTrigger(list[3], 0x8F);
    pci.Mask(list[4], 0x1000, 0x60006, 0);
    // A mask on B alone has trigger 128, or 0x80, which the log does not know as a command and
    // reports with its raw trigger and output.
    pci.Mask(list[5], 0x10000, 0, 0x2000);
    // list[6] stays empty: logging ends there, the upload does not.
    pci.PositionGE(list[7], 0x1, 5);
    // All eight slots are uploaded although the log stops at the empty list[6]: the empty slot
    // ends the logging, not the list.
    EXPECT_EQ(UploadAt(pci, list.data(), 8), 8);
    const std::vector<std::string> full = {
        Full("PosYGE : 1000 \t\t\tOut: Formatter X"),
        Full("PosYLE : 2000 \t\t\tOut:"),
        Full("Time : 34000 \t\t\tOut: Laser Strobe"),
        Full("Software Trigger Out: Formatter X Y own Y other Bit7"),
        Full("Mask : X Y own Out: Handshake 0"),
        Full("Undefined command 0x80|0x10000"),
    };
    const std::vector<std::string> brief = {"0 >> PosYGE", "0 >> PosYLE",           "0 >> Time",
                                            "0 >> Software Trigger", "0 >> Mask", "0 >> Undefined command 0x80|0x1"};
    EXPECT_EQ(Lines(0), logAll ? full : brief) << "LogAllTrigger " << logAll;
  }
}

TEST_F(CardLogTest, LongRunsOfPositionLinesAreCutAndTheLastHeldLineWritten) {
  FpgaCardSim fpga(Fpga());
  FpgaCardCommands first(false, true, false, 15, &pacer);
  ASSERT_EQ(first.Open(0), 0);
  MakeRoom(first);
  // The run of 150 positions is followed by one time command, and the last slot stays empty to end
  // the logging.
  std::vector<Tr8Instruction> list(152);
  for (int i = 0; i < 150; ++i) first.PositionGE(list[static_cast<size_t>(i)], 0x1, 1000 + i);
  first.TimeRelative(list[150], 0, 34000);
  EXPECT_EQ(UploadAt(first, list.data(), 152), 152);
  const std::vector<std::string> lines = Lines(0);
  // The first 100 positions, three lines marking the gap, then the last held position and the time
  // command. Position 1149 is written when the time command ends the run, so the log shows where
  // the run stopped.
  ASSERT_EQ(lines.size(), 100u + 3 + 2);
  EXPECT_EQ(lines[0], Full("PosYGE : 1000 \t\t\tOut: Formatter"));
  EXPECT_EQ(lines[99], Full("PosYGE : 1099 \t\t\tOut: Formatter"));
  EXPECT_EQ(lines[100], Full(std::string(25, ' ')));
  EXPECT_EQ(lines[101], Full("  ... Skipped logging ..."));
  EXPECT_EQ(lines[102], Full(std::string(25, ' ')));
  EXPECT_EQ(lines[103], Full("PosYGE : 1149 \t\t\tOut: Formatter")) << "the last held position";
  EXPECT_EQ(lines[104], Full("Time : 34000 \t\t\tOut:"));
}

TEST_F(CardLogTest, TheRunCounterIsSharedByBothHeadsAndKeptAcrossCalls) {
  TriggerCardSim trFirst(Pci(Kind::TR));
  TriggerCardSim::Config second = Pci(Kind::TR, TriggerCardSim::kSecondName);
  second.indexHead = 1;
  TriggerCardSim trSecond(second);
  TrCardCommands head0(false, true, false, &pacer);
  TrCardCommands head1(false, true, false, &pacer);
  ASSERT_EQ(head0.Open(0), 0);
  ASSERT_EQ(head1.Open(1), 0);
  MakeRoom(head0);
  MakeRoom(head1);
  std::vector<TrInstruction> list(60);
  for (size_t i = 0; i < list.size(); ++i) head0.PositionLE(list[i], 0x1, static_cast<int32_t>(i));
  // Two calls of 30 make one run of 60, below the limit of 100, so head 0 logs all of them. Head 1
  // then has 40 lines left before its lines are held back: 60 + 40 = 100.
  EXPECT_EQ(UploadAt(head0, list.data(), 30), 30);
  EXPECT_EQ(UploadAt(head0, list.data() + 30, 30), 30);
  EXPECT_EQ(UploadAt(head1, list.data(), 60), 60);
  EXPECT_EQ(Lines(0).size(), 60u);
  const std::vector<std::string> lines = Lines(1);
  ASSERT_EQ(lines.size(), 40u + 3) << "the second head's run continues the first head's";
  EXPECT_EQ(lines[39], Full("PosYLE : 39 \t\t\tOut: Formatter"));
  EXPECT_EQ(lines[41], Full("  ... Skipped logging ..."));

  std::vector<TrInstruction> more(3);
  // The first command that is not a position ends the run: the held position 59 is written ahead
  // of the mask, and the shared counter returns to 0. The third slot stays empty and ends the
  // logging.
  head1.Mask(more[0], 0x2, 0x20002);
  head1.SoftTrigger(more[1], 0);
  EXPECT_EQ(UploadAt(head1, more.data(), 3), 3);
  const std::vector<std::string> after = Lines(1);
  ASSERT_EQ(after.size(), 43u + 3);
  EXPECT_EQ(after[43], Full("PosYLE : 59 \t\t\tOut: Formatter"));
  EXPECT_EQ(after[44], Full("Mask : X Out: X"));
  EXPECT_EQ(after[45], Full("Software Trigger Out:"));
  EXPECT_EQ(TriggerCardLog::TrRunCount().load(), 0u);
}

}  // namespace
