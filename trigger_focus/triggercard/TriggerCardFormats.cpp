#include "trigger_focus/triggercard/TriggerCardFormats.h"

#include "platform/StringFormat.h"

namespace triggercard {

namespace {

// The last number of a row is one less than a power of two, so an AND with it wraps a slot index:
// 0x1FFFF stands for 131072 slots.
constexpr std::array<CardTypeInfo, 3> kCardTypes = {{{kCardTypeTR8, kTr8RegisterCount, "TR8_", 8, 0x1FFFF},
                                                     {kCardTypeTR, kTrRegisterCount, "TR_", 2, 0x7FFFF},
                                                     {kCardTypeFPGA, kTr8RegisterCount, "TR8_", 8, 0x3FFFF}}};

// The place in the list is the register number, so the empty strings at 6, 14 and 15 must stay.
// Without one of them the later names would move down and the last entry would be a null pointer.
constexpr std::array<const char*, kTr8RegisterCount> kTr8Names = {
    "TR8_MASKA",          "TR8_MASKB",           "TR8_SOLLPOS",           "TR8_TIME",
    "TR8_OUTPUT",         "TR8_TRIGGER",         "",                      "TR8_ROGER",
    "TR8_DEBUG_TRPOS",    "TR8_DEBUG_TRTIME",    "TR8_DEBUG_TRIO",        "TR8_DEBUG_TRPOS_LAST",
    "TR8_DEBUG_TRTIME_LAST", "TR8_DEBUG_TRIO_LAST", "",                   "",
    "TR8_CONTRO",         "TR8_CMDMEMORY_POINTER", "TR8_DEBUGMEMORY_POINTER", "TR8_PIPE_MASKA",
    "TR8_PIPE_MASKB",     "TR8_PIPE_SOLLPOS",    "TR8_PIPE_TIME",         "TR8_ACTUAL_POS",
    "TR8_ACTUAL_TIME",    "TR8_ACTUAL_IO",       "TR8_POSONHOME",         "TR8_DEBUGSTATUS",
    "TR8_RELTIME",        "TR8_PIPE_OUTPUT",     "TR8_PIPE_TRIGGER",      "TR8_PIPE_INPUTSE"};

constexpr std::array<const char*, kTrRegisterCount> kTrNames = {
    "TR_PARAM_PIPE", "TR_OUT_CTRL_PIPE",     "TR_DEBUG0",              "TR_DEBUG1",       "TR_PARAMETER",
    "TR_OUT_CTR",    "TR_CONTRO",            "TR_CMDMEMORY_POINTER",   "TR_DEBUGMEMORY_POINTER",
    "TR_ACTUAL_TIME", "TR_ACTUAL_POS_Y",     "TR_ACTUAL_POS_Z",        "TR_ACTUAL_IO"};

// n must be 0 to 31, because a larger shift of a 32-bit word is undefined; the callers here reach
// 31 at most, as 16 + 15.
bool Bit(uint32_t word, int n) { return ((word >> n) & 1u) != 0; }

// Appends "%s%s " with prefix(n) and the name of every line whose bit is set in selected
// (bits 0-15). Lines 5 and 6 make one laser code, named once, with the prefix of the
// lower set line.
template <class Prefix>
void AppendLines(std::string& out, uint32_t selected, Prefix prefix) {
  for (int n = 0; n < kLineCount; ++n) {
    if (n == kLineLaserD1) continue;
    if (n == kLineLaserD0) {
      const uint32_t code = (selected >> kLineLaserD0) & 3u;
      if (code != 0) out += platform::StringPrintf("%s%s ", prefix(Bit(code, 0) ? kLineLaserD0 : kLineLaserD1),
                                                   LaserCodeName(code));
      continue;
    }
    if (Bit(selected, n)) out += platform::StringPrintf("%s%s ", prefix(n), kLineNames[n].instruction);
  }
}

}  // namespace

// Searches by value because the type numbers 0, 1 and 16 have a gap and cannot index the table.
// The result points into a constant table, so the caller does not own it.
const CardTypeInfo* CardType(int32_t type) {
  for (const CardTypeInfo& info : kCardTypes)
    if (info.type == type) return &info;
  return nullptr;
}

const char* Tr8RegisterName(uint32_t number) { return number < kTr8Names.size() ? kTr8Names[number] : ""; }
const char* TrRegisterName(uint32_t number) { return number < kTrNames.size() ? kTrNames[number] : ""; }

const char* LaserCodeName(uint32_t code) {
  switch (code) {
    case 1: return "LDEC";
    case 2: return "LINC";
    case 3: return "LMAX";
    default: return "";
  }
}

// Tests each command bit on its own, so a word that combines conditions prints all of them, in
// this fixed order.
std::string Tr8InstructionText(const Tr8Instruction& in, int32_t slot, int32_t offset, bool fpga, bool simulation) {
  if (simulation) return kSimulationText;
  std::string out = platform::StringPrintf("%i\t", slot);
  const uint32_t cmd = in.trigger;
  if (cmd & kCmdPosition) {
    // The unsigned word carries a signed count: 0xFFFFE219 is -7655, and with an offset of -20000
    // the division below gives 12345 / 10 = 1234, cut toward zero.
    const int32_t pos = static_cast<int32_t>(in.sollPos);
    // In 64 bits: a position and an offset far apart must not overflow.
    const int32_t um = static_cast<int32_t>((static_cast<int64_t>(pos) - offset) / 10);
    out += "Pos ";
    out += platform::StringPrintf((cmd & kCmdGE) ? "GE %i (%d \xB5" "m)" : "LE %i (%d \xB5" "m)", pos, um);
  }
  if (cmd & kCmdTime) {
    out += "Time ";
    out += platform::StringPrintf((cmd & kCmdRelative) ? "Rel %i" : "Abs\t%i", static_cast<int32_t>(in.time));
  }
  if (cmd & kCmdSoftEN) out += "SoftEN  ";
  if (cmd & kCmdSoftTR) out += "SoftTR  ";
  if (cmd & (kCmdMaskA | kCmdMaskB)) out += "Mask ";
  if (cmd & kCmdMaskA) {
    out += " A (";
    AppendLines(out, in.maskA & 0xFFFFu, [&](int n) { return Bit(in.maskA, 16 + n) ? " " : "!"; });
    out += ") ";
  }
  if ((cmd & kCmdMaskA) && (cmd & kCmdMaskB)) out += (cmd & kCmdMasksAnd) ? "& " : "| ";
  if (cmd & kCmdMaskB) {
    out += fpga ? "(" : " B (";
    // Mask B is listed from its high half, so a line with only its low check bit set is not named.
    AppendLines(out, in.maskB >> 16, [](int) { return " "; });
    out += ") ";
  }
  if (in.output != 0) out += "\t-> Out: \t";
  // Lines 0-3 keep their columns; the blanks are the dump's own.
  static constexpr const char* kBlank[4] = {"     ", "   ", "    ", "    "};
  auto flag = [&](int n) { return Bit(in.output, 16 + n) ? "e" : " "; };
  for (int n = 0; n < 4; ++n)
    out += Bit(in.output, n) ? platform::StringPrintf("%s%s ", flag(n), kLineNames[n].instruction) : kBlank[n];
  AppendLines(out, in.output & 0xFFF0u, flag);
  out += "\n";
  return out;
}

std::string Tr8DebugText(const Tr8DebugRecord& record, bool simulation) {
  if (simulation) return kSimulationText;
  // The further words do not count here: a record with only those set still gives an empty text.
  if (record.position == 0 && record.time == 0 && record.io == 0) return {};
  return platform::StringPrintf("Pos\t%10i\tTime\t%10u\tIO\t0x%08X", static_cast<int32_t>(record.position),
                                record.time, record.io);
}

std::string TrInstructionText(const TrInstruction& in, bool simulation) {
  if (simulation) return kSimulationText;
  const int32_t param = static_cast<int32_t>(in.parameter);
  std::string out;
  // Tested before the command bits, which therefore have no effect on the text when this bit is
  // set.
  if (in.outCtrl & kTrInvalidCommand) {
    out = "unknown\t";
  } else {
    // The mask drops fields A and B above the command: 0x00250081 shifted by 16 is 0x25, and its
    // low three bits give 5, the mask command.
    switch ((in.outCtrl >> kTrCommandShift) & 7u) {
      case TR_CMD_POSY_GE: out = platform::StringPrintf("PosY GE\t%i", param); break;
      case TR_CMD_POSY_LE: out = platform::StringPrintf("PosY LE\t%i", param); break;
      case TR_CMD_POSZ_GE: out = platform::StringPrintf("PosZ GE\t%i", param); break;
      case TR_CMD_POSZ_LE: out = platform::StringPrintf("PosZ LE\t%i", param); break;
      case TR_CMD_TIME: out = platform::StringPrintf("Time\t%i", param); break;
      case TR_CMD_MASK:
        out = "Mask\t";
        for (int n = 0; n < kLineCount; ++n)
          if (Bit(in.parameter, n))
            out += platform::StringPrintf(Bit(in.parameter, 16 + n) ? "%s " : "!%s ", kLineNames[n].shortName);
        break;
      case TR_CMD_SWNOTE: out = "SWNote\t"; break;
      default: out = "SWTrigger\t"; break;
    }
  }
  out += " => ";
  for (int n = 0; n < kLineCount; ++n)
    if (Bit(in.outCtrl, n)) out += platform::StringPrintf("%s ", kLineNames[n].shortName);
  out += platform::StringPrintf("\t  out_ctrl:0x%08X parameter:0x%08X", in.outCtrl, in.parameter);
  return out;
}

}  // namespace triggercard
