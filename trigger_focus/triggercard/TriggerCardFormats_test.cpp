// The instruction and debug-record texts of the trigger cards, written out in full.
#include "trigger_focus/triggercard/TriggerCardFormats.h"

#include <gtest/gtest.h>

namespace triggercard {
namespace {

// Lines 0-3 of an instruction text when none of them is set.
const std::string kBlankColumns = std::string("     ") + "   " + "    " + "    ";

// Leaves every other field at its default, so a test sets only the words its command needs.
Tr8Instruction Instruction(uint32_t trigger) {
  Tr8Instruction in;
  in.trigger = trigger;
  return in;
}

struct TextCase {
  const char* what;
  Tr8Instruction instruction;
  int32_t offset;
  bool fpga;
  std::string text;
};

TEST(TriggerCardFormatsTest, Tr8InstructionTexts) {
  // All three mask bits are needed for the "&": the builder prints a joiner only when both masks
  // are present.
  Tr8Instruction masks = Instruction(kCmdMaskA | kCmdMaskB | kCmdMasksAnd);
  masks.maskA = InputBit(kLineX) | OutputBit(kLineX) | InputBit(kLineYOwn);  // X high, Y_OWN low
  // InputBit(kLineLaser) sets a check bit without its level bit, so LASER must be absent from the
  // expected mask B text.
  masks.maskB = OutputBit(kLineFormatter) | InputBit(kLineLaser);  // mask B names its level bits
  // Copied only after both masks are filled in, so the two cases differ in nothing but the joiner.
  Tr8Instruction orMasks = masks;
  orMasks.trigger &= ~kCmdMasksAnd;

  // Stored count 13345 less offset 1000 is 12345, which prints as 1234 um after the division by 10
  // drops the remainder.
  Tr8Instruction ge = Instruction(kCommandPositionGE);
  ge.sollPos = 1000 + 12345;
  // The stored count is -7655. Taking away the offset of -20000 gives 12345 again, so both cases
  // must show the same 1234 um.
  Tr8Instruction le = Instruction(kCommandPositionLE);
  le.sollPos = static_cast<uint32_t>(-20000 + 12345);
  Tr8Instruction rel = Instruction(kCommandRelativeTime);
  rel.time = 500;
  Tr8Instruction abs = Instruction(kCommandAbsoluteTime);
  abs.time = 500;
  // In the output word InputBit sets a level and OutputBit the "e" flag of the same line. The
  // formatter and laser lines have both and print "e"; Y_OWN has the level alone and prints a
  // space instead.
  Tr8Instruction outputs = Instruction(kCommandSoftEN | kCommandSoftTR);
  outputs.output = OutputBit(kLineFormatter) | InputBit(kLineFormatter) | InputBit(kLineYOwn) | InputBit(kLineLaser) |
                   OutputBit(kLineLaser);

  const TextCase cases[] = {
      {"masks with AND", masks, 0, false,
       "0\tMask  A ( X !Y_OWN ) &  B ( FORMATTER ) " + kBlankColumns + "\n"},
      {"masks with OR", orMasks, 0, false, "0\tMask  A ( X !Y_OWN ) |  B ( FORMATTER ) " + kBlankColumns + "\n"},
      {"FPGA mask B", masks, 0, true, "0\tMask  A ( X !Y_OWN ) & ( FORMATTER ) " + kBlankColumns + "\n"},
      {"position GE", ge, 1000, false, "0\tPos GE 13345 (1234 \xB5m)" + kBlankColumns + "\n"},
      {"position LE, negative offset", le, -20000, false, "0\tPos LE -7655 (1234 \xB5m)" + kBlankColumns + "\n"},
      {"relative time", rel, 0, false, "0\tTime Rel 500" + kBlankColumns + "\n"},
      {"absolute time", abs, 0, false, "0\tTime Abs\t500" + kBlankColumns + "\n"},
      {"outputs", outputs, 0, false,
       "0\tSoftEN  SoftTR  \t-> Out: \teFORMATTER " + std::string("   ") + " Y_OWN " + "    " + "eLASER \n"},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(Tr8InstructionText(c.instruction, 0, c.offset, c.fpga, false), c.text) << c.what;
  // The table runs with slot 0 throughout, so the slot number is checked here.
  EXPECT_EQ(Tr8InstructionText(rel, 7, 0, false, false).substr(0, 2), "7\t");
}

// Sends each laser code through both users of the shared line printer, the outputs and mask A,
// since they supply different prefixes.
TEST(TriggerCardFormatsTest, LinesFiveAndSixPrintOneLaserCode) {
  struct Case {
    uint32_t lines;
    const char* name;
  };
  const Case cases[] = {{InputBit(5) | InputBit(6), "LMAX"}, {InputBit(5), "LDEC"}, {InputBit(6), "LINC"}};
  for (const Case& c : cases) {
    // With no command bits the slot's tab is followed directly by the output heading, which starts
    // with a tab of its own.
    Tr8Instruction out = Instruction(0);
    out.output = c.lines;
    EXPECT_EQ(Tr8InstructionText(out, 0, 0, false, false),
              "0\t\t-> Out: \t" + kBlankColumns + " " + c.name + " \n");
    Tr8Instruction mask = Instruction(kCmdMaskA);
    // The shifted copy asks for a high level on each checked line; without it the names would be
    // printed with "!".
    mask.maskA = c.lines | (c.lines << 16);
    EXPECT_EQ(Tr8InstructionText(mask, 0, 0, false, false),
              "0\tMask  A ( " + std::string(c.name) + " ) " + kBlankColumns + "\n");
  }
}

TEST(TriggerCardFormatsTest, DebugRecordTexts) {
  Tr8DebugRecord record;
  // A nonzero further word must not make the record count as filled.
  record.more[0] = 5;
  EXPECT_EQ(Tr8DebugText(record, false), "") << "three zero words print nothing";
  record.position = 12345;
  // Above 2147483647, the largest signed 32-bit value, so the expected text shows that times print
  // unsigned.
  record.time = 4000000000u;
  record.io = 0x1ABCD;
  EXPECT_EQ(Tr8DebugText(record, false), "Pos\t     12345\tTime\t4000000000\tIO\t0x0001ABCD");
  // Positions print signed: all bits set is -1, padded to ten places, which with "Pos" and the tab
  // makes the 14 characters compared.
  record.position = 0xFFFFFFFF;
  EXPECT_EQ(Tr8DebugText(record, false).substr(0, 14), "Pos\t        -1");
}

TEST(TriggerCardFormatsTest, TrInstructionTexts) {
  const TrInstruction posY{1234, MakeTrOutCtrl(0x0800, TR_CMD_POSY_GE, 0, 3)};
  EXPECT_EQ(TrInstructionText(posY, false), "PosY GE\t1234 => Laser Strobe \t  out_ctrl:0x00C00800 parameter:0x000004D2");
  const TrInstruction mask{InputBit(kLineX) | OutputBit(kLineX) | InputBit(kLineLaser),
                           MakeTrOutCtrl(0x0081, TR_CMD_MASK, 2, 0)};
  EXPECT_EQ(TrInstructionText(mask, false),
            "Mask\tX !Laser Strobe  => Formatter Bit7 \t  out_ctrl:0x00250081 parameter:0x00020802");
  const TrInstruction note{0, MakeTrOutCtrl(0, TR_CMD_SWNOTE, 0, 0)};
  EXPECT_EQ(TrInstructionText(note, false), "SWNote\t => \t  out_ctrl:0x00060000 parameter:0x00000000");
  const TrInstruction time{static_cast<uint32_t>(-5), MakeTrOutCtrl(0, TR_CMD_TIME, 0, 0)};
  EXPECT_EQ(TrInstructionText(time, false).substr(0, 8), "Time\t-5 ");
  // Goes through all eight command values to show that the invalid bit overrides each of them.
  for (uint32_t command = 0; command < 8; ++command) {
    const TrInstruction invalid{1, (command << 16) | kTrInvalidCommand};
    EXPECT_EQ(TrInstructionText(invalid, false).substr(0, 12), "unknown\t => ") << command;
  }
}

// The debug record is all zero, which otherwise gives an empty text, so this also fixes that
// simulation is tested first.
TEST(TriggerCardFormatsTest, SimulationText) {
  EXPECT_EQ(Tr8InstructionText(Instruction(kCommandPositionGE), 0, 0, false, true), "triggercard in simulation mode");
  EXPECT_EQ(Tr8DebugText(Tr8DebugRecord{}, true), "triggercard in simulation mode");
  EXPECT_EQ(TrInstructionText(TrInstruction{}, true), "triggercard in simulation mode");
}

TEST(TriggerCardFormatsTest, DumpNamesAndCardTypes) {
  EXPECT_STREQ(Tr8RegisterName(TR8_CONTROL), "TR8_CONTRO");
  // Register 6 is a gap inside the table, while the next check uses the first number past its end;
  // both must give an empty string, not null.
  EXPECT_STREQ(Tr8RegisterName(6), "");
  EXPECT_STREQ(Tr8RegisterName(kTr8RegisterCount), "");
  EXPECT_STREQ(TrRegisterName(TR_OUT_CTRL), "TR_OUT_CTR");
  EXPECT_STREQ(TrRegisterName(kTrRegisterCount), "");
  // ASSERT ends the test on a null result, before the next line reads through the pointer.
  ASSERT_NE(CardType(kCardTypeFPGA), nullptr);
  EXPECT_EQ(CardType(kCardTypeFPGA)->instructionMask, 0x3FFFFu);
  EXPECT_EQ(CardType(kCardTypeTR)->registerCount, 13u);
  EXPECT_EQ(CardType(2), nullptr);
}

}  // namespace
}  // namespace triggercard
