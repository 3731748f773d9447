// The diagnostic side of the trigger command layer: test triggers and their evaluation,
// the service tests that drive the card's lines by hand, and the status text.
#include <algorithm>
#include <cstring>
#include <vector>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/Numbers.h"
#include "platform/StringFormat.h"
#include "trigger_focus/TriggerCommands.h"

using namespace triggercard;
using platform::StringPrintf;

namespace {
constexpr uint32_t kFormatter = 0x1;
constexpr uint32_t kMaxRecordsPerRead = 1000;
constexpr uint32_t kIoActiveForTests = 0x20;
}  // namespace

bool TriggerCommands::AddTestInstruction(int32_t kind, int32_t parameter, uint32_t outputs) {
  if (!IsTr()) return AddInstruction(kind, parameter, outputs);
  if (count_ > static_cast<int32_t>(instructionMask_)) {
    overflowed_ = true;
    ++refusals_;
    return false;
  }
  TrInstruction& s = trList_[static_cast<size_t>(count_)];
  const TrCardCommands::Fields f = TrCardCommands::kResetFields;
  switch (kind) {
    case kPositionGE: trCard_->PositionGE(s, outputs, parameter, f); break;
    case kPositionLE: trCard_->PositionLE(s, outputs, parameter, f); break;
    case kTimeRelative: trCard_->TimeRelative(s, outputs, static_cast<uint32_t>(parameter), f); break;
    default: trCard_->SoftTrigger(s, outputs, f); break;
  }
  ++count_;
  return true;
}

bool TriggerCommands::StartPositionTestTrigger(int32_t fromUm, int32_t toUm, int32_t distanceUm) {
  if (distanceUm <= 0) return false;
  ResetCard(2, -2);
  testFirstSlot_ = count_;
  const int64_t from = int64_t{fromUm} * 10;
  const int64_t to = int64_t{toUm} * 10;
  const int64_t step = int64_t{distanceUm} * 10;
  uint32_t lastBefore = 0;
  int32_t produced = 0;
  bool on = true;
  auto add = [&](int32_t kind, int64_t p) {
    lastBefore = GetLastOutput();
    const uint32_t outputs = on ? lastBefore | kFormatter : lastBefore & ~kFormatter;
    on = !on;
    if (!AddTestInstruction(kind, static_cast<int32_t>(p), outputs)) return false;
    ++produced;
    return true;
  };
  if (from < to) {
    for (int64_t p = from; p < to; p += step)
      if (!add(kPositionGE, p)) break;
  } else {
    for (int64_t p = from; p > to; p -= step)
      if (!add(kPositionLE, p)) break;
  }
  if (produced == 0) lastBefore = 0;
  AddTestInstruction(kSoftTrigger, 0, lastBefore);
  testLastSlot_ = count_ - 1;
  UploadInstructions(false);
  SetControlBit(IsTr() ? kTrControlSoftTrigger : kControlSoftTrigger);
  Error(Error::DEBUG, 2029, -1, "Test-Trigger produced: %d", static_cast<int>(produced));
  return true;
}

bool TriggerCommands::PrepareTimeTestTrigger(double durationMs, double periodMs) {
  if (durationMs == 0) return false;
  ResetCard(2, -2);
  testFirstSlot_ = count_;
  const uint32_t step = std::max(GetTicks(periodMs), minPulseTicks_);
  uint32_t lastBefore = 0;
  int32_t produced = 0;
  bool on = true;
  for (int64_t k = 1;; ++k) {
    lastBefore = GetLastOutput();
    const uint32_t outputs = on ? lastBefore | kFormatter : lastBefore & ~kFormatter;
    on = !on;
    if (!AddTestInstruction(kTimeRelative, static_cast<int32_t>(step), outputs)) break;
    ++produced;
    if (periodMs * static_cast<double>(k) > durationMs || periodMs <= 0) break;
  }
  if (produced == 0) lastBefore = 0;
  AddTestInstruction(kSoftTrigger, 0, lastBefore);
  testLastSlot_ = count_ - 1;
  UploadInstructions(false);
  Error(Error::DEBUG, 2029, -1, "Test-Trigger produced: %d", static_cast<int>(produced));
  return true;
}

bool TriggerCommands::StartTestTrigger() {
  SetControlBit(IsTr() ? kTrControlSoftTrigger : kControlSoftTrigger);
  return true;
}

bool TriggerCommands::EvaluateTestTrigger(const TestTriggerParameters& parameters) {
  Error(Error::DEBUG, 2029, -1, "EvaluateTestTrigger: testTriggerLastWriteAddr: %d  testTriggerFirstWriteAddr: %d",
        static_cast<int>(testLastSlot_), static_cast<int>(testFirstSlot_));
  if (testFirstSlot_ < testLastSlot_) {
    LogFile log(head_ == 0 ? "logs\\triggerDebugInfo1.log" : "logs\\triggerDebugInfo2.log", kRegistryRootKey);
    if (log.is_open()) {
      Error(Error::DEBUG, 2029, -1, "Evaluate Test-Trigger: Log file opened");
      const platform::WallTime now = platform::ToLocal(platform::GetClock().WallMs());
      log << "\n\n"
          << StringPrintf("%02d.%02d.%04d %02d:%02d:%02d   Evaluate Testtrigger", now.day, now.month, now.year,
                          now.hour, now.minute, now.second)
          << "\n"
          << StringPrintf("Step size: %li   Trigger distance: %li   Speed: %li", static_cast<long>(parameters.stepSize),
                          static_cast<long>(parameters.triggerDistance), static_cast<long>(parameters.speed))
          << "\n"
          << "Pos\tPos\tTime\tIO-Mask\tIO-Mask\tIO-Mask\tIO-Mask\tIO-Mask\n";
      const uint32_t words = IsTr() ? kTrSlotWords : kTr8SlotWords;
      std::vector<uint32_t> buffer;
      for (uint32_t slot = static_cast<uint32_t>(testFirstSlot_); slot < static_cast<uint32_t>(testLastSlot_);) {
        const uint32_t n = std::min(kMaxRecordsPerRead, static_cast<uint32_t>(testLastSlot_) - slot);
        buffer.assign(size_t{n} * words, 0);
        ReadMemory(buffer, slot * words);
        for (uint32_t r = 0; r < n; ++r) {
          std::string line;
          for (uint32_t w = 0; w < words; ++w) {
            const uint32_t v = buffer[size_t{r} * words + w];
            line += w < 3 ? StringPrintf("%d\t", static_cast<int>(v)) : StringPrintf("0x%x\t", v);
          }
          log << line << "\n";
        }
        slot += n;
      }
      log.flush();
      log.close();
    }
  }
  testLastSlot_ = testFirstSlot_;
  Error(Error::DEBUG, 2029, -1, "Test-Trigger evaluated.");
  return true;
}

void TriggerCommands::ServiceStep(const char* text) { Error(4112, HeadKey() + text, Error::DEBUG); }

void TriggerCommands::WriteIo(uint32_t value, bool bothHeadsOnFpga) {
  WriteRegister(IoRegister(), value);
  if (bothHeadsOnFpga && fpgaCard_ && fpgaCard_->GetDevice() != nullptr && GetIsActive()) {
    try {
      fpgaCard_->GetDevice()->WriteOtherHeadRegister(TR8_ACTUAL_IO, value);
    } catch (int32_t) {
      // Service steps ignore register failures.
    }
  }
}

// False when the run flag was cleared.
bool TriggerCommands::Sleep(int64_t ms, const std::atomic<bool>* runFlag) {
  pacer_.SleepMs(ms);
  return runFlag == nullptr || runFlag->load();
}

void TriggerCommands::RunCardTest(int32_t code) {
  const bool outputTest = (code >= 801 && code <= 807 && code != 802) || code == 810 || code == 815 || code == 816 ||
                          code == 806;
  const bool fpga = fpgaCard_ != nullptr;
  uint32_t control = 0;
  if (outputTest) {
    ReadRegister(ControlRegister(), control);
    WriteRegister(ControlRegister(), control | kIoActiveForTests);
  }
  switch (code) {
    case 801:
      servoTestRunning = true;
      ServiceStep("starting triggercard-servo handshake test");
      while (servoTestRunning) {
        struct Phase {
          const char* text;
          uint32_t io;
        };
        const Phase phases[] = {
            {"setting clearance for the X servo", 0x20000},
            {"setting clearance for the own Y servo", 0x40000},
            {IsTr() ? "setting clearance for Y servo of the other head"
                    : "setting clearance for the Y servo of the other head",
             0x80000},
            {"setting clearance for all servos", 0xE0000},
            {nullptr, 0},
        };
        for (const Phase& p : phases) {
          if (p.text != nullptr) ServiceStep(p.text);
          WriteIo(p.io, fpga);
          if (!Sleep(1000, &servoTestRunning)) break;
        }
      }
      break;
    case 802:
      ServiceStep("stopping triggercard-servo handshake test");
      servoTestRunning = false;
      break;
    case 803:
      for (int i = 0; i < 2; ++i) {
        ServiceStep("switching handshake signals off");
        WriteIo(0);
        Sleep(100);
        ServiceStep("switching handshake signals on");
        WriteIo(0xE0000);
        Sleep(100);
      }
      break;
    case 804:
      ServiceStep("switching handshake signals on");
      WriteIo(0xE0000);
      break;
    case 805:
      ServiceStep("switching handshake signals off");
      WriteIo(0);
      break;
    case 806:
      cardTestRunning = true;
      ServiceStep("starting triggercard-triggercard handshake test");
      while (cardTestRunning) {
        struct Phase {
          const char* text;
          uint32_t io;
        };
        const Phase phases[] = {{"setting the handshake signal 0", 0x10000000},
                                {"setting the handshake signal 1", 0x20000000},
                                {"resetting the handshake signals", 0},
                                {"setting the handshake signal 0 and 1", 0x30000000},
                                {nullptr, 0}};
        for (const Phase& p : phases) {
          if (p.text != nullptr) ServiceStep(p.text);
          WriteIo(p.io);
          if (!Sleep(1000, &cardTestRunning)) break;
        }
      }
      break;
    case 807:
      ServiceStep("stopping triggercard-triggercard handshake test");
      cardTestRunning = false;
      break;
    case 809:
      MemoryTest();
      break;
    case 810:
      formatterTestRunning = true;
      ServiceStep("starting the triggercard-formatter signal test");
      while (formatterTestRunning) {
        ServiceStep("switching the trigger signal on");
        WriteIo(0x10000);
        if (!Sleep(500, &formatterTestRunning)) break;
        ServiceStep("switching the trigger signal off");
        WriteIo(0);
        if (!Sleep(500, &formatterTestRunning)) break;
      }
      WriteIo(0);
      break;
    case 811:
      ServiceStep("stopping the triggercard-formatter signal test");
      formatterTestRunning = false;
      for (int i = 0; i < 20; ++i) Sleep(100);
      break;
    case 815: {
      ServiceStep("switching Z Fix on");
      uint32_t io = 0;
      ReadRegister(IoRegister(), io);
      WriteIo(io | 0x800000);
      break;
    }
    case 816: {
      ServiceStep("switching Z Fix off");
      uint32_t io = 0;
      ReadRegister(IoRegister(), io);
      WriteIo(io & ~0x800000u);
      break;
    }
    default:
      break;
  }
  if (outputTest) WriteRegister(ControlRegister(), control & ~kIoActiveForTests);
}

void TriggerCommands::MemoryTest() {
  static constexpr uint32_t kPatterns[4] = {0x00000000, 0x55555555, 0xAAAAAAAA, 0xFFFFFFFF};
  static constexpr uint32_t kWords = 0x100000;
  static constexpr uint32_t kBlock = 0x10000;
  const uint32_t stride = fpgaCard_ ? 4 : 1;
  ServiceStep("starting the memory test");
  std::vector<uint32_t> block(kBlock);
  std::vector<uint32_t> back(kBlock);
  for (int pass = 0; pass < 12; ++pass) {
    const uint32_t pattern = kPatterns[pass % 4];
    bool good = true;
    for (uint32_t base = 0; base < kWords && good; base += kBlock) {
      // On the FPGA card only every fourth word is tested; the others are written back as read.
      if (stride == 1)
        std::fill(block.begin(), block.end(), pattern);
      else
        ReadMemory(block, base);
      for (uint32_t i = 0; i < kBlock; i += stride) block[i] = pattern;
      WriteMemory(block, base);
      std::fill(back.begin(), back.end(), ~pattern);
      ReadMemory(back, base);
      for (uint32_t i = 0; i < kBlock && good; i += stride) good = back[i] == pattern;
    }
    ServiceStep(StringPrintf("Test Pattern 0x%08X ...%s", pattern, good ? "pass" : " FAIL").c_str());
    if (!good) {
      ServiceStep("memory test failed");
      return;
    }
  }
  ServiceStep("passed memory test");
}

namespace {

void AppendBits(std::string& text, uint32_t value, const BitText* bits, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const BitText& b = bits[i];
    const char* word = (value & b.bit) != 0 ? b.set : b.clear;
    if (*word == '\0') word = "";
    std::string field = word;
    if (field.empty() && (value & b.bit) == 0) field.assign(std::string(b.set).size(), ' ');
    text += field + " ";
  }
}

void AppendIoLines(std::string& text, uint32_t io, bool tr) {
  text += StringPrintf("In:0x%04X Out:0x%04X%s\nInput\n", io & 0xFFFF, io >> 16, tr ? "" : " ");
  for (int line = 0; line < kLineCount; ++line) {
    if ((line >= 4 && line <= 7) || line == 11) continue;
    text += StringPrintf("%s\t: %s \t %s\n", kLineNames[line].shortName, (io & InputBit(line)) ? "1" : "0",
                         kLineNames[line].input);
  }
  text += " \nOutput\n";
  for (int line = 0; line < kLineCount; ++line) {
    if (line == 4 || line == 7) continue;
    text += StringPrintf("%s\t: %s \t %s\n", kLineNames[line].shortName, (io & OutputBit(line)) ? "1" : "0",
                         kLineNames[line].output);
  }
}

}  // namespace

bool TriggerCommands::GetStatusText(std::string& text) {
  uint32_t selection = static_cast<uint32_t>(platform::WinAtoi(text));
  if (Simulation()) {
    text = std::string("\n\n\t ") + kSimulationText;
    return true;
  }
  if (IsTr())
    StatusTr(text, selection);
  else
    StatusTr8(text, selection);
  return true;
}

void TriggerCommands::StatusTr8(std::string& text, uint32_t selection) {
  if (selection == 0) return;
  const bool fpga = fpgaCard_ != nullptr;
  const int32_t offset = OnTr8Format([](auto& c) { return c.GetPositionOffset(); });
  uint32_t r[kTr8RegisterCount] = {};
  for (uint32_t i = 0; i < kTr8RegisterCount; ++i) ReadRegister(i, r[i]);
  // Pointers masked to the ring, so that slots above 65535 show as they are.
  const uint32_t mask = instructionMask_;
  uint32_t cmd = r[TR8_CMDMEMORY_POINTER] & mask;
  const uint32_t first = cmd == 0 ? 0 : cmd - 1;
  std::vector<Tr8Instruction> slots(16);
  ReadMemory(std::span<uint32_t>(reinterpret_cast<uint32_t*>(slots.data()), 16 * kTr8SlotWords),
             first * kTr8SlotWords);
  if (selection & 0x8) {
    text += "Status of register map:\n";
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 10u, 16u, 17u, 18u, 23u, 24u, 25u, 26u, 27u})
      text += StringPrintf("%2d: \t%30s \t 0x%08x\n", static_cast<int>(i), Tr8RegisterName(i), r[i]);
  }
  if (selection & 0x1)
    text += StringPrintf("\nActual Y-Position:  \n\t%d \xB5m \n\t(Register \"TR_ACTUAL_POS\": 0x%08x)\n",
                         static_cast<int>((static_cast<int32_t>(r[TR8_ACTUAL_POS]) - offset) / 10), r[TR8_ACTUAL_POS]);
  const uint32_t io = r[TR8_ACTUAL_IO];
  auto in = [&](int line) { return (io & InputBit(line)) != 0 ? "true" : "false"; };
  auto out = [&](int line) { return (io & OutputBit(line)) != 0 ? "true" : "false"; };
  if (selection & 0x2) {
    text += "\nActual servo inputs (In-Position Signals):\n\t";
    text += StringPrintf("X is %s\n\t", in(1));
    text += StringPrintf("Y1 (my head) is %s\n\t", in(2));
    text += StringPrintf("Y2 (other head) is %s\n\t", in(3));
    text += "\n";
    text += "Triggercard handshake: \n(Direct handshake between the triggercards. Only needed for exposure with two "
            "heads)\n\t";
    text += StringPrintf("Output signal BK0 is %s\n\t", out(12));
    // The two texts end differently.
    text += (io & OutputBit(13)) != 0 ? "Output signal BK1 is true\n\t" : "Output signal BK1 is false\n";
    text += "Focus fix signal: \n\t";
    text += StringPrintf("Output signal Z-Fix is %s\n\t", out(7));
  }
  if (selection & 0x8) {
    text += "\n\"CONTROL\" register status:\n\t";
    AppendBits(text, r[TR8_CONTROL], kControlTexts.data(), kControlTexts.size());
    text += "\n";
  }
  if (selection & 0x10) {
    text += "\"DEBUG\" register status:\n\t";
    AppendBits(text, r[TR8_DEBUGSTATUS], kDebugTexts.data(), kDebugTexts.size());
    text += "\n\n";
  }
  if (selection & 0x20) {
    const int64_t debug = r[TR8_DEBUGMEMORY_POINTER] & mask;
    for (int i = -14; i <= 0; ++i) {
      const int64_t slot = debug + i;
      std::string record;
      if (slot >= 0) {
        Tr8DebugRecord rec;
        ReadMemory(std::span<uint32_t>(reinterpret_cast<uint32_t*>(&rec), kTr8SlotWords),
                   static_cast<uint32_t>(slot) * kTr8SlotWords);
        record = Tr8DebugText(rec, false);
      }
      text += StringPrintf("\nDeb%3i: %s", i, record.c_str());
    }
  }
  if (selection & 0x4)
    text += StringPrintf("\nCurrent command (Cmd 0): %s",
                         Tr8InstructionText(slots[0], static_cast<int32_t>(first), offset, fpga, false).c_str());
  if (selection & 0x40) {
    Tr8Instruction pipe;
    std::memcpy(&pipe, r, sizeof(pipe));
    text += StringPrintf("Pipeln: %s", Tr8InstructionText(pipe, -1, offset, fpga, false).c_str());
    for (int i = 1; i <= 15; ++i)
      text += StringPrintf("Cmd%3i: %s", i,
                           Tr8InstructionText(slots[static_cast<size_t>(i)], static_cast<int32_t>(first) + i, offset,
                                              fpga, false)
                               .c_str());
  }
  if (selection & 0x80) {
    text += "\nActual I/O Status:\n";
    AppendIoLines(text, io, false);
  }
}

void TriggerCommands::StatusTr(std::string& text, uint32_t selection) {
  if (selection == 0) return;
  const int32_t offset = trCard_->GetPositionOffset();
  uint32_t r[kTrRegisterCount] = {};
  for (uint32_t i = 0; i < kTrRegisterCount; ++i) ReadRegister(i, r[i]);
  if (selection & 0x8) {
    text += "Status of register map:\n";
    for (uint32_t i = 0; i < kTrRegisterCount; ++i)
      text += StringPrintf("%2d: \t%22s \t 0x%08X (%10d)\n", static_cast<int>(i), TrRegisterName(i), r[i],
                           static_cast<int>(r[i]));
  }
  if (selection & 0x1)
    text += StringPrintf("\nActual Y-position: \n\t %d \xB5m \n\t(Register \"TR_ACTUAL_POS\": 0x%08x)\n",
                         static_cast<int>((static_cast<int32_t>(r[TR_ACTUAL_POS_Y]) - offset) / 10), r[TR_ACTUAL_POS_Y]);
  if (selection & 0x8) {
    text += "\n\"CONTROL\" register status:\n\t";
    static constexpr BitText order[6] = {{kTrControlActive, "active", "paused"},
                                         {kTrControlTriggerPossible, "Trigger possible", ""},
                                         {kTrControlSoftTrigger, "SoftTrigger", ""},
                                         {kTrControlIOactive, "IOactive", ""},
                                         {kTrControlRunning, "Running", "Stopped"},
                                         {kTrControlNoDebug, "No Debug", ""}};
    AppendBits(text, r[TR_CONTROL], order, 6);
    text += "\n";
  }
  if (selection & 0x4) {
    const TrInstruction current{r[TR_PARAMETER], r[TR_OUT_CTRL]};
    const TrInstruction pipe{r[TR_PARAM_PIPE], r[TR_OUT_CTRL_PIPE]};
    text += StringPrintf("\nCurrent command (Cmd 0):\n %s\n", TrInstructionText(current, false).c_str());
    text += StringPrintf("\nPipeIn:\n %s\n", TrInstructionText(pipe, false).c_str());
  }
  if (selection & 0x40) {
    const uint32_t cmd = r[TR_CMDMEMORY_POINTER] & instructionMask_;
    const uint32_t first = cmd == 0 ? 0 : cmd - 1;
    std::vector<TrInstruction> slots(15);
    ReadMemory(std::span<uint32_t>(reinterpret_cast<uint32_t*>(slots.data()), 15 * kTrSlotWords), first * kTrSlotWords);
    text += "\nNext Instructions:\n";
    for (int i = 0; i < 15; ++i)
      text += StringPrintf("Cmd %3i: %s\n", i, TrInstructionText(slots[static_cast<size_t>(i)], false).c_str());
  }
  if (selection & 0x80) {
    text += "\nActual I/O Status:\nIn:\t";
    AppendIoLines(text, r[TR_ACTUAL_IO], true);
  }
}
