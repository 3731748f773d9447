// FpgaTriggerDevice against the simulated FPGA card in this process, on a manual clock
// that the stepping pacer moves.
#include "trigger_focus/triggercard/FpgaTriggerDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/Clock.h"
#include "sim/trigger/FpgaCardSim.h"
#include "tests/support/ThrownCode.h"

namespace {

using sim::trigger::FpgaCardSim;
using sim::trigger::Request;
using sim::trigger::RequestRecord;

constexpr uint32_t kOneMiBWords = 0x40000;

class FpgaTriggerDeviceTest : public ::testing::Test {
 protected:
  // A rate of 0 gives a counter that stands still, and a start just below 2^32 makes it wrap
  // during the measurement.
  FpgaCardSim::Config Config(double hz = 34'000'000.0, uint32_t start = 0) {
    FpgaCardSim::Config c;
    c.clockHz = hz;
    c.counterStart = start;
    c.clock = &clock;
    return c;
  }
  // The constructed device, or the code it threw.
  std::unique_ptr<FpgaTriggerDevice> Make(int32_t head, bool simulation, int32_t* code = nullptr) {
    try {
      return std::make_unique<FpgaTriggerDevice>(head, simulation, &pacer);
    } catch (int32_t thrown) {
      if (code != nullptr) *code = thrown;
      return nullptr;
    }
  }
  // When construction succeeds after all, the expectation here fails and the answer is 0, which
  // matches none of the codes the callers compare with.
  int32_t Fails(int32_t head, bool simulation = false) {
    int32_t code = 0;
    EXPECT_EQ(Make(head, simulation, &code), nullptr);
    return code;
  }

  // Declared before the pacer, whose initialiser takes it: members are built in this order.
  platform::ManualClock clock;
  platform::SteppingDrivePacer pacer{clock};
};

TEST_F(FpgaTriggerDeviceTest, ConstructionClearsTheHeadsControlAndFirstMegabyte) {
  for (int head : {0, 1}) {
    FpgaCardSim card(Config());
    // The pattern makes both sides visible: words that construction zeroed, and neighbours it had
    // to leave alone.
    card.FillMemory(0xDEADBEEF);
    std::unique_ptr<FpgaTriggerDevice> device = Make(head, false);
    ASSERT_NE(device, nullptr) << head;
    const uint32_t base = head == 0 ? 0xA00 : 0xC00;
    // A word index, not a byte address; the second head's memory starts at byte 0x800000, which
    // the request check below gets by multiplying by 4.
    const uint32_t memory = head == 0 ? 0 : 0x200000;
    EXPECT_EQ(device->GetRegisterBase(), base);
    EXPECT_EQ(device->GetMemoryBase(), memory);
    EXPECT_EQ(device->GetInstructionMask(), 0x1000000u / 16 - 1);

    const std::vector<uint32_t> cleared = card.Memory(memory, kOneMiBWords);
    EXPECT_EQ(std::count(cleared.begin(), cleared.end(), 0u), static_cast<ptrdiff_t>(kOneMiBWords)) << head;
    EXPECT_EQ(card.Memory(memory + kOneMiBWords, 1), std::vector<uint32_t>{0xDEADBEEF}) << "only the first MiB";
    EXPECT_EQ(card.Memory(head == 0 ? 0x200000 : 0, 1), std::vector<uint32_t>{0xDEADBEEF}) << "not the other head's";

    // Exactly one register write is expected, so construction may not touch another register of
    // this head or of the other one.
    const std::vector<RequestRecord> writes = card.Requests(Request::RegisterWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, base + 16 * 4) << "CONTROL";
    EXPECT_EQ(writes[0].value, 0u);
    const std::vector<RequestRecord> memoryWrites = card.Requests(Request::MemoryWrite);
    ASSERT_EQ(memoryWrites.size(), 1u);
    EXPECT_EQ(memoryWrites[0].address, uint64_t{memory} * 4);
    // 0x40000 words of 4 bytes, sent as one transfer rather than in pieces.
    EXPECT_EQ(memoryWrites[0].bytes, 0x100000u);
  }
}

TEST_F(FpgaTriggerDeviceTest, EachHeadReachesItsOwnBlockAndMemory) {
  FpgaCardSim card(Config());
  std::unique_ptr<FpgaTriggerDevice> first = Make(0, false);
  std::unique_ptr<FpgaTriggerDevice> second = Make(1, false);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr) << "both heads hold the card at once";
  // Drops the requests of the two constructions, so that the indexes into the write list below
  // start at 0.
  card.ClearRequests();

  second->WriteRegister(5, 0x55);
  first->WriteOtherHeadRegister(7, 0x77);
  second->WriteOtherHeadRegister(6, 0x66);
  first->WriteGlobalRegister(20, 0x20);
  EXPECT_EQ(card.StoredRegister(1, 5), 0x55u);
  EXPECT_EQ(card.StoredRegister(1, 7), 0x77u) << "head 0's other block is 0xC00";
  EXPECT_EQ(card.StoredRegister(0, 6), 0x66u) << "head 1's other block is 0xA00";
  EXPECT_EQ(card.GlobalRegister(), 0x20u);
  const std::vector<RequestRecord> writes = card.Requests(Request::RegisterWrite);
  ASSERT_EQ(writes.size(), 4u);
  // Register 5 of the second head is byte 0xC14. The next two are 0xC1C and 0xA18, each in the
  // block opposite to the head that wrote it.
  EXPECT_EQ(writes[0].address, 0xC00u + 4 * 5);
  EXPECT_EQ(writes[1].address, 0xC00u + 4 * 7);
  EXPECT_EQ(writes[2].address, 0xA00u + 4 * 6);
  // The global address goes out as given: 20 is neither multiplied by 4 nor moved by a register
  // base.
  EXPECT_EQ(writes[3].address, 20u);

  const std::vector<uint32_t> words = {9, 8, 7};
  second->WriteMemory(words, 4);
  EXPECT_EQ(card.Memory(0x200000 + 4, 3), words);
  std::vector<uint32_t> back(3);
  second->ReadMemory(back, 4);
  EXPECT_EQ(back, words);
  // The same word index through the first head reaches word 4 of the card, which its construction
  // cleared, and not word 0x200004 written above.
  first->ReadMemory(back, 4);
  EXPECT_EQ(back, std::vector<uint32_t>(3, 0));

  // Only the second head's position is set, so register 23 must answer differently through the two
  // devices.
  card.SetPosition(1, 31337);
  uint32_t position = 0;
  second->ReadRegister(23, position);
  EXPECT_EQ(position, 31337u);
  first->ReadRegister(23, position);
  EXPECT_EQ(position, 0u);
}

TEST_F(FpgaTriggerDeviceTest, MeasuresTheClockAlsoAcrossTheWrap) {
  struct Case {
    double hz;
    uint32_t start;
  };
  // The second case starts 1000 ticks before the wrap and reads about 33,999,000 at the end; the
  // unsigned difference is still 34,000,000. The third shows that the result is measured and not
  // the nominal rate.
  for (const Case& c : {Case{34'000'000.0, 0}, Case{34'000'000.0, 0xFFFFFFFFu - 999}, Case{40'000'000.0, 77}}) {
    FpgaCardSim card(Config(c.hz, c.start));
    const int64_t t0 = clock.NowMs();
    std::unique_ptr<FpgaTriggerDevice> device = Make(0, false);
    ASSERT_NE(device, nullptr);
    EXPECT_NEAR(device->GetClockHz(), c.hz, 10.0) << c.start;
    // The manual clock moves only when the pacer sleeps, so the elapsed time is exactly the one
    // measuring interval.
    EXPECT_EQ(clock.NowMs() - t0, 1000);
  }
  // At 0 Hz both readings are equal, the computed rate is 0 and the constructor throws instead of
  // keeping the nominal clock.
  FpgaCardSim stuck(Config(0));
  EXPECT_EQ(Fails(0), 12003) << "a counter that stood still";
}

TEST_F(FpgaTriggerDeviceTest, ConstructionFailures) {
  // No simulated card exists at this point of the test, so opening the device is what fails.
  EXPECT_EQ(Fails(0), 12001) << "no card";
  EXPECT_EQ(Fails(0, true), 12001) << "a simulated FPGA card needs the device too";
  struct Case {
    const char* what;
    // Empty when no request is made to fail and the version alone has to cause the refusal.
    std::optional<Request> failing;
    uint32_t version;
    int32_t code;
  };
  // The rows follow the constructor's steps: open, size, version, then the measurement. Version
  // 0x00FFFF has all its low bits set but 0 in bits 16-23, so it is refused like version 2.
  const Case cases[] = {
      {"open fails", Request::Open, 0x010000, 12001},
      {"size query fails", Request::Size, 0x010000, 12003},
      {"version query fails", Request::Version, 0x010000, 12003},
      {"version 2", std::nullopt, 0x020000, 12002},
      {"version 0", std::nullopt, 0x00FFFF, 12002},
      {"CONTROL cannot be written", Request::RegisterWrite, 0x010000, 12004},
      {"time cannot be read", Request::RegisterRead, 0x010000, 12003},
      {"memory cannot be cleared", Request::MemoryWrite, 0x010000, 12003},
  };
  for (const Case& c : cases) {
    FpgaCardSim card(Config());
    card.SetVersion(c.version);
    if (c.failing) card.InjectFailure(*c.failing, 1);
    EXPECT_EQ(Fails(0), c.code) << c.what;
  }
  FpgaCardSim card(Config());
  // Shifted right by 16 and masked with 0xFF this is 1, whatever the surrounding bits hold.
  card.SetVersion(0xAB01CDEF);
  EXPECT_NE(Make(1, false), nullptr) << "only bits 16-23 count";
}

TEST_F(FpgaTriggerDeviceTest, SizeGivesTheMaskAndNoMemoryIsClearedWithoutSlots) {
  FpgaCardSim card(Config());
  // 0x400000 bytes / 16 = 262,144 slots, so the mask is 0x3FFFF.
  card.SetSizeAnswer(0x400000);
  std::unique_ptr<FpgaTriggerDevice> device = Make(0, false);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetInstructionMask(), 0x3FFFFu);
  // 16 bytes are one slot, whose mask is 0 by calculation; 0 bytes reach the same mask through the
  // guard against wrapping. Both must skip the clearing.
  for (uint32_t size : {16u, 0u}) {
    card.SetSizeAnswer(size);
    // Otherwise the memory write of an earlier construction would still be in the list and fail
    // the check below.
    card.ClearRequests();
    // The new device is built before the old one is destroyed, so for a moment two objects of the
    // same head hold the card.
    device = Make(0, false);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetInstructionMask(), 0u) << size;
    EXPECT_TRUE(card.Requests(Request::MemoryWrite).empty()) << size;
  }
}

TEST_F(FpgaTriggerDeviceTest, LaterFailuresRaiseReadAndWriteCodes) {
  FpgaCardSim card(Config());
  std::unique_ptr<FpgaTriggerDevice> device = Make(1, false);
  ASSERT_NE(device, nullptr);
  uint32_t value = 0;
  std::vector<uint32_t> buffer(2);
  // Injected only after construction, which itself reads and writes registers and memory and would
  // throw first.
  card.InjectFailure(Request::RegisterRead);
  card.InjectFailure(Request::RegisterWrite);
  card.InjectFailure(Request::MemoryRead);
  card.InjectFailure(Request::MemoryWrite);
  EXPECT_EQ(ThrownCode([&] { device->ReadRegister(24, value); }), 12003);
  EXPECT_EQ(ThrownCode([&] { device->WriteRegister(16, 1); }), 12004);
  EXPECT_EQ(ThrownCode([&] { device->WriteOtherHeadRegister(16, 1); }), 12004);
  EXPECT_EQ(ThrownCode([&] { device->WriteGlobalRegister(20, 1); }), 12004);
  EXPECT_EQ(ThrownCode([&] { device->ReadMemory(buffer, 0); }), 12003);
  EXPECT_EQ(ThrownCode([&] { device->WriteMemory(buffer, 0); }), 12003);
  // With the injected failures gone, the last throw can only come from the range of the address.
  card.ClearFailures();
  // No length check of its own: the card refuses what lies beyond the head's memory.
  EXPECT_EQ(ThrownCode([&] { device->WriteMemory(buffer, 0x200000 - 1); }), 12003);
}

TEST_F(FpgaTriggerDeviceTest, SimulationOpensAndAsksButTouchesNoRegister) {
  FpgaCardSim card(Config());
  const int64_t t0 = clock.NowMs();
  std::unique_ptr<FpgaTriggerDevice> device = Make(1, true);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetClockHz(), 34'000'000.0);
  // The start values of value and buffer act as markers: a simulated read has to leave them
  // unchanged and must not return zeros.
  uint32_t value = 0xCAFE;
  std::vector<uint32_t> buffer(2, 7);
  device->ReadRegister(24, value);
  device->WriteRegister(16, 1);
  device->WriteOtherHeadRegister(16, 1);
  device->WriteGlobalRegister(20, 1);
  device->ReadMemory(buffer, 0);
  device->WriteMemory(buffer, 0);
  EXPECT_EQ(value, 0xCAFEu);
  EXPECT_EQ(buffer, std::vector<uint32_t>(2, 7));
  EXPECT_EQ(clock.NowMs(), t0) << "nothing to measure";
  std::vector<Request> kinds;
  // Comparing the whole list in order proves both the opening sequence and that none of the six
  // calls above reached the card.
  for (const RequestRecord& r : card.Requests()) kinds.push_back(r.request);
  EXPECT_EQ(kinds, (std::vector<Request>{Request::Open, Request::Size, Request::Version}));
}

}  // namespace
