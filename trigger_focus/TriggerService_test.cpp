// ORVIX_CONCURRENCY_TEST: the trigger command layer's service side against simulated
// cards: the TR card's repeated reset, the time test trigger, the servo handshake test
// stopped from another thread, the memory test with a stuck bit and the status text.
// Time is a manual clock that the stepping pacer moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "platform/KernelDevice.h"
#include "platform/LastError.h"
#include "sim/trigger/FpgaCardSim.h"
#include "sim/trigger/TriggerCardSim.h"
#include "tests/support/ForwardingKernelDevice.h"
#include "tests/support/TestEnvironment.h"
#include "trigger_focus/TriggerCommands.h"

namespace {

using namespace triggercard;
using sim::trigger::FpgaCardSim;
using sim::trigger::Request;
using sim::trigger::RequestRecord;
using sim::trigger::TriggerCardSim;

const std::string kKey = std::string(kRegistryRootKey) + "Heads\\FirstHead\\Trigger\\";
constexpr uint32_t kReadRegisterCode = 0x222040;
constexpr uint32_t kWriteRegisterCode = 0x222044;

bool Reported(int32_t code, const std::string& text) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo().find(text) != std::string::npos) return true;
  return false;
}

// The I/O part of a status text: the two halves, then a line per shown input and output.
std::string IoLines(uint32_t io, const char* afterOut) {
  char head[64];
  std::snprintf(head, sizeof head, "In:0x%04X Out:0x%04X%s\nInput\n", io & 0xFFFF, io >> 16, afterOut);
  std::string text = head;
  for (int line = 0; line < 16; ++line) {
    if ((line >= 4 && line <= 7) || line == 11) continue;
    text += std::string(kLineNames[line].shortName) + "\t: " + ((io >> line) & 1 ? "1" : "0") + " \t " +
            kLineNames[line].input + "\n";
  }
  text += " \nOutput\n";
  for (int line = 0; line < 16; ++line) {
    if (line == 4 || line == 7) continue;
    text += std::string(kLineNames[line].shortName) + "\t: " + ((io >> (16 + line)) & 1 ? "1" : "0") + " \t " +
            kLineNames[line].output + "\n";
  }
  return text;
}

// A card in front of a simulated one (opened under its own name) with faults a sound
// card never shows: TR CONTROL bit 31 stays clear until the card has been started
// (active and Running written together) a given number of times, and memory bits that
// read back as 0.
class FaultyCardFront {
 public:
  FaultyCardFront(const std::string& name, const std::string& cardName)
      : front_(name, cardName, [this](std::unique_ptr<platform::KernelDevice> inner) {
          return std::make_unique<Device>(std::move(inner), *this);
        }) {}

  std::atomic<int> resetTakesOnStart{1};
  std::atomic<uint32_t> stuckWord{UINT32_MAX};
  std::atomic<uint32_t> stuckBits{0};
  std::atomic<int> starts{0};

 private:
  class Device final : public ForwardingKernelDevice {
   public:
    Device(std::unique_ptr<platform::KernelDevice> inner, FaultyCardFront& owner)
        : ForwardingKernelDevice(std::move(inner)), owner_(owner) {}

   protected:
    uint32_t DoIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                         uint32_t& returned) override {
      uint32_t address = 0, value = 0;
      if (in.size() >= 4) std::memcpy(&address, in.data(), 4);
      if (code == kWriteRegisterCode && in.size() >= 8 && address == TR_CONTROL) {
        std::memcpy(&value, in.data() + 4, 4);
        const uint32_t started = kTrControlActive | kTrControlRunning;
        if ((value & started) == started) ++owner_.starts;
      }
      if (const uint32_t error = ForwardingKernelDevice::DoIoControl(code, in, out, returned)) return error;
      if (code == kReadRegisterCode && address == TR_CONTROL && returned >= 4 &&
          owner_.starts.load() < owner_.resetTakesOnStart.load()) {
        std::memcpy(&value, out.data(), 4);
        value &= ~kTrControlResetDone;
        std::memcpy(out.data(), &value, 4);
      }
      return 0;
    }
    uint32_t DoReadAt(uint64_t offset, std::span<std::byte> buffer, uint32_t& moved) override {
      if (const uint32_t error = ForwardingKernelDevice::DoReadAt(offset, buffer, moved)) return error;
      const uint64_t at = uint64_t{owner_.stuckWord.load()} * 4;
      if (at >= offset && at + 4 <= offset + moved) {
        uint32_t word = 0;
        std::memcpy(&word, buffer.data() + (at - offset), 4);
        word &= ~owner_.stuckBits.load();
        std::memcpy(buffer.data() + (at - offset), &word, 4);
      }
      return 0;
    }

   private:
    FaultyCardFront& owner_;
  };

  KernelDeviceFront front_;
};

class TriggerServiceTest : public ::testing::Test {
 protected:
  void Configure(uint32_t type, uint32_t hardwareType) {
    RegistryAccess r;
    r.WriteDword(kKey, "Type", type);
    r.WriteDword(kKey, "HardwareType", hardwareType);
    r.WriteDword(kKey, "IsActive[bool]", 1);
  }
  TriggerCardSim::Config Pci(TriggerCardSim::Kind kind, const std::string& name = TriggerCardSim::kFirstName) {
    TriggerCardSim::Config c;
    c.kind = kind;
    c.deviceName = name;
    c.clock = &env.Clock();
    return c;
  }
  std::unique_ptr<TriggerCommands> Make() {
    TriggerCommands::Options o;
    o.pacer = &pacer;
    return std::make_unique<TriggerCommands>(0, nullptr, o);
  }
  // The register writes of one number (TR8 and TR cards: the address is the number).
  static std::vector<RequestRecord> Writes(const sim::trigger::SimCard& card, uint64_t address) {
    std::vector<RequestRecord> out;
    for (const RequestRecord& r : card.Requests(Request::RegisterWrite))
      if (r.address == address) out.push_back(r);
    return out;
  }
  static int ControlStarts(const sim::trigger::SimCard& card, uint32_t control, uint32_t bits) {
    int n = 0;
    for (const RequestRecord& r : Writes(card, control)) n += (r.value & bits) == bits ? 1 : 0;
    return n;
  }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
};

TEST_F(TriggerServiceTest, TrCardIsResetAgainUntilItsResetTakes) {
  struct Case {
    int takesOn;
    int resets;
  };
  for (const Case k : {Case{1, 1}, Case{3, 3}, Case{20, 11}}) {
    SCOPED_TRACE(k.takesOn);
    TriggerCardSim card(Pci(TriggerCardSim::Kind::TR, TriggerCardSim::kSecondName));
    FaultyCardFront front(TriggerCardSim::kFirstName, TriggerCardSim::kSecondName);
    Configure(1, 0);
    auto t = Make();
    front.resetTakesOnStart = front.starts.load() + k.takesOn;
    card.ClearRequests();
    t->ResetCard(2, -2);
    // Each reset ends by starting the card; the last one leaves it with the reset taken.
    EXPECT_EQ(ControlStarts(card, TR_CONTROL, kTrControlActive | kTrControlRunning), k.resets);
    EXPECT_EQ(card.StoredRegister(TR_CMDMEMORY_POINTER), 1u);
    EXPECT_EQ(card.Outputs(), 0x8F);
  }
}

TEST_F(TriggerServiceTest, TimeTestTriggerFillsTheDurationWithPeriodTicks) {
  TriggerCardSim card(Pci(TriggerCardSim::Kind::TR8));
  Configure(0, 0);
  auto t = Make();
  EXPECT_FALSE(t->PrepareTimeTestTrigger(0, 0.14));
  ASSERT_TRUE(t->PrepareTimeTestTrigger(5000, 0.14));
  EXPECT_TRUE(Reported(2029, "Test-Trigger produced: 35715"));
  const uint32_t ticks = t->GetTicks(0.14);
  EXPECT_EQ(ticks, 4760u);  // 0.14 ms of the 34 MHz card clock
  ASSERT_EQ(t->GetCount() - t->GetUploaded(), 35716 - 128) << "one chunk went up";
  ASSERT_EQ(t->GetTestLastSlot(), 35715);
  for (int32_t i = 0; i < 35715; ++i) {
    const Tr8Instruction& s = *t->Tr8Slot(i);
    ASSERT_EQ(s.trigger, kCommandRelativeTime) << i;
    ASSERT_EQ(s.time, ticks) << i;
    ASSERT_EQ(s.output & 1, i % 2 == 0 ? 1u : 0u) << i;
  }
  EXPECT_EQ(t->Tr8Slot(35715)->trigger, kCommandSoftTR);
  // The card holds the first chunk from slot 2 on.
  EXPECT_EQ(card.Memory(2 * 8, 8)[3], ticks);
}

TEST_F(TriggerServiceTest, ServoHandshakeTestStepsUntilStoppedFromAnotherThread) {
  TriggerCardSim card(Pci(TriggerCardSim::Kind::TR8));
  Configure(0, 0);
  auto t = Make();
  const uint32_t before = card.StoredRegister(TR8_CONTROL);
  card.ClearRequests();
  std::thread runner([&] { t->RunCardTest(801); });
  // Stop once the second round has begun.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t writesAtStop = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t n = Writes(card, TR8_ACTUAL_IO).size();
    if (n >= 7) {
      EXPECT_NE(card.StoredRegister(TR8_CONTROL) & 0x20, 0u) << "IOactive while the test drives the outputs";
      t->RunCardTest(802);
      writesAtStop = Writes(card, TR8_ACTUAL_IO).size();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  ASSERT_GE(writesAtStop, 7u);
  const std::vector<RequestRecord> io = Writes(card, TR8_ACTUAL_IO);
  EXPECT_LE(io.size(), writesAtStop + 1) << "at most the step under way when the stop came";
  const uint32_t round[5] = {0x20000, 0x40000, 0x80000, 0xE0000, 0};
  for (size_t i = 0; i < io.size(); ++i) {
    EXPECT_EQ(io[i].value, round[i % 5]) << i;
    if (i > 0) {
      EXPECT_EQ(io[i].atMs - io[i - 1].atMs, 1000) << i;
    }
  }
  // CONTROL got 0x20 for the test and is written back as read, with 0x20 cleared.
  const std::vector<RequestRecord> control = Writes(card, TR8_CONTROL);
  ASSERT_GE(control.size(), 2u);
  EXPECT_EQ(control.front().value, before | 0x20);
  EXPECT_EQ(control.back().value, before & ~0x20u);
  EXPECT_TRUE(Reported(4112, "FirstHead\\stopping triggercard-servo handshake test"));
  EXPECT_FALSE(TriggerCommands::servoTestRunning.load());
}

TEST_F(TriggerServiceTest, ServoHandshakeTestOnFpgaDrivesBothHeadBlocks) {
  FpgaCardSim fpga(FpgaCardSim::Config{34'000'000.0, 0, 0x010000, &env.Clock()});
  Configure(1, 1);
  auto t = Make();
  fpga.ClearRequests();
  std::thread runner([&] { t->RunCardTest(801); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && Writes(fpga, FpgaCardSim::kBlockBase[1] + 4 * 25).size() < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  t->RunCardTest(802);
  runner.join();
  const std::vector<RequestRecord> own = Writes(fpga, FpgaCardSim::kBlockBase[0] + 4 * 25);
  const std::vector<RequestRecord> other = Writes(fpga, FpgaCardSim::kBlockBase[1] + 4 * 25);
  ASSERT_GE(other.size(), 5u);
  ASSERT_EQ(own.size(), other.size());
  for (size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i].value, other[i].value) << i;
}

TEST_F(TriggerServiceTest, MemoryTestFindsAStuckBit) {
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "stuck bit" : "sound memory");
    ErrorList::Instance().Clear();
    TriggerCardSim card(Pci(TriggerCardSim::Kind::TR8, TriggerCardSim::kSecondName));
    FaultyCardFront front(TriggerCardSim::kFirstName, TriggerCardSim::kSecondName);
    Configure(0, 0);
    auto t = Make();
    if (stuck) {
      front.stuckWord = 0x54321;
      front.stuckBits = 0x00010000;
    }
    const uint32_t control = card.StoredRegister(TR8_CONTROL);
    t->RunCardTest(809);
    EXPECT_TRUE(Reported(4112, "FirstHead\\starting the memory test"));
    EXPECT_EQ(Reported(4112, "memory test failed"), stuck);
    EXPECT_EQ(Reported(4112, "passed memory test"), !stuck);
    // The first pattern with the bit set fails: 0x55555555 has bit 16 set.
    EXPECT_EQ(Reported(4112, "Test Pattern 0x55555555 ... FAIL"), stuck);
    EXPECT_TRUE(Reported(4112, "Test Pattern 0x00000000 ...pass"));
    EXPECT_EQ(card.StoredRegister(TR8_CONTROL), control) << "CONTROL is not touched";
  }
}

// The whole "255" text of a TR8 card in a known state: position, inputs, outputs of the
// reset, a command pointer above 65535 whose slot holds a known instruction.
TEST_F(TriggerServiceTest, StatusTextOfATr8CardInAKnownState) {
  TriggerCardSim card(Pci(TriggerCardSim::Kind::TR8));
  Configure(0, 0);
  auto t = Make();
  Tr8CardCommands& c = *t->GetTr8Card();
  card.SetPosition(12345);
  card.SetInputs(0x000A);  // X and the other head's Y in position, the own Y not
  for (const uint32_t bk : {0u, 0x2000u}) {
    SCOPED_TRACE(bk);
    c.SetLastOutputBits(bk, 0x2000);
    c.WriteRegister(TR8_ACTUAL_IO, (0x8Fu | bk) << 16);
    // A known instruction at slot 69999 and the command pointer after it.
    Tr8Instruction known;
    c.PositionGE(known, 0x8F, 4000);
    c.SetWriteIndex(69999);
    ASSERT_EQ(c.Upload(&known, 1, false), 1);
    uint32_t old = 0;
    c.ExchangeCommandPointer(70000, old);
    c.ExchangeDebugPointer(70100, old);

    std::string text = "255";
    ASSERT_TRUE(t->GetStatusText(text));

    uint32_t r[32] = {};
    for (uint32_t i = 0; i < 32; ++i) c.ReadRegister(i, r[i]);  // the manual clock stands: as the text read them
    ASSERT_EQ(r[TR8_ACTUAL_POS], 12345u);
    ASSERT_EQ(r[TR8_ACTUAL_IO], ((0x8Fu | bk) << 16) | 0xA);
    std::string e = "255Status of register map:\n";
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 10u, 16u, 17u, 18u, 23u, 24u, 25u, 26u, 27u}) {
      char line[128];
      std::snprintf(line, sizeof line, "%2d: \t%30s \t 0x%08x\n", static_cast<int>(i), Tr8RegisterName(i), r[i]);
      e += line;
    }
    const int32_t offset = c.GetPositionOffset();
    char position[160];
    std::snprintf(position, sizeof position, "\nActual Y-Position:  \n\t%d \xB5m \n\t(Register \"TR_ACTUAL_POS\": 0x%08x)\n",
                  (12345 - offset) / 10, 12345u);
    e += position;
    e += "\nActual servo inputs (In-Position Signals):\n\tX is true\n\tY1 (my head) is false\n\t"
         "Y2 (other head) is true\n\t\nTriggercard handshake: \n(Direct handshake between the triggercards. Only "
         "needed for exposure with two heads)\n\tOutput signal BK0 is false\n\t";
    e += bk != 0 ? "Output signal BK1 is true\n\t" : "Output signal BK1 is false\n";
    e += "Focus fix signal: \n\tOutput signal Z-Fix is true\n\t";
    // After the reset: active, IOactive and Running; the clear ones as blanks.
    ASSERT_EQ(r[TR8_CONTROL] & 0x1FF, kControlActive | kControlIOactive | kControlRunning);
    e += "\n\"CONTROL\" register status:\n\tactive " + std::string(8, ' ') + " " + std::string(10, ' ') + " " +
         std::string(11, ' ') + " " + std::string(12, ' ') + " IOactive " + std::string(4, ' ') + " Running " +
         std::string(7, ' ') + " \n";
    e += "\"DEBUG\" register status:\n\t";
    for (const BitText& b : kDebugTexts)
      e += ((r[TR8_DEBUGSTATUS] & b.bit) != 0 ? std::string(b.set) : std::string(std::strlen(b.set), ' ')) + " ";
    e += "\n\n";
    // Debug records of slots 70086 to 70100: the memory there is empty.
    for (int i = -14; i <= 0; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "\nDeb%3i: ", i);
      e += line;
    }
    e += "\nCurrent command (Cmd 0): " + Tr8InstructionText(known, 69999, offset, false, false);
    Tr8Instruction pipe;
    std::memcpy(&pipe, r, sizeof pipe);
    e += "Pipeln: " + Tr8InstructionText(pipe, -1, offset, false, false);
    for (int i = 1; i <= 15; ++i) {
      char head[16];
      std::snprintf(head, sizeof head, "Cmd%3i: ", i);
      e += head + Tr8InstructionText(Tr8Instruction{0, 0, 0, 0, 0, 0, 0, 0}, 69999 + i, offset, false, false);
    }
    e += "\nActual I/O Status:\n" + IoLines(r[TR8_ACTUAL_IO], " ");
    EXPECT_EQ(text, e);
  }
}

// The whole "255" text of a TR card: its sections, with a command pointer above 65535.
TEST_F(TriggerServiceTest, StatusTextOfATrCardInAKnownState) {
  TriggerCardSim card(Pci(TriggerCardSim::Kind::TR));
  Configure(1, 0);
  auto t = Make();
  TrCardCommands& c = *t->GetTrCard();
  card.SetPosition(-2500);
  card.SetInputs(0x0006);
  TrInstruction known;
  c.TimeRelative(known, 0x8F, 777);
  c.SetWriteIndex(69999);
  ASSERT_EQ(c.Upload(&known, 1, false), 1);
  uint32_t old = 0;
  c.ExchangeCommandPointer(70000, old);

  std::string text = "255";
  ASSERT_TRUE(t->GetStatusText(text));
  uint32_t r[13] = {};
  for (uint32_t i = 0; i < 13; ++i) c.ReadRegister(i, r[i]);
  ASSERT_EQ(r[TR_ACTUAL_POS_Y], static_cast<uint32_t>(-2500));
  std::string e = "255Status of register map:\n";
  for (uint32_t i = 0; i < 13; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "%2d: \t%22s \t 0x%08X (%10d)\n", static_cast<int>(i), TrRegisterName(i), r[i],
                  static_cast<int>(r[i]));
    e += line;
  }
  char position[160];
  std::snprintf(position, sizeof position, "\nActual Y-position: \n\t %d \xB5m \n\t(Register \"TR_ACTUAL_POS\": 0x%08x)\n",
                (-2500 - c.GetPositionOffset()) / 10, static_cast<uint32_t>(-2500));
  e += position;
  ASSERT_EQ(r[TR_CONTROL] & 0x18F, kTrControlActive | kTrControlIOactive | kTrControlRunning);
  e += "\n\"CONTROL\" register status:\n\tactive " + std::string(16, ' ') + " " + std::string(11, ' ') +
       " IOactive Running " + std::string(8, ' ') + " \n";
  e += "\nCurrent command (Cmd 0):\n " + TrInstructionText({r[TR_PARAMETER], r[TR_OUT_CTRL]}, false) + "\n";
  e += "\nPipeIn:\n " + TrInstructionText({r[TR_PARAM_PIPE], r[TR_OUT_CTRL_PIPE]}, false) + "\n";
  e += "\nNext Instructions:\n";
  for (int i = 0; i < 15; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "Cmd %3i: ", i);
    e += head + TrInstructionText(i == 0 ? known : TrInstruction{0, 0}, false) + "\n";
  }
  e += "\nActual I/O Status:\nIn:\t" + IoLines(r[TR_ACTUAL_IO], "");
  // The time counter moves with every read: its register line is taken from the text.
  const std::string nine = " 9: \t";
  const size_t at = text.find(nine), end = text.find('\n', at);
  const size_t expAt = e.find(nine), expEnd = e.find('\n', expAt);
  ASSERT_NE(at, std::string::npos);
  e.replace(expAt, expEnd - expAt, text.substr(at, end - at));
  EXPECT_EQ(text, e);
}

// The evaluation's log after a position test trigger: header, parameters, column titles
// and one line per card slot of the test, words 0-2 in decimal and the rest in hex.
TEST_F(TriggerServiceTest, EvaluationWritesTheTestSlotsToTheDailyLog) {
  TriggerCardSim card(Pci(TriggerCardSim::Kind::TR8));
  Configure(0, 0);
  auto t = Make();
  ASSERT_TRUE(t->StartPositionTestTrigger(0, 100, 10));
  env.Clock().SetWallMs(1'767'225'600'000 + 9'000);  // 2026-01-01 00:00:09 UTC, the zone of the test
  ASSERT_TRUE(t->EvaluateTestTrigger({250, 10, 4000}));
  EXPECT_EQ(t->GetTestLastSlot(), t->GetTestFirstSlot());
  const std::vector<std::string> lines = TestEnvironment::ReadLines(LogFile::DailyPath(".\\logs\\triggerDebugInfo1.log", 1));
  ASSERT_EQ(lines.size(), 2u + 3u + 10u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "01.01.2026 00:00:09   Evaluate Testtrigger");
  EXPECT_EQ(lines[3], "Step size: 250   Trigger distance: 10   Speed: 4000");
  EXPECT_EQ(lines[4], "Pos\tPos\tTime\tIO-Mask\tIO-Mask\tIO-Mask\tIO-Mask\tIO-Mask");
  // Card slots 0-9, where a run leaves its debug records; nothing ran, so slots 0 and 1
  // are empty and 2-9 hold the list's first instructions.
  for (uint32_t slot = 0; slot < 10; ++slot) {
    const std::vector<uint32_t> w = card.Memory(slot * 8, 8);
    std::string expected;
    for (uint32_t i = 0; i < 8; ++i) {
      char field[24];
      if (i < 3)
        std::snprintf(field, sizeof field, "%d\t", static_cast<int>(w[i]));
      else
        std::snprintf(field, sizeof field, "0x%x\t", w[i]);
      expected += field;
    }
    EXPECT_EQ(lines[5 + slot], expected) << slot;
  }
  EXPECT_TRUE(Reported(2029, "Test-Trigger evaluated."));
  // A second evaluation has nothing left to read: no more lines.
  ASSERT_TRUE(t->EvaluateTestTrigger({250, 10, 4000}));
  EXPECT_EQ(TestEnvironment::ReadLines(LogFile::DailyPath(".\\logs\\triggerDebugInfo1.log", 1)).size(), lines.size());
}

// The start line names the list size and the clock the card was measured at (a TR
// card's counter also moves with each read: a tick or two more).
TEST_F(TriggerServiceTest, StartLineShowsTheMeasuredCardClock) {
  struct Case {
    TriggerCardSim::Kind kind;
    uint32_t type;
    double hz;
    const char* prefix;
  };
  const Case cases[] = {
      {TriggerCardSim::Kind::TR8, 0, 34'000'000.0, "FirstHead\\ triggercard: 15k instructions PCI-frequency "},
      {TriggerCardSim::Kind::TR8, 0, 25'000'000.0, "FirstHead\\ triggercard: 15k instructions PCI-frequency "},
      {TriggerCardSim::Kind::TR, 1, 10'000'000.0, "FirstHead\\ triggercard: 255k instructions PCI-frequency "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hz);
    ErrorList::Instance().Clear();
    TriggerCardSim::Config config = Pci(k.kind);
    config.clockHz = k.hz;
    TriggerCardSim card(config);
    Configure(k.type, 0);
    auto t = Make();
    std::vector<std::string> lines;
    for (const Error& e : TestEnvironment::ListEntries(2029))
      if (e.GetLevel() == Error::INFO && e.GetInfo().rfind(k.prefix, 0) == 0) lines.push_back(e.GetInfo());
    ASSERT_EQ(lines.size(), 1u);
    const std::string number = lines[0].substr(std::strlen(k.prefix));
    ASSERT_EQ(number.back(), '\n');
    EXPECT_NEAR(std::stod(number), k.hz, k.kind == TriggerCardSim::Kind::TR ? 2.0 : 0.0) << lines[0];
  }
}

}  // namespace
