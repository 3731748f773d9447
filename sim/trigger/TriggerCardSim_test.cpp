// The simulated trigger cards at the driver boundary: requests encoded here by hand, as
// a driver client would send them, through the platform's kernel-device table.
#include "sim/trigger/TriggerCardSim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/LastError.h"
#include "sim/trigger/FpgaCardSim.h"

namespace sim::trigger {
namespace {

constexpr uint32_t kRead = 0x222040;
constexpr uint32_t kWrite = 0x222044;
constexpr uint32_t kVersion = 0x226000;
constexpr uint32_t kSize = 0x226004;
constexpr uint64_t kRegisterFile = 0x400000;  // byte offset of the PCI cards' registers

// A raw driver client over one handle.
class Client {
 public:
  explicit Client(const std::string& name) : device_(platform::OpenKernelDevice(name)) {}
  bool Open() const { return device_ != nullptr; }

  // The register value, or -(error).
  int64_t Read(uint32_t address) {
    uint32_t value = 0;
    uint32_t n = 0;
    if (!device_->IoControl(kRead, std::as_bytes(std::span(&address, 1)), std::as_writable_bytes(std::span(&value, 1)), n))
      return -static_cast<int64_t>(platform::GetLastError());
    EXPECT_EQ(n, 4u);
    return value;
  }
  uint32_t Write(uint32_t address, uint32_t value) {
    const uint32_t in[2] = {address, value};
    uint32_t out = 0;
    uint32_t n = 0;
    return device_->IoControl(kWrite, std::as_bytes(std::span(in)), std::as_writable_bytes(std::span(&out, 1)), n)
               ? 0
               : platform::GetLastError();
  }
  int64_t Query(uint32_t code) {
    uint32_t value = 0;
    uint32_t n = 0;
    if (!device_->IoControl(code, {}, std::as_writable_bytes(std::span(&value, 1)), n))
      return -static_cast<int64_t>(platform::GetLastError());
    return value;
  }
  uint32_t WriteFile(uint64_t offset, const std::vector<uint32_t>& words) {
    uint32_t n = 0;
    return device_->WriteAt(offset, std::as_bytes(std::span(words)), n) ? 0 : platform::GetLastError();
  }
  uint32_t ReadFile(uint64_t offset, std::vector<uint32_t>& words) {
    uint32_t n = 0;
    return device_->ReadAt(offset, std::as_writable_bytes(std::span(words)), n) ? 0 : platform::GetLastError();
  }
  platform::KernelDevice& Device() { return *device_; }

 private:
  std::unique_ptr<platform::KernelDevice> device_;
};

TriggerCardSim::Config PciConfig(TriggerCardSim::Kind kind, platform::ManualClock& clock, int head = 0, int pin = 15) {
  TriggerCardSim::Config c;
  c.kind = kind;
  c.indexHead = head;
  c.indexPin = pin;
  c.clock = &clock;
  return c;
}

TEST(TriggerCardSimTest, Tr8CounterFollowsTheClockAndRegisterNineStandsStill) {
  platform::ManualClock clock;
  TriggerCardSim::Config c = PciConfig(TriggerCardSim::Kind::TR8, clock);
  c.counterStart = 0xFFFFFFFFu - 10000;
  TriggerCardSim card(c);
  Client host(TriggerCardSim::kFirstName);
  ASSERT_TRUE(host.Open());
  EXPECT_EQ(host.Read(24), 0xFFFFFFFFu - 10000);
  EXPECT_EQ(host.Read(9), host.Read(9));
  clock.Advance(1);
  EXPECT_EQ(host.Read(24), 34000u - 10001u) << "wraps at 2^32";
  card.SetClockRate(0);
  clock.Advance(5);
  EXPECT_EQ(host.Read(24), 34000u - 10001u);
}

TEST(TriggerCardSimTest, TrCounterMovesOnEveryReadAndInputFifteenReadsInverted) {
  platform::ManualClock clock;
  TriggerCardSim card(PciConfig(TriggerCardSim::Kind::TR, clock, /*head=*/1, /*pin=*/15));
  Client host(TriggerCardSim::kFirstName);
  const int64_t a = host.Read(9);
  const int64_t b = host.Read(9);
  EXPECT_NE(a, b) << "the clock stands still, the counter does not";
  EXPECT_EQ(host.Read(12) & 0x8000, 0) << "second head: index high, read inverted";
  card.SetInputs(0x0001);
  EXPECT_EQ(host.Read(12) & 0xFFFF, 0x0001);
  EXPECT_EQ(card.RegisterCount(), 13u);
  EXPECT_EQ(host.Read(13), -EINVAL);
}

TEST(TriggerCardSimTest, TrIndexOnPinZeroAndUnusedInputFifteen) {
  platform::ManualClock clock;
  TriggerCardSim card(PciConfig(TriggerCardSim::Kind::TR, clock, /*head=*/1, /*pin=*/0));
  Client host(TriggerCardSim::kFirstName);
  EXPECT_EQ(host.Read(12) & 0xFFFF, 0x8001) << "pin 0 high; low input 15 reads high";
}

TEST(TriggerCardSimTest, Tr8ShowsTheIndexOnlyWhileSelected) {
  platform::ManualClock clock;
  TriggerCardSim card(PciConfig(TriggerCardSim::Kind::TR8, clock, /*head=*/1, /*pin=*/15));
  Client host(TriggerCardSim::kFirstName);
  EXPECT_EQ(host.Read(25) & 0x8000, 0) << "unselected: the second head's card looks like the first's";
  ASSERT_EQ(host.Write(31, 0xF301), 0u);
  EXPECT_EQ(host.Read(25) & 0x8000, 0x8000);
  ASSERT_EQ(host.Write(31, 0xF300), 0u);
  EXPECT_EQ(host.Read(25) & 0x8000, 0);
}

TEST(TriggerCardSimTest, OutputsPositionAndRegisterFile) {
  platform::ManualClock clock;
  TriggerCardSim card(PciConfig(TriggerCardSim::Kind::TR8, clock));
  Client host(TriggerCardSim::kFirstName);
  card.SetPosition(-1234);
  EXPECT_EQ(host.Read(23), static_cast<uint32_t>(-1234));
  ASSERT_EQ(host.Write(25, 0x00810000), 0u);
  EXPECT_EQ(card.Outputs(), 0) << "without IOactive the I/O register drives nothing";
  ASSERT_EQ(host.Write(16, 0x20), 0u);
  ASSERT_EQ(host.Write(25, 0x00810000), 0u);
  EXPECT_EQ(card.Outputs(), 0x0081);
  EXPECT_EQ(host.Read(25) >> 16, 0x0081);

  // Words written after the memory are register writes.
  ASSERT_EQ(host.WriteFile(kRegisterFile, {1, 2, 3, 4, 5, 6, 7, 8}), 0u);
  for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(card.StoredRegister(n), n + 1);
  std::vector<uint32_t> regs(2);
  ASSERT_EQ(host.ReadFile(kRegisterFile + 23 * 4, regs), 0u);
  EXPECT_EQ(regs[0], static_cast<uint32_t>(-1234));

  std::vector<uint32_t> beyond(2);
  EXPECT_EQ(host.ReadFile(kRegisterFile + 31 * 4, beyond), static_cast<uint32_t>(EINVAL)) << "runs past the file";
  EXPECT_EQ(host.WriteFile(2, {1}), static_cast<uint32_t>(EINVAL)) << "misaligned";
  ASSERT_EQ(host.WriteFile(8, {0xAB}), 0u);
  EXPECT_EQ(card.Memory(2, 1), std::vector<uint32_t>{0xAB});
}

TEST(TriggerCardSimTest, MalformedRequestsAreRefused) {
  platform::ManualClock clock;
  TriggerCardSim card(PciConfig(TriggerCardSim::Kind::TR8, clock));
  Client host(TriggerCardSim::kFirstName);
  EXPECT_EQ(host.Read(32), -EINVAL);
  EXPECT_EQ(host.Write(40, 1), static_cast<uint32_t>(EINVAL));
  EXPECT_EQ(host.Query(kSize), -ENOTTY) << "a PCI card has no size request";
  EXPECT_EQ(host.Query(0x1234), -ENOTTY);
  const uint32_t address = 24;
  uint16_t small = 0;
  uint32_t n = 0;
  EXPECT_FALSE(host.Device().IoControl(kRead, std::as_bytes(std::span(&address, 1)),
                                       std::as_writable_bytes(std::span(&small, 1)), n));
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(EINVAL));
}

TEST(TriggerCardSimTest, InjectedFailuresAndTheRecord) {
  platform::ManualClock clock;
  TriggerCardSim card(PciConfig(TriggerCardSim::Kind::TR8, clock));
  card.InjectFailure(Request::Open, 1, EBUSY);
  EXPECT_FALSE(Client(TriggerCardSim::kFirstName).Open());
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(EBUSY));
  Client host("\\\\.\\TRIGGERCARD1");
  ASSERT_TRUE(host.Open()) << "the failure was for one open only";

  card.InjectFailure(Request::RegisterWrite, 2);
  EXPECT_EQ(host.Write(3, 7), SimCard::kInjectedError);
  EXPECT_EQ(host.Write(3, 8), SimCard::kInjectedError);
  EXPECT_EQ(host.Write(3, 9), 0u);
  EXPECT_EQ(card.StoredRegister(3), 9u);
  card.InjectFailure(Request::MemoryWrite);
  clock.Advance(7);
  EXPECT_EQ(host.WriteFile(0x40, {1, 2}), SimCard::kInjectedError);
  EXPECT_EQ(card.Memory(0x10, 1), std::vector<uint32_t>{0});
  card.ClearFailures();
  EXPECT_EQ(host.WriteFile(0x40, {1, 2}), 0u);

  const std::vector<RequestRecord> opens = card.Requests(Request::Open);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].error, static_cast<uint32_t>(EBUSY));
  EXPECT_EQ(opens[1].deviceName, TriggerCardSim::kFirstName);
  const std::vector<RequestRecord> writes = card.Requests(Request::RegisterWrite);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2].address, 3u);
  EXPECT_EQ(writes[2].value, 9u);
  const std::vector<RequestRecord> memory = card.Requests(Request::MemoryWrite);
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[0].address, 0x40u);
  EXPECT_EQ(memory[0].bytes, 8u);
  EXPECT_NE(memory[0].error, 0u);
  EXPECT_EQ(memory[1].error, 0u);
  EXPECT_EQ(memory[1].atMs, clock.NowMs());
}

TEST(TriggerCardSimTest, NameGoesWithTheCardAndHandlesOutliveIt) {
  platform::ManualClock clock;
  std::unique_ptr<Client> host;
  {
    TriggerCardSim card(PciConfig(TriggerCardSim::Kind::TR8, clock));
    EXPECT_THROW(TriggerCardSim again(PciConfig(TriggerCardSim::Kind::TR, clock)), std::logic_error);
    host = std::make_unique<Client>(TriggerCardSim::kFirstName);
    ASSERT_TRUE(host->Open());
  }
  EXPECT_FALSE(Client(TriggerCardSim::kFirstName).Open());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND_CODE);
  EXPECT_EQ(host->Write(3, 1), 0u);
}

TEST(TriggerCardSimTest, Tr8ControlPointersAndDebugAreTheCardsOwn) {
  platform::ManualClock clock;
  TriggerCardSim card(PciConfig(TriggerCardSim::Kind::TR8, clock));
  Client host(TriggerCardSim::kFirstName);
  ASSERT_EQ(host.Write(16, 0x41), 0u);
  EXPECT_EQ(host.Read(16), 0x1) << "the card clears Skip as it takes it";
  ASSERT_EQ(host.Write(16, 0x89), 0u);
  EXPECT_EQ(host.Read(16), 0x89) << "a software trigger stays set while no instruction waits for it";
  ASSERT_EQ(host.Write(17, 0xFFFFFFFF), 0u);
  EXPECT_EQ(host.Read(17), 0x1FFFF) << "a pointer names a slot of the ring";
  ASSERT_EQ(host.Write(18, 0x20005), 0u);
  EXPECT_EQ(host.Read(18), 5);

  card.SetDebugFlags(0, 0x800 | 0x200 | 0x100 | 0x10);
  EXPECT_EQ(host.Read(27), 0xB00) << "only IsCal, ErrPosCode and ErrPosDiff are the test's";
  ASSERT_EQ(host.Write(27, 0), 0u);
  EXPECT_EQ(host.Read(27), 0xB00);

  // An instruction written into registers 0-7 becomes the card's running one.
  ASSERT_EQ(host.WriteFile(kRegisterFile, {0x60006, 0x7, 1234, 34, 0x81, 12, 0, 1}), 0u);
  EXPECT_EQ(host.Read(19), 0x60006);
  EXPECT_EQ(host.Read(21), 1234);
  EXPECT_EQ(host.Read(29), 0x81);
  EXPECT_EQ(host.Read(30), 12);
  EXPECT_EQ(card.Outputs(), 0) << "it does not run while the card is not active and Running";
}

TEST(TriggerCardSimTest, TrResetTakenBitAndThePipe) {
  platform::ManualClock clock;
  TriggerCardSim card(PciConfig(TriggerCardSim::Kind::TR, clock));
  Client host(TriggerCardSim::kFirstName);
  ASSERT_EQ(host.Write(6, 0x1), 0u);
  EXPECT_EQ(host.Read(6), 0x1);
  ASSERT_EQ(host.Write(6, 0x3), 0u);
  EXPECT_EQ(host.Read(6), 0x80000003) << "active and Running together: the reset has taken";
  ASSERT_EQ(host.Write(6, 0x80000002), 0u);
  EXPECT_EQ(host.Read(6), 0x2) << "cleared with active; the host cannot set it";
  ASSERT_EQ(host.Write(6, 0x80000003), 0u);
  EXPECT_EQ(host.Read(6), 0x80000003);

  ASSERT_EQ(host.Write(12, 0x00010000), 0u);
  EXPECT_EQ(card.Outputs(), 0) << "without IOactive";
  ASSERT_EQ(host.Write(6, 0x4), 0u);
  ASSERT_EQ(host.Write(12, 0x00010000), 0u);
  EXPECT_EQ(card.Outputs(), 1);
  // The pipe drives its outputs at once.
  ASSERT_EQ(host.Write(0, 0), 0u);
  ASSERT_EQ(host.Write(1, 0x8F | 7u << 16 | 2u << 20), 0u);
  EXPECT_EQ(card.Outputs(), 0x8F);
  const std::vector<OutputEdge> edges = card.Edges(0);
  ASSERT_FALSE(edges.empty());
  EXPECT_EQ(edges.back().slot, -1);
  EXPECT_TRUE(edges.back().rising);
}

TEST(FpgaCardSimTest, BlocksGlobalRegisterAndQueries) {
  platform::ManualClock clock;
  FpgaCardSim::Config c;
  c.clock = &clock;
  c.counterStart = 500;
  FpgaCardSim card(c);
  Client first(FpgaCardSim::kName);
  Client second(FpgaCardSim::kName);
  ASSERT_TRUE(first.Open());
  ASSERT_TRUE(second.Open()) << "both heads hold the card at once";
  EXPECT_EQ(first.Query(kSize), 0x1000000);
  EXPECT_EQ(first.Query(kVersion), 0x010000);
  card.SetSizeAnswer(0x400000);
  EXPECT_EQ(second.Query(kSize), 0x400000);

  ASSERT_EQ(first.Write(0xA00 + 4 * 5, 11), 0u);
  ASSERT_EQ(second.Write(0xC00 + 4 * 5, 22), 0u);
  ASSERT_EQ(first.Write(20, 33), 0u);
  EXPECT_EQ(card.StoredRegister(0, 5), 11u);
  EXPECT_EQ(card.StoredRegister(1, 5), 22u);
  EXPECT_EQ(card.GlobalRegister(), 33u);
  card.SetPosition(1, 4242);
  EXPECT_EQ(first.Read(0xC00 + 4 * 23), 4242);
  EXPECT_EQ(first.Read(0xA00 + 4 * 23), 0);
  clock.Advance(2);
  EXPECT_EQ(first.Read(0xA00 + 4 * 24), 500 + 68000);
  EXPECT_EQ(first.Read(0xC00 + 4 * 24), 500 + 68000) << "one clock on the card";
  for (uint32_t bad : {0u, 24u, 0xA02u, 0xA80u, 0xBFCu, 0xC80u})
    EXPECT_EQ(first.Read(bad), -EINVAL) << std::hex << bad;

  ASSERT_EQ(second.WriteFile(uint64_t{FpgaCardSim::kHeadMemoryWords} * 4 + 12, {9, 8}), 0u);
  EXPECT_EQ(card.Memory(FpgaCardSim::kHeadMemoryWords + 3, 2), (std::vector<uint32_t>{9, 8}));
  EXPECT_EQ(first.WriteFile(0x1000000 - 4, {1, 2}), static_cast<uint32_t>(EINVAL));
}


// A card limited to a few records keeps the newest requests and edges, whatever it held
// before the limit, and counts the edges it dropped.
TEST(TriggerCardSimTest, LimitedRecordsKeepTheNewest) {
  platform::ManualClock clock;
  TriggerCardSim card(PciConfig(TriggerCardSim::Kind::TR, clock));
  Client host(TriggerCardSim::kFirstName);
  ASSERT_EQ(host.Write(6, 0x4), 0u);  // IOactive: I/O writes drive the outputs
  for (uint32_t v = 1; v <= 6; ++v) ASSERT_EQ(host.Write(12, (v % 2) << 16), 0u);
  ASSERT_GE(card.Edges(0).size(), 6u);
  ASSERT_GE(card.Requests().size(), 7u);

  card.LimitRecords(3, 2);
  EXPECT_EQ(card.Requests().size(), 3u);
  EXPECT_EQ(card.Edges(0).size(), 2u);
  ASSERT_EQ(host.Write(12, 1u << 16), 0u);
  ASSERT_EQ(host.Write(11, 42), 0u);
  const std::vector<RequestRecord> requests = card.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests.back().address, 11u);
  EXPECT_EQ(requests.back().value, 42u);
  const std::vector<OutputEdge> edges = card.Edges(0);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_TRUE(edges.back().rising) << "the newest edge is the last write's";
  EXPECT_FALSE(edges.front().rising);
  SimCard& asCard = card;
  std::lock_guard<std::mutex> lock(asCard.Lock());
  EXPECT_GE(asCard.Engine(0).DroppedEdges(), 5u);
}

}  // namespace
}  // namespace sim::trigger
