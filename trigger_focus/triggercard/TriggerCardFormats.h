// The hardware formats of the three trigger-card kinds: card types, register maps with
// the names the status dump prints, the CONTROL, DEBUG and I/O-line bits, the
// instruction words the host writes into a card's instruction ring, the debug records
// the card leaves in executed slots, and the one-line texts of instructions and debug
// records for logs and dumps.
//
// All words are 32-bit little-endian. Positions are counts of 1/10 um and already hold
// the card's position offset (um = (counts - offset) / 10); times are card ticks.
// Texts are ISO-8859-1 ("\xB5m").
//
// Pure data and functions; any thread.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace triggercard {

// Card types as the settings "Type" and "HardwareType" select them.
constexpr int32_t kCardTypeTR8 = 0;    // PCI TR8 card
constexpr int32_t kCardTypeTR = 1;     // older PCI TR card
constexpr int32_t kCardTypeFPGA = 16;  // FPGA card, the TR8 layout once per head

struct CardTypeInfo {
  int32_t type;
  uint32_t registerCount;
  const char* registerPrefix;  // of the dump names
  uint32_t slotWords;          // words of one instruction slot, and of its debug record
  uint32_t instructionMask;    // slots - 1 (per head on the FPGA card)
};
// The row of a card type; null for any other number.
const CardTypeInfo* CardType(int32_t type);

// TR8 registers (also one FPGA head's block: byte address = head base + 4 x number).
enum Tr8Register : uint32_t {
  TR8_MASKA = 0,  // words 0-7 of an instruction written into registers 0-7 execute it
  TR8_MASKB = 1,
  TR8_SOLLPOS = 2,
  TR8_TIME = 3,
  TR8_OUTPUT = 4,
  TR8_TRIGGER = 5,
  TR8_ROGER = 7,
  TR8_DEBUG_TRPOS = 8,
  TR8_DEBUG_TRTIME = 9,
  TR8_DEBUG_TRIO = 10,
  TR8_DEBUG_TRPOS_LAST = 11,
  TR8_DEBUG_TRTIME_LAST = 12,
  TR8_DEBUG_TRIO_LAST = 13,
  TR8_CONTROL = 16,  // printed "TR8_CONTRO"
  TR8_CMDMEMORY_POINTER = 17,
  TR8_DEBUGMEMORY_POINTER = 18,
  TR8_PIPE_MASKA = 19,
  TR8_PIPE_MASKB = 20,
  TR8_PIPE_SOLLPOS = 21,
  TR8_PIPE_TIME = 22,
  TR8_ACTUAL_POS = 23,
  TR8_ACTUAL_TIME = 24,  // free-running tick counter
  TR8_ACTUAL_IO = 25,    // inputs bits 0-15, outputs 16-31; writing it sets the outputs
  TR8_POSONHOME = 26,
  TR8_DEBUGSTATUS = 27,  // DEBUG bits
  TR8_RELTIME = 28,
  TR8_PIPE_OUTPUT = 29,
  TR8_PIPE_TRIGGER = 30,
  TR8_PIPE_INPUTSE = 31,  // input selection
};
constexpr uint32_t kTr8RegisterCount = 32;
// TR8_PIPE_INPUTSE: normal, and while the index input is read from TR8_ACTUAL_IO.
constexpr uint32_t kInputSelectNormal = 0xF300;
constexpr uint32_t kInputSelectIndex = 0xF301;

// TR registers.
enum TrRegister : uint32_t {
  TR_PARAM_PIPE = 0,  // word 0 of an instruction written here (with word 1) executes it
  TR_OUT_CTRL_PIPE = 1,
  TR_DEBUG0 = 2,  // DEBUG bits on this card
  TR_DEBUG1 = 3,
  TR_PARAMETER = 4,
  TR_OUT_CTRL = 5,  // printed "TR_OUT_CTR"
  TR_CONTROL = 6,   // printed "TR_CONTRO"
  TR_CMDMEMORY_POINTER = 7,
  TR_DEBUGMEMORY_POINTER = 8,
  TR_ACTUAL_TIME = 9,  // free-running tick counter
  TR_ACTUAL_POS_Y = 10,
  TR_ACTUAL_POS_Z = 11,
  TR_ACTUAL_IO = 12,  // as TR8_ACTUAL_IO, but input 15 reads inverted
};
constexpr uint32_t kTrRegisterCount = 13;
constexpr uint32_t kTrInvertedInput = 0x8000;

// The dump names ("" for registers without one and for numbers out of range).
const char* Tr8RegisterName(uint32_t number);
const char* TrRegisterName(uint32_t number);

// A bit with the dump's texts when it is set and when it is clear (clear: "" prints nothing).
struct BitText {
  uint32_t bit;
  const char* set;
  const char* clear;
};

// CONTROL of the TR8 and FPGA card (TR8_CONTROL).
constexpr uint32_t kControlActive = 0x1;
constexpr uint32_t kControlWaitStop = 0x2;
constexpr uint32_t kControlSoftEnable = 0x4;
constexpr uint32_t kControlSoftTrigger = 0x8;  // the card clears it when it took the trigger
constexpr uint32_t kControlNullWhenHome = 0x10;
constexpr uint32_t kControlIOactive = 0x20;
constexpr uint32_t kControlSkip = 0x40;  // the card clears it when done
constexpr uint32_t kControlRunning = 0x80;
constexpr uint32_t kControlNoDebug = 0x100;
inline constexpr std::array<BitText, 9> kControlTexts = {{{kControlActive, "active", "paused"},
                                                          {kControlWaitStop, "WaitStop", ""},
                                                          {kControlSoftEnable, "SoftEnable", ""},
                                                          {kControlSoftTrigger, "SoftTrigger", ""},
                                                          {kControlNullWhenHome, "NullwhenHome", ""},
                                                          {kControlIOactive, "IOactive", ""},
                                                          {kControlSkip, "Skip", ""},
                                                          {kControlRunning, "Running", "stopped"},
                                                          {kControlNoDebug, "NoDebug", ""}}};

// CONTROL of the TR card (TR_CONTROL).
constexpr uint32_t kTrControlActive = 0x1;
constexpr uint32_t kTrControlRunning = 0x2;
constexpr uint32_t kTrControlIOactive = 0x4;
constexpr uint32_t kTrControlNoDebug = 0x8;
constexpr uint32_t kTrControlTriggerPossible = 0x80;  // status only
constexpr uint32_t kTrControlSoftTrigger = 0x100;
constexpr uint32_t kTrControlCleared = 0x200;  // cleared at reset
constexpr uint32_t kTrControlResetDone = 0x80000000u;  // read after a reset
inline constexpr std::array<BitText, 6> kTrControlTexts = {{{kTrControlActive, "active", "paused"},
                                                            {kTrControlRunning, "Running", "Stopped"},
                                                            {kTrControlIOactive, "IOactive", ""},
                                                            {kTrControlNoDebug, "No Debug", ""},
                                                            {kTrControlTriggerPossible, "Trigger possible", ""},
                                                            {kTrControlSoftTrigger, "SoftTrigger", ""}}};

// DEBUG bits (TR8_DEBUGSTATUS, TR_DEBUG0).
inline constexpr std::array<BitText, 12> kDebugTexts = {
    {{0x1, "PosLE", ""},      {0x2, "PosGE", ""},         {0x4, "MaskFire", ""},    {0x8, "TimeFire", ""},
     {0x10, "NoCmd", ""},     {0x20, "IncA", ""},         {0x40, "IncB", ""},       {0x80, "IncHome", ""},
     {0x100, "ErrPosCode", ""}, {0x200, "ErrPosDiff", ""}, {0x400, "Triggered", ""}, {0x800, "IsCal", ""}}};

// I/O lines 0-15: input n is bit n of the I/O word, output n bit 16 + n.
constexpr int kLineCount = 16;
constexpr int kLineFormatter = 0;  // output: triggers the formatter
constexpr int kLineX = 1;          // output: X servo clearance; input: X in position
constexpr int kLineYOwn = 2;
constexpr int kLineYOther = 3;
constexpr int kLineLaserD0 = 5;  // lines 5 and 6: the 2-bit laser code
constexpr int kLineLaserD1 = 6;
constexpr int kLineZFix = 7;      // output: focus fix
constexpr int kLineLaser = 11;    // output: laser strobe
constexpr int kLineHandshake0 = 12;  // outputs 12, 13: handshake BK0, BK1 to the other head's card
constexpr int kLineHandshake1 = 13;
constexpr uint32_t InputBit(int line) { return 1u << line; }
constexpr uint32_t OutputBit(int line) { return 1u << (16 + line); }

struct LineNames {
  const char* instruction;  // in instruction texts (lines 5, 6: see LaserCodeName)
  const char* shortName;    // 14 characters at most, TR texts
  const char* input;        // status dump
  const char* output;       // status dump
};
inline constexpr std::array<LineNames, kLineCount> kLineNames = {{
    {"FORMATTER", "Formatter", "formatter triggered", "trigger to the formatter"},
    {"X", "X", "X in position", "motor enable x"},
    {"Y_OWN", "Y own", "own Y in position", "motor enable y_own"},
    {"Y_OTHER", "Y other", "other Y in position", "motor enable y_other"},
    {"ACC", "BIT4", "Bit 4", "Bit 4"},
    {"LDEC", "LASER D0", "laser data signal 0", "laser data signal 0"},
    {"LINC", "LASER D1", "laser data signal 1", "laser data signal 1"},
    {"ZF", "Bit7", "Bit 7", "Bit 7"},
    {"ZA", "Z Modus", "focus fixed", "focus fix signal"},
    {"ZB", "Z Table A", "focus table signal A", "focus table line A"},
    {"CAM", "Z Table B", "focus table signal B", "focus table line B"},
    {"LASER", "Laser Strobe", "laser command valid", "laser command valid"},
    {"BK0", "Handshake 0", "handshake signal 0", "handshake signal 0"},
    {"BK1", "Handshake 1", "handshake signal 1", "handshake signal 1"},
    {"BK2", "Handshake 2", "handshake signal 2", "handshake signal 2"},
    {"BK3", "Handshake 3", "handshake signal 3", "handshake signal 3"},
}};
// The laser code of lines 5 (bit 0) and 6 (bit 1): 1 "LDEC", 2 "LINC", 3 "LMAX", else "".
const char* LaserCodeName(uint32_t code);

// TR8 instruction (card types 0 and 16): eight words in register order.
constexpr uint32_t kCmdPosition = 0x1;
constexpr uint32_t kCmdGE = 0x2;  // clear: LE
constexpr uint32_t kCmdTime = 0x4;
constexpr uint32_t kCmdRelative = 0x8;  // clear: absolute
constexpr uint32_t kCmdSoftEN = 0x10;
constexpr uint32_t kCmdSoftTR = 0x20;  // wait for the software trigger
constexpr uint32_t kCmdMaskA = 0x40;
constexpr uint32_t kCmdMaskB = 0x80;
constexpr uint32_t kCmdMasksAnd = 0x100;  // clear: OR
// The commands the system builds.
constexpr uint32_t kCommandPositionLE = kCmdPosition;
constexpr uint32_t kCommandPositionGE = kCmdPosition | kCmdGE;
constexpr uint32_t kCommandAbsoluteTime = kCmdTime;
constexpr uint32_t kCommandRelativeTime = kCmdTime | kCmdRelative;
constexpr uint32_t kCommandSoftEN = kCmdSoftEN;
constexpr uint32_t kCommandSoftTR = kCmdSoftTR;
constexpr uint32_t kCommandMaskA = kCmdMaskA;
constexpr uint32_t kCommandMaskB = kCmdMaskB;

struct Tr8Instruction {
  uint32_t maskA = 0;    // bit n: check line n; bit 16 + n: its required level (1 high)
  uint32_t maskB = 0;    // same layout
  uint32_t sollPos = 0;  // target position counts, offset included
  uint32_t time = 0;     // ticks
  uint32_t output = 0;   // output levels in bits 0-15; bits 16-31 shown as "e" flags
  uint32_t trigger = 0;  // command bits
  uint32_t unused = 0;
  uint32_t roger = 1;
};
static_assert(sizeof(Tr8Instruction) == 32, "one slot is eight words");
constexpr uint32_t kTr8SlotWords = 8;

// TR instruction (card type 1): parameter and out_ctrl.
enum TrCommand : uint32_t {
  TR_CMD_POSY_GE = 0,
  TR_CMD_POSY_LE = 1,
  TR_CMD_POSZ_GE = 2,
  TR_CMD_POSZ_LE = 3,
  TR_CMD_TIME = 4,
  TR_CMD_MASK = 5,
  TR_CMD_SWNOTE = 6,
  TR_CMD_SWTRIGGER = 7,
};
constexpr uint32_t kTrOutputMask = 0xFFFF;
constexpr int kTrCommandShift = 16;   // bits 16-18
constexpr uint32_t kTrInvalidCommand = 0x80000;  // bit 19
constexpr int kTrFieldAShift = 20;    // bits 20-21
constexpr int kTrFieldBShift = 22;    // bits 22-23
// Fields A and B: 0 and 3 in strip instructions, 2 and 0 in reset and test-trigger ones.
constexpr uint32_t MakeTrOutCtrl(uint32_t outputs, TrCommand command, uint32_t fieldA, uint32_t fieldB) {
  return (outputs & kTrOutputMask) | (static_cast<uint32_t>(command) << kTrCommandShift) |
         ((fieldA & 3u) << kTrFieldAShift) | ((fieldB & 3u) << kTrFieldBShift);
}

struct TrInstruction {
  uint32_t parameter = 0;  // position counts, ticks, or a mask word (bit n check, 16 + n level)
  uint32_t outCtrl = 0;
};
static_assert(sizeof(TrInstruction) == 8, "one slot is two words");
constexpr uint32_t kTrSlotWords = 2;

// Debug records. TR8 and FPGA: eight words, of which the system reads three.
struct Tr8DebugRecord {
  uint32_t position = 0;  // counts
  uint32_t time = 0;      // ticks
  uint32_t io = 0;        // I/O word
  uint32_t more[5] = {};  // further card words, shown and not interpreted
};
static_assert(sizeof(Tr8DebugRecord) == 32, "eight words");
// TR card: two words, each tagged in bits 30-31 with its value in bits 0-29.
enum TrDebugTag : uint32_t { TR_DEBUG_POSY = 0, TR_DEBUG_POSZ = 1, TR_DEBUG_TIME = 2, TR_DEBUG_IO = 3 };
constexpr TrDebugTag TrDebugTagOf(uint32_t word) { return static_cast<TrDebugTag>(word >> 30); }
constexpr uint32_t TrDebugValueOf(uint32_t word) { return word & 0x3FFFFFFFu; }

// The whole text of any of the three in simulation.
inline constexpr const char* kSimulationText = "triggercard in simulation mode";

// The instruction text of a TR8 or FPGA card (fpga: mask B opens "(" instead of " B (").
// slot is printed first; offset is the card's position offset. One line, ending "\n".
std::string Tr8InstructionText(const Tr8Instruction& instruction, int32_t slot, int32_t offset, bool fpga,
                               bool simulation);
// "Pos\t%10i\tTime\t%10u\tIO\t0x%08X" of words 0-2; empty when all three are 0.
std::string Tr8DebugText(const Tr8DebugRecord& record, bool simulation);
// The instruction text of a TR card.
std::string TrInstructionText(const TrInstruction& instruction, bool simulation);

}  // namespace triggercard
