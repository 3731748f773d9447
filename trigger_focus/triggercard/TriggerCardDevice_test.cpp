// TriggerCardDevice against simulated PCI cards in this process, on a manual clock that
// the stepping pacer moves (the measurement second passes in moments).
// ORVIX_CONCURRENCY_TEST: the paused upload is polled while another thread lifts the
// pause or destroys the device.
#include "trigger_focus/triggercard/TriggerCardDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "sim/trigger/TriggerCardSim.h"
#include "tests/support/ThrownCode.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"

namespace {

using sim::trigger::Request;
using sim::trigger::RequestRecord;
using sim::trigger::TriggerCardSim;
using Kind = TriggerCardSim::Kind;

// With kMemorySize at 0x400000 bytes this is word 0x100000. A TR8 card has 32 registers, so its
// last addressable word is 0x10001F and 0x100020 is the first one outside.
constexpr uint32_t kRegisterWord = TriggerCardDevice::kMemorySize / 4;  // word index of register 0

// Polls cond for at most 5 s real time.
template <class Cond>
bool Eventually(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TriggerCardDeviceTest : public ::testing::Test {
 protected:
  TriggerCardSim::Config Card(Kind kind, const char* name, int indexHead, int pin = 15) {
    TriggerCardSim::Config c;
    c.kind = kind;
    c.deviceName = name;
    c.indexHead = indexHead;
    c.indexPin = pin;
    // The card counts on the same manual clock that the pacer steps, so the device's measurement
    // sleep also moves the card's tick counter.
    c.clock = &clock;
    return c;
  }
  // Constructs the device; the thrown code, or 0.
  int32_t Make(int32_t head, int32_t pin, bool simulation = false) {
    // The assignment happens only after the constructor has succeeded, so a throw leaves device as
    // it was. A second success would build the new object before destroying the old one, which is
    // why the loops reset it themselves.
    return ThrownCode([&] { device = std::make_unique<TriggerCardDevice>(head, pin, simulation, &pacer); });
  }

  // The order matters: members are destroyed in reverse, so the device goes first, while the pacer
  // it holds by reference and the clock behind that pacer still exist.
  platform::ManualClock clock;
  platform::SteppingDrivePacer pacer{clock};
  std::unique_ptr<TriggerCardDevice> device;
};

struct IdentifyCase {
  Kind kind;
  int head;
  int indexCard;  // the card whose index input names this head: 1 or 2
  int pin;
};

TEST_F(TriggerCardDeviceTest, TakesTheCardWhoseIndexNamesTheHead) {
  std::vector<IdentifyCase> cases;
  for (Kind kind : {Kind::TR8, Kind::TR})
    for (int head : {0, 1})
      for (int indexCard : {1, 2})
        for (int pin : {15, 0}) cases.push_back({kind, head, indexCard, pin});
  for (const IdentifyCase& c : cases) {
    const std::string what = std::string(c.kind == Kind::TR8 ? "TR8" : "TR") + " head " + std::to_string(c.head) +
                             " card " + std::to_string(c.indexCard) + " pin " + std::to_string(c.pin);
    // The card that should be passed over names the other head, so exactly one of the two matches.
    // For head 0 with indexCard 2, the first card's index bit reads as set, which means head 1;
    // the device drops that handle and tries the second name.
    const int other = 1 - c.head;
    TriggerCardSim first(Card(c.kind, TriggerCardSim::kFirstName, c.indexCard == 1 ? c.head : other, c.pin));
    TriggerCardSim second(Card(c.kind, TriggerCardSim::kSecondName, c.indexCard == 2 ? c.head : other, c.pin));
    ASSERT_EQ(Make(c.head, c.pin), 0) << what;
    EXPECT_EQ(device->GetDeviceName(), c.indexCard == 1 ? TriggerCardSim::kFirstName : TriggerCardSim::kSecondName)
        << what;
    EXPECT_EQ(second.Requests(Request::Open).size(), c.indexCard == 2 ? 1u : 0u)
        << what << ": the second device is opened only when the first serves the other head";
    EXPECT_EQ(device->GetRegisterCount(), c.kind == Kind::TR8 ? 32u : 13u) << what;
    EXPECT_EQ(device->GetCardType(), c.kind == Kind::TR8 ? triggercard::kCardTypeTR8 : triggercard::kCardTypeTR)
        << what;
    // Ends the device while this round's cards still exist; the next round creates new ones under
    // the same names.
    device.reset();
  }
}

TEST_F(TriggerCardDeviceTest, Tr8IndexIsReadUnderTheIndexSelection) {
  TriggerCardSim first(Card(Kind::TR8, TriggerCardSim::kFirstName, 1));
  ASSERT_EQ(Make(1, 15), 0);
  // The record: select 0xF301, read the I/O word, back to 0xF300.
  std::vector<RequestRecord> io;
  // Register 31 takes the selection and register 25 is the I/O word. The clock measurement reads
  // register 24, and the clearing writes carry byte offsets that are multiples of 0x100000, so
  // neither gets into this list.
  for (const RequestRecord& r : first.Requests())
    if (r.request != Request::Open && (r.address == 25 || r.address == 31)) io.push_back(r);
  ASSERT_EQ(io.size(), 3u);
  EXPECT_EQ(io[0].request, Request::RegisterWrite);
  EXPECT_EQ(io[0].value, 0xF301u);
  EXPECT_EQ(io[1].request, Request::RegisterRead);
  EXPECT_EQ(io[2].request, Request::RegisterWrite);
  EXPECT_EQ(io[2].value, 0xF300u);
  EXPECT_EQ(first.StoredRegister(31), 0xF300u);
}

TEST_F(TriggerCardDeviceTest, FailuresToFindOrOpenGive10000) {
  struct Case {
    const char* what;
    bool secondCard;
    int firstIndexHead;
    std::optional<Request> failing;  // injected into the first card
    int failCount;
  };
  // Inside the constructor these cases fail with different codes: 13001 for no matching or opened
  // device, 13003 for a read, 13004 for a write. Its catch block turns each of them into 10000.
  const Case cases[] = {
      {"neither card serves head 1", true, 0, std::nullopt, 0},
      {"only the other head's card is there", false, 0, std::nullopt, 0},
      {"the first device does not open", true, 1, Request::Open, 1},
      {"register read fails", true, 1, Request::RegisterRead, 1},
      {"index selection cannot be written", true, 1, Request::RegisterWrite, 1},
      {"clearing the memory fails", true, 1, Request::MemoryWrite, 1},
  };
  for (const Case& c : cases) {
    TriggerCardSim first(Card(Kind::TR8, TriggerCardSim::kFirstName, c.firstIndexHead));
    std::optional<TriggerCardSim> second;
    // The second card always serves head 0, so it can never rescue the request for head 1. A first
    // device that fails to open throws straight away, without a try at the second name.
    if (c.secondCard) second.emplace(Card(Kind::TR8, TriggerCardSim::kSecondName, 0));
    if (c.failing) first.InjectFailure(*c.failing, c.failCount);
    EXPECT_EQ(Make(1, 15), 10000) << c.what;
  }
}

TEST_F(TriggerCardDeviceTest, UnknownIndexPinFindsNoCard) {
  TriggerCardSim first(Card(Kind::TR8, TriggerCardSim::kFirstName, 0));
  // A pin outside 0 to 15 gives an index bit of 0. The masked input is then 0 and would look like
  // head 0 on every card, so head 0 is the case that shows the device refusing a zero bit.
  EXPECT_EQ(Make(0, 16), 10000);
  EXPECT_EQ(Make(0, -1), 10000);
}

struct ClockCase {
  Kind kind;
  double hz;
  uint32_t start;
};

TEST_F(TriggerCardDeviceTest, MeasuresTheClockOverOneVirtualSecond) {
  const ClockCase cases[] = {{Kind::TR8, 34'000'000.0, 0},
                             {Kind::TR, 34'000'000.0, 0},
                             {Kind::TR8, 34'000'000.0, 0xFFFFFFFFu - 999},  // wraps in the second
                             {Kind::TR, 34'000'000.0, 0xFFFFFFFFu - 999},
                             {Kind::TR8, 20'000'000.0, 12345}};
  for (const ClockCase& c : cases) {
    TriggerCardSim::Config config = Card(c.kind, TriggerCardSim::kFirstName, 0);
    config.clockHz = c.hz;
    config.counterStart = c.start;
    TriggerCardSim card(config);
    const int64_t virtualStart = clock.NowMs();
    const auto realStart = std::chrono::steady_clock::now();
    ASSERT_EQ(Make(0, 15), 0);
    // One microsecond of error over the second would already shift 34 MHz by 34 Hz, so the
    // tolerance of 10 holds only if counter and time are read at the same virtual moment.
    EXPECT_NEAR(device->GetClockHz(), c.hz, 10.0) << c.hz << " from " << c.start;
    // The measurement sleep is the only time the constructor spends on the pacer. The real-time
    // bound below it shows that nothing waits out that second for real.
    EXPECT_EQ(clock.NowMs() - virtualStart, 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(900));
    device.reset();
  }
}

TEST_F(TriggerCardDeviceTest, StuckCounterFailsConstruction) {
  TriggerCardSim::Config config = Card(Kind::TR8, TriggerCardSim::kFirstName, 0);
  // At 0 Hz the two counter readings are equal, the computed clock is 0 and the constructor
  // throws. Identification still passes, because a register 9 that stands still is what marks a
  // TR8 card.
  config.clockHz = 0;
  TriggerCardSim card(config);
  EXPECT_EQ(Make(0, 15), 10000);
}

TEST_F(TriggerCardDeviceTest, ClearsTheWholeInstructionMemory) {
  TriggerCardSim card(Card(Kind::TR, TriggerCardSim::kFirstName, 0));
  // A nonzero pattern makes every word that the clearing misses show up in the count of zeros.
  card.FillMemory(0xDEADBEEF);
  ASSERT_EQ(Make(0, 15), 0);
  const std::vector<uint32_t> memory = card.Memory(0, TriggerCardSim::kMemoryWords);
  EXPECT_EQ(std::count(memory.begin(), memory.end(), 0u), static_cast<ptrdiff_t>(memory.size()));
  const std::vector<RequestRecord> writes = card.Requests(Request::MemoryWrite);
  ASSERT_EQ(writes.size(), 4u) << "in 1 MiB writes";
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].address, i * 0x100000);
    EXPECT_EQ(writes[i].bytes, 0x100000u);
  }
}

class TriggerCardFileTest : public TriggerCardDeviceTest {
 protected:
  void SetUp() override {
    card.emplace(Card(Kind::TR8, TriggerCardSim::kFirstName, 0));
    ASSERT_EQ(Make(0, 15), 0);
    // Drops the requests made by the constructor, so that the tests can count their own from zero.
    card->ClearRequests();
  }
  std::optional<TriggerCardSim> card;
};

TEST_F(TriggerCardFileTest, WordsAfterTheMemoryLandInTheRegisters) {
  const std::vector<uint32_t> instruction = {0x10001, 0, 12345, 0, 1, 3, 0, 1};
  device->WriteMemory(instruction, kRegisterWord);
  for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(card->StoredRegister(n), instruction[n]) << n;
}

TEST_F(TriggerCardFileTest, TransfersStayInsideMemoryAndRegisters) {
  const std::vector<uint32_t> words(8, 0x5A5A5A5A);
  std::vector<uint32_t> buffer(8, 0x11111111);
  // At the end: nothing moves, nothing fails.
  device->WriteMemory(words, kRegisterWord + 32);
  device->ReadMemory(buffer, kRegisterWord + 32);
  device->ReadMemory(buffer, 0xFFFFFFFFu);
  EXPECT_TRUE(card->Requests().empty());
  EXPECT_EQ(buffer, std::vector<uint32_t>(8, 0x11111111));

  // Past the end: shortened to the last four registers.
  device->WriteMemory(words, kRegisterWord + 28);
  device->ReadMemory(buffer, kRegisterWord + 28);
  const std::vector<RequestRecord> records = card->Requests();
  ASSERT_EQ(records.size(), 2u);
  for (const RequestRecord& r : records) {
    EXPECT_EQ(r.address, uint64_t{kRegisterWord + 28} * 4);
    EXPECT_EQ(r.bytes, 16u);
  }
  EXPECT_EQ(card->StoredRegister(29), 0x5A5A5A5Au);
  EXPECT_EQ(buffer[4], 0x11111111u) << "the rest of the buffer is left alone";
}

TEST_F(TriggerCardFileTest, FailedRequestsRaiseReadOrWriteCodes) {
  uint32_t value = 0;
  std::vector<uint32_t> buffer(4);
  card->InjectFailure(Request::RegisterRead);
  card->InjectFailure(Request::MemoryRead);
  EXPECT_EQ(ThrownCode([&] { device->ReadRegister(23, value); }), 13003);
  EXPECT_EQ(ThrownCode([&] { device->ReadMemory(buffer, 0); }), 13003);
  card->InjectFailure(Request::RegisterWrite);
  card->InjectFailure(Request::MemoryWrite);
  EXPECT_EQ(ThrownCode([&] { device->WriteRegister(16, 1); }), 13004);
  EXPECT_EQ(ThrownCode([&] { device->WriteMemory(buffer, 0); }), 13004);
  // A failed request leaves the handle open, so the same device works again as soon as the card
  // answers.
  card->ClearFailures();
  card->SetPosition(777);
  device->ReadRegister(23, value);
  EXPECT_EQ(value, 777u);
}

TEST_F(TriggerCardFileTest, PausedWriteStartsWithinOnePollOfTheRelease) {
  device->SetUploadPaused(true);
  const std::vector<uint32_t> words = {1, 2, 3};
  const int64_t start = clock.NowMs();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    device->WriteMemory(words, 100);
    done = true;
  });
  // Only the writer's 50 ms polls move the clock here, so 500 ms of progress means about ten
  // rounds in the pause loop.
  ASSERT_TRUE(Eventually([&] { return clock.NowMs() >= start + 500; })) << "the writer polls";
  EXPECT_FALSE(done);
  EXPECT_TRUE(card->Requests(Request::MemoryWrite).empty());
  device->SetUploadPaused(false);
  // Read after the pause is lifted, so at most one poll sleep can still end before the writer sees
  // the change. Taken earlier, it would let further polls slip in between and break the limit of
  // 50. If the write came first, the difference is zero or negative.
  const int64_t released = clock.NowMs();
  writer.join();
  const std::vector<RequestRecord> writes = card->Requests(Request::MemoryWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_LE(writes[0].atMs - released, 50);
  EXPECT_EQ(card->Memory(100, 3), words);
}

TEST_F(TriggerCardFileTest, ClosingEndsAPausedWriteWithoutWriting) {
  device->SetUploadPaused(true);
  const int64_t start = clock.NowMs();
  std::thread writer([&] { device->WriteMemory(std::vector<uint32_t>{1, 2, 3}, 100); });
  // Clock progress proves that the writer is already inside WriteMemory and counted as an active
  // call. Without this wait the reset below could clear the pointer before the thread had used it.
  ASSERT_TRUE(Eventually([&] { return clock.NowMs() >= start + 200; }));
  // Waits for the writer to leave the device (the sanitizer runs see any access after).
  device.reset();
  writer.join();
  EXPECT_TRUE(card->Requests(Request::MemoryWrite).empty());
  // Word 100 still holds the zero from the clearing in the constructor.
  EXPECT_EQ(card->Memory(100, 1), std::vector<uint32_t>{0});
}

TEST_F(TriggerCardDeviceTest, SimulationTouchesNoDevice) {
  TriggerCardSim first(Card(Kind::TR8, TriggerCardSim::kFirstName, 0));
  const int64_t start = clock.NowMs();
  ASSERT_EQ(Make(0, 15, /*simulation=*/true), 0);
  EXPECT_TRUE(device->IsSimulation());
  EXPECT_EQ(device->GetClockHz(), 34'000'000.0);
  EXPECT_EQ(device->GetDeviceName(), TriggerCardSim::kFirstName);
  // Values that no access would leave by chance, since a simulated read must return without
  // touching its output.
  uint32_t value = 0xCAFE;
  std::vector<uint32_t> buffer(2, 7);
  device->ReadRegister(24, value);
  device->WriteRegister(16, 1);
  device->ReadMemory(buffer, 0);
  device->SetUploadPaused(true);
  device->WriteMemory(buffer, 0);  // returns at once, also while paused
  EXPECT_EQ(value, 0xCAFEu);
  EXPECT_EQ(buffer, std::vector<uint32_t>(2, 7));
  EXPECT_EQ(clock.NowMs(), start);
  EXPECT_TRUE(first.Requests().empty());
}

TEST_F(TriggerCardDeviceTest, HeadsShareOneContinueEvent) {
  // Simulation is enough here, because the event reference is bound before the constructor returns
  // early.
  ASSERT_EQ(Make(0, 15, true), 0);
  TriggerCardDevice other(1, 15, true, &pacer);
  EXPECT_EQ(&device->GetContinueEvent(), &other.GetContinueEvent());
  EXPECT_EQ(other.GetContinueEvent().Name(), "tcHardware/continueUpdate");
  // The event lives as long as the process, so an earlier user may have left it set.
  device->GetContinueEvent().Reset();
  other.GetContinueEvent().Set();
  EXPECT_TRUE(device->GetContinueEvent().TryConsume());
  EXPECT_FALSE(device->GetContinueEvent().IsSet()) << "auto reset";
}

}  // namespace
