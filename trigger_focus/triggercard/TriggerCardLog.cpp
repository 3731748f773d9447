/*
 * Writes the instructions of a trigger card as lines of a log file chosen by head and day of the
 * month. The three Log methods walk an instruction array up to its first empty slot and turn each
 * slot into text. LogTr8 writes every line, while LogFpga and LogTr pass theirs to RunLine, which
 * shortens long runs of position commands. The run counters are shared by all log objects, but the
 * last held line lives in the caller's HeldLine, so the caller must pass the same one again for a
 * run to continue across calls.
 */
#include "trigger_focus/triggercard/TriggerCardLog.h"

#include "platform/StringFormat.h"

using namespace triggercard;

namespace {

const std::string kBlanks(25, ' ');

// " name" for each of lines 0-15 set in bits.
std::string ShortNamesOf(uint32_t bits) {
  std::string names;
  for (int line = 0; line < kLineCount; ++line)
    if ((bits >> line) & 1u) names += std::string(" ") + kLineNames[static_cast<size_t>(line)].shortName;
  return names;
}

// Leaves out roger, which is 1 by default, so a default-constructed instruction counts as empty.
bool IsEmpty(const Tr8Instruction& s) {
  return s.maskA == 0 && s.maskB == 0 && s.sollPos == 0 && s.time == 0 && s.output == 0 && s.trigger == 0;
}

// Compares the low eight command bits as a whole, so a position combined with another of those
// conditions, such as 0x5, does not count.
bool IsTr8Position(const Tr8Instruction& s) {
  const uint32_t command = s.trigger & 0xFF;
  return command == kCommandPositionLE || command == kCommandPositionGE;
}

// Four bits are kept, so the invalid bit 19 is included: an invalid word gives 8 to 15, which
// matches no command and ends up as undefined.
uint32_t TrCommandOf(const TrInstruction& s) { return (s.outCtrl >> kTrCommandShift) & 0xF; }

// Only Y positions count; a Z position ends a run like any other command.
bool IsTrPosition(const TrInstruction& s) {
  const uint32_t command = TrCommandOf(s);
  return command == TR_CMD_POSY_GE || command == TR_CMD_POSY_LE;
}

}  // namespace

// The function-local static lives until the program ends, so a run goes on counting across log
// objects. The FPGA cards have a counter of their own.
std::atomic<uint32_t>& TriggerCardLog::TrRunCount() {
  static std::atomic<uint32_t> count{0};
  return count;
}

std::atomic<uint32_t>& TriggerCardLog::FpgaRunCount() {
  static std::atomic<uint32_t> count{0};
  return count;
}

// Head 1 on day 5 gives "logs\Triggerkarte105.log"; the month is not part of the name, so names
// repeat.
std::string TriggerCardLog::FileName(int32_t headIndex, int dayOfMonth) {
  return platform::StringPrintf("logs\\%s%02d.log", platform::StringPrintf("Triggerkarte%d", headIndex).c_str(),
                                dayOfMonth);
}

// The file name needs time_.day, so the class must declare time_ before file_: members are
// initialized in declaration order.
TriggerCardLog::TriggerCardLog(int32_t headIndex)
    : time_(platform::GetClock().WallNow()), file_(FileName(headIndex, time_.day), 'a') {}

void TriggerCardLog::FullLine(const std::string& text) {
  file_ << platform::StringPrintf("%02d:%02d:%02d >> %s\n", time_.hour, time_.minute, time_.second, text.c_str());
}

void TriggerCardLog::ShortLine(const std::string& text) { file_ << platform::StringPrintf("%d >> %s\n", 0, text.c_str()); }

// With a limit of 3, positions P1 to P5 followed by a time command write P1, P2, P3, the skip
// notice, P5 and the time command. P4 is lost because each held line replaces the one before.
void TriggerCardLog::RunLine(const std::string& text, bool position, std::atomic<uint32_t>& count, uint32_t limit,
                             HeldLine& held) {
  if (!position) {
    // The held line goes out before the new text to keep the order of the instructions, and is
    // then cleared so that it is not written twice.
    if (held.held) FullLine(held.text);
    held = HeldLine{};
    count = 0;
    FullLine(text);
    return;
  }
  if (count.load() >= limit) {
    held.held = true;
    held.text = text;
    return;
  }
  FullLine(text);
  // Equality holds only on the line that reaches the limit, so the notice appears once per run.
  if (++count == limit) {
    FullLine(kBlanks);
    FullLine(kSkippedLine);
    FullLine(kBlanks);
  }
}

std::string TriggerCardLog::Tr8FullText(const Tr8Instruction& s) {
  std::string text;
  // Only these exact commands have a text. Absolute time, 0x4, is not among them and is printed as
  // undefined with its raw words.
  switch (s.trigger & 0xFF) {
    case kCommandPositionLE: text = platform::StringPrintf("PosYLE : %d \t\t\tOut:", static_cast<int32_t>(s.sollPos)); break;
    case kCommandPositionGE: text = platform::StringPrintf("PosYGE : %d \t\t\tOut:", static_cast<int32_t>(s.sollPos)); break;
    case kCommandRelativeTime: text = platform::StringPrintf("Time : %d \t\t\tOut:", static_cast<int32_t>(s.time)); break;
    case kCommandSoftTR: text = "Software Trigger Out:"; break;
    case kCommandMaskA: text = "Mask :" + ShortNamesOf(s.maskA & 0xFFFF) + " Out:"; break;
    default: text = platform::StringPrintf("Undefined command 0x%X|0x%X", s.trigger, s.output); break;
  }
  return text + ShortNamesOf(s.output & 0xFFFF);
}

std::string TriggerCardLog::Tr8ShortText(const Tr8Instruction& s) {
  switch (s.trigger & 0xFF) {
    case kCommandPositionLE: return "PosYLE";
    case kCommandPositionGE: return "PosYGE";
    case kCommandRelativeTime: return "Time";
    case kCommandSoftTR: return "Software Trigger";
    case kCommandMaskA: return "Mask";
    default: return platform::StringPrintf("Undefined command 0x%X|0x%X", s.trigger, s.output >> 16);
  }
}

std::string TriggerCardLog::TrFullText(const TrInstruction& s) {
  std::string text;
  switch (TrCommandOf(s)) {
    case TR_CMD_POSY_GE: text = platform::StringPrintf("PosYGE : %d \t\t\tOut:", static_cast<int32_t>(s.parameter)); break;
    case TR_CMD_POSY_LE: text = platform::StringPrintf("PosYLE : %d \t\t\tOut:", static_cast<int32_t>(s.parameter)); break;
    case TR_CMD_TIME: text = platform::StringPrintf("Time : %d \t\t\tOut:", static_cast<int32_t>(s.parameter)); break;
    case TR_CMD_MASK: text = "Mask :" + ShortNamesOf(s.parameter & 0xFFFF) + " Out:"; break;
    case TR_CMD_SWTRIGGER: text = "Software Trigger Out:"; break;
    default: text = platform::StringPrintf("Undefined command 0x%X|0x%X", s.outCtrl, s.parameter); break;
  }
  return text + ShortNamesOf(s.outCtrl & kTrOutputMask);
}

// Has neither a run limit nor a held line; the flag chooses only between the full and the short
// form.
void TriggerCardLog::LogTr8(const Tr8Instruction* slots, uint32_t count, bool logAllTrigger) {
  for (uint32_t i = 0; i < count && !IsEmpty(slots[i]); ++i) {
    if (logAllTrigger)
      FullLine(Tr8FullText(slots[i]));
    else
      ShortLine(Tr8ShortText(slots[i]));
  }
}

void TriggerCardLog::LogFpga(const Tr8Instruction* slots, uint32_t count, bool logAllTrigger, HeldLine& held) {
  const uint32_t limit = logAllTrigger ? kRunLimitAll : kRunLimit;
  // The index is tested before the slot is read, so a full array without an empty slot ends at
  // count.
  for (uint32_t i = 0; i < count && !IsEmpty(slots[i]); ++i)
    RunLine(Tr8FullText(slots[i]), IsTr8Position(slots[i]), FpgaRunCount(), limit, held);
}

void TriggerCardLog::LogTr(const TrInstruction* slots, uint32_t count, bool logAllTrigger, HeldLine& held) {
  const uint32_t limit = logAllTrigger ? kRunLimitAll : kRunLimit;
  // Here a zero outCtrl alone ends the list, whatever the parameter holds.
  for (uint32_t i = 0; i < count && slots[i].outCtrl != 0; ++i)
    RunLine(TrFullText(slots[i]), IsTrPosition(slots[i]), TrRunCount(), limit, held);
}
