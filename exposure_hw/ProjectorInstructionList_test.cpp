// The instruction lists of the projector's uploads, built without a board: counts,
// windows, blanking, line multiplier and stagger, grey, bump mixing, scroll lists.
#include "exposure_hw/ProjectorInstructionList.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using List = ProjectorInstructionList;

constexpr uint32_t kA0 = 0x1000;              // lead blank
constexpr uint32_t kA1 = kA0 + 128;           // data (B0 = 128 for L = 768)
constexpr uint32_t kE = 0x80000;              // instruction base

// One DataStrip of 100 lines scrolled over 768 DMD lines.
List::MainParams OneDataStrip(int direction, int multiplier = 1) {
  List::MainParams p;
  p.blankAddress = kA0;
  p.baseAddress = kA1;
  p.instructionBase = kE;
  p.firstLine = 0;
  p.lineCount = 768;
  p.unitFirstLine = 0;
  p.lines = 2 + 100 + 768;
  p.count = 2 + (100 + 768) * multiplier;
  p.direction = direction;
  p.options = multiplier == 3 ? 0x08 : multiplier == 2 ? 0x04 : multiplier == 4 ? 0x10 : 0;
  return p;
}

int BlankCount(const std::vector<KZ_INSTRUCTION>& list, size_t from, size_t to) {
  int n = 0;
  for (size_t i = from; i < to; ++i) n += list[i].imageAddress == kA0;
  return n;
}

TEST(ProjectorInstructionListTest, CountsAndBlanksOfOneUpwardDataStrip) {
  struct Case {
    int multiplier;
    size_t count;
  } cases[] = {{1, 870}, {2, 1738}, {3, 2606}, {4, 3474}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiplier);
    bool ok = false;
    const auto list = List::BuildMain(OneDataStrip(1, c.multiplier), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(list.size(), c.count);
    // Default blanking: nothing at the start, the last three show the lead blank at line 0.
    EXPECT_NE(list[0].imageAddress, kA0);
    for (size_t i = c.count - 3; i < c.count; ++i) {
      EXPECT_EQ(list[i].imageAddress, kA0) << i;
      EXPECT_EQ(list[i].startLine, 0) << i;
    }
    if (c.multiplier > 1) {
      // Of every P inner instructions only the multiples of P show image data.
      const size_t inner = c.count - 4;  // 1 .. count - 4: neither first nor blanked at the end
      EXPECT_EQ(BlankCount(list, 1, c.count - 3), static_cast<int>(inner - inner / c.multiplier)) << "inner blanks";
      for (size_t j = static_cast<size_t>(c.multiplier); j < c.count - 3; j += static_cast<size_t>(c.multiplier))
        ASSERT_EQ(list[j].imageAddress, kA1 + 868 * 128 - (j / c.multiplier + 1) * 128) << j;
    }
  }
}

// Two DataStrips laid out as the upload writes them (L zero lines, the DataStrips last to
// first each followed by L zero lines): every window of a DataStrip's run of triggers
// shows lines of that DataStrip or zeros, never the other one's edge line; each
// DataStrip's lines are all still shown.
TEST(ProjectorInstructionListTest, WindowsOfADataStripsRunNeverShowAnotherDataStrip) {
  struct Case {
    int direction;
    int lineCount;
    int multiplier;
  } cases[] = {{1, 768, 1}, {2, 768, 1}, {1, 32, 1}, {2, 32, 1}, {1, 32, 2}};
  const std::vector<int> g = {200, 104};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "direction " << c.direction << ", L " << c.lineCount << ", P "
                                    << c.multiplier);
    const int L = c.lineCount;
    List::MainParams p;
    p.blankAddress = kA0;
    p.baseAddress = kA1;
    p.instructionBase = kE;
    p.firstLine = 384 - L / 2;
    p.lineCount = L;
    p.unitFirstLine = p.firstLine;
    p.lines = 2 + (g[0] + L) + (g[1] + L);
    p.count = 2 + ((g[0] + L) + (g[1] + L)) * c.multiplier;
    p.direction = c.direction;
    p.options = c.multiplier == 2 ? 0x04 : 0;
    p.dataLines = g;
    // Owner of each memory line from A1: 0 zeros, 1 + i DataStrip i.
    std::vector<int> owner(static_cast<size_t>(L), 0);
    for (size_t i = g.size(); i-- > 0;) {
      owner.insert(owner.end(), static_cast<size_t>(g[i]), static_cast<int>(i) + 1);
      owner.insert(owner.end(), static_cast<size_t>(L), 0);
    }
    bool ok = false;
    const auto list = List::BuildMain(p, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(list.size(), static_cast<size_t>(p.count));
    std::vector<int> shown(g.size(), 0);
    bool foreign = false;
    for (size_t j = 1; j < list.size() && !foreign; ++j) {
      if (list[j].imageAddress == kA0) continue;
      // Runs in trigger order: first to last upward, last to first downward.
      const int64_t firstRun = static_cast<int64_t>(g[c.direction == 1 ? 0 : 1] + L) * c.multiplier;
      const int run = static_cast<int64_t>(j) - 1 < firstRun ? 0 : 1;
      const int own = c.direction == 1 ? run : 1 - run;
      const int64_t from = (static_cast<int64_t>(list[j].imageAddress) - kA1) / 128;
      for (int64_t line = from; line < from + L; ++line) {
        const int o = line >= 0 && line < static_cast<int64_t>(owner.size()) ? owner[static_cast<size_t>(line)] : 0;
        if (o != 0 && o != own + 1) {
          ADD_FAILURE() << "instruction " << j << " of DataStrip " << own << " shows a line of DataStrip " << o - 1;
          foreign = true;
          break;
        }
        if (o != 0) ++shown[static_cast<size_t>(o - 1)];
      }
    }
    // Every line of a DataStrip is shown at least L - 1 times.
    for (size_t i = 0; i < g.size(); ++i) EXPECT_GE(shown[i], g[i] * (L - 1)) << "DataStrip " << i;
  }
}

TEST(ProjectorInstructionListTest, UpwardListScrollsBackLineByLineAndChainsItsRecords) {
  bool ok = false;
  const auto list = List::BuildMain(OneDataStrip(1), ok);
  ASSERT_EQ(list.size(), 870u);
  const uint32_t a0 = kA1 + 868 * 128;  // the trailing blank lines behind the image
  EXPECT_EQ(list[0].imageAddress, a0);
  EXPECT_EQ(list[1].imageAddress, a0 - 256);
  for (size_t j = 2; j <= 866; ++j) ASSERT_EQ(list[j].imageAddress, a0 - (j + 1) * 128) << j;
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    ASSERT_EQ(list[i].nextInstruction, kE + 16 * (i + 1)) << i;
    ASSERT_EQ(list[i].lineCount, 768) << i;
  }
  EXPECT_EQ(list.back().nextInstruction, 0u);
}

TEST(ProjectorInstructionListTest, DownwardListWalksForwardFromTheDataStart) {
  bool ok = false;
  List::MainParams p = OneDataStrip(2);
  const auto list = List::BuildMain(p, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(list.size(), 870u);
  // Default blanking: the first and the last instruction.
  EXPECT_EQ(list[0].imageAddress, kA0);
  EXPECT_EQ(list[869].imageAddress, kA0);
  // From the blank lines in front of the image through it to the blank lines behind it.
  for (size_t j = 1; j <= 868; ++j) ASSERT_EQ(list[j].imageAddress, kA1 + j * 128) << j;

  // Line stagger 2 (option 0x2000): odd inner instructions one line back.
  p.options = 0x2000;
  const auto staggered = List::BuildMain(p, ok);
  EXPECT_EQ(staggered[3].imageAddress, kA1 + 3 * 128 - 128);
  EXPECT_EQ(staggered[4].imageAddress, kA1 + 4 * 128);
}

TEST(ProjectorInstructionListTest, OptionsBlankTheInnerInstructionsOfTheirDirection) {
  struct Case {
    int direction;
    uint32_t options;
    bool blank;
  } cases[] = {{1, 0x80, true}, {1, 0x100, false}, {2, 0x100, true}, {2, 0x80, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.direction << " " << c.options);
    List::MainParams p = OneDataStrip(c.direction);
    p.options = c.options;
    bool ok = false;
    const auto list = List::BuildMain(p, ok);
    EXPECT_EQ(BlankCount(list, 1, 869) == 868, c.blank);
  }
}

TEST(ProjectorInstructionListTest, UnknownDirectionIsReportedAndLeavesTheListUnbuilt) {
  List::MainParams p = OneDataStrip(3);
  bool ok = true;
  const auto list = List::BuildMain(p, ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(list.size(), 870u);
  EXPECT_EQ(list[0].nextInstruction, kE + 16);
  EXPECT_EQ(list.back().nextInstruction, 0u);
}

TEST(ProjectorInstructionListTest, BumpUnitWindowHoldsItsFirstLinesAndBlanksThem) {
  // A unit whose window starts 5 lines lower than the strip's: its first inner
  // instructions keep their address and the first five are blanked.
  List::MainParams p = OneDataStrip(1);
  p.units = 2;
  p.unitFirstLine = 5;
  bool ok = false;
  const auto list = List::BuildMain(p, ok);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(list[i].imageAddress, kA0) << i;
  const uint32_t a0 = kA1 + 868 * 128;
  EXPECT_EQ(list[6].imageAddress, a0 - 256) << "held back five times";
  EXPECT_EQ(list[7].imageAddress, a0 - 256 - 128);
}

TEST(ProjectorInstructionListTest, GreyBlanksInstructionsByItsShare) {
  struct Case {
    double grey;
    std::vector<int> blankFirst12;  // 1: blank
  } cases[] = {
      {50.0, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {75.0, {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
      {25.0, {1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1}},
      {99.95, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grey);
    std::vector<KZ_INSTRUCTION> list(12);
    for (size_t i = 0; i < list.size(); ++i) list[i].imageAddress = 0x10000 + 128 * static_cast<uint32_t>(i);
    List::ApplyGrey(list, c.grey, kA0);
    std::vector<int> blank;
    for (const auto& in : list) blank.push_back(in.imageAddress == kA0);
    EXPECT_EQ(blank, c.blankFirst12);
  }
}

TEST(ProjectorInstructionListTest, BumpMixingGivesEachUnitItsShareOfTheInstructions) {
  std::vector<KZ_INSTRUCTION> main(100), two(100), three(100);
  for (auto& in : main) in.imageAddress = 1;
  for (auto& in : two) in.imageAddress = 2;
  for (auto& in : three) in.imageAddress = 3;
  List::MixBumpUnits(main, {&two, &three, nullptr}, {25.0, 10.0, 0.0});
  int counts[4] = {0, 0, 0, 0};
  for (const auto& in : main) ++counts[in.imageAddress];
  EXPECT_EQ(counts[1], 65);
  EXPECT_EQ(counts[2], 25);
  EXPECT_EQ(counts[3], 10);
  // A unit without a list keeps the main instruction whatever its share.
  std::vector<KZ_INSTRUCTION> alone(10);
  for (auto& in : alone) in.imageAddress = 1;
  List::MixBumpUnits(alone, {nullptr, nullptr, nullptr}, {50.0, 0.0, 0.0});
  for (const auto& in : alone) EXPECT_EQ(in.imageAddress, 1u);
}

TEST(ProjectorInstructionListTest, ScrollListUsesThePatternFramesAndBlanksItsEnds) {
  List::ScrollParams p;
  p.lineCount = 768;
  p.lines = 2 + 100 + 768;
  p.count = 870;
  p.period = 16;
  bool ok = false;
  const auto up = List::BuildScroll(p, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(up.size(), 870u);
  for (int i : {0, 1, 2, 867, 868, 869}) EXPECT_EQ(up[i].imageAddress, 0u) << i;
  EXPECT_EQ(up[3].imageAddress, List::kFrame + 867 * 128) << "upward starts lines - 3 lines into the pattern";
  EXPECT_EQ(up[3].secondAddress, 128u * (16 - 3 % 16));
  EXPECT_EQ(up[17].secondAddress, 128u * (16 - 17 % 16));
  EXPECT_EQ(up[0].nextInstruction, 5 * List::kFrame + 16);
  EXPECT_EQ(up[869].nextInstruction, 0u);

  p.direction = 2;
  const auto down = List::BuildScroll(p, ok);
  EXPECT_EQ(down[3].imageAddress, List::kFrame + 128);
  EXPECT_EQ(down[5].secondAddress, 128u * 5);

  // A period of 0 counts as 256 (no division by zero).
  p.period = 0;
  const auto zero = List::BuildScroll(p, ok);
  EXPECT_EQ(zero[300].secondAddress, 128u * 44);
}

TEST(ProjectorInstructionListTest, ScrollRampsStayInsideTheList) {
  // Ramp lengths and step counts far beyond the list must not reach outside it.
  for (int mode : {1, 2, 3}) {
    for (int direction : {1, 2}) {
      SCOPED_TRACE(testing::Message() << mode << " " << direction);
      List::ScrollParams p;
      p.lineCount = 768;
      p.lines = 2 + 10 + 768;
      p.count = 780;
      p.direction = direction;
      p.stepMode = mode;
      p.stepCount = 50;
      p.rampLength = 900;
      bool ok = false;
      const auto list = List::BuildScroll(p, ok);
      ASSERT_EQ(list.size(), 780u);
      EXPECT_EQ(list.back().nextInstruction, 0u);
    }
  }
}

TEST(ProjectorInstructionListTest, RampInStartsTwoFramesIntoThePatternAndDescends) {
  List::ScrollParams p;
  p.lineCount = 768;
  p.lines = 2 + 100 + 768;
  p.count = 870;
  p.stepMode = 2;
  p.stepCount = 1;
  p.rampLength = 4;
  bool ok = false;
  const auto list = List::BuildScroll(p, ok);
  // Instruction i (after the three blanked) shows frame + 3 frames - (i + 2) lines.
  for (int i = 3; i < 10; ++i)
    EXPECT_EQ(list[i].imageAddress, List::kFrame + 3 * List::kFrame - static_cast<uint32_t>(i + 2) * 128) << i;
}

}  // namespace
