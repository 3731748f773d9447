// ProjectorInstructionList: the instruction lists of the projector's strip uploads, built
// from addresses and settings alone so that each rule can be checked without a board.
// One instruction per trigger: the formatter shows the 768-line window at the
// instruction's image address (lines startLine .. startLine + lineCount - 1 of it), so
// moving the address by one line (128 bytes) from instruction to instruction scrolls the
// picture by one line. Instruction i lies at E + 16 i and points at the next; the last
// points at 0.
//
// The exposure debug options that change the lists: 0x04, 0x08, 0x10 line multiplier P
// (2, 3, 4; highest bit wins), 0x80 upward and 0x100 downward inner instructions blank,
// 0x2000, 0x4000, 0x8000 line stagger k (2, 3, 4; highest bit wins).
//
// Pure functions; any thread.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "exposure_hw/FormatterRecords.h"

class ProjectorInstructionList {
 public:
  static constexpr uint32_t kLine = 128;
  static constexpr uint32_t kFrame = 98304;

  static int LineMultiplier(uint32_t options);
  static int LineStagger(uint32_t options);  // 1: none

  // The main upload's list of one image unit.
  struct MainParams {
    uint32_t blankAddress = 0;   // A0: the lead blank
    uint32_t baseAddress = 0;    // A1: the unit's data, behind the lead blank
    uint32_t instructionBase = 0;  // E
    uint32_t secondAddress = 0;  // of instruction 0 (the overlay line table), else 0
    int firstLine = 0;           // F: the strip's first DMD line
    int lineCount = 768;         // L: the strip's DMD lines
    int unitFirstLine = 0;       // F': the unit's window
    int lines = 2;               // 2 + the sum of (g + L) over the DataStrips with data
    int count = 2;               // Q
    int direction = 1;           // 1 upward, 2 downward
    uint32_t options = 0;        // the exposure debug options
    int units = 1;               // b: the strip's image units
    int toTopTopLinesOff = 3;
    int toTopBottomLinesOff = 0;
    int toBottomTopLinesOff = 1;
    int toBottomBottomLinesOff = 1;
    // g of each DataStrip with data, first to last, as the upload lays them out: from A1
    // L zero lines, then the DataStrips last to first, each followed by L zero lines.
    // With it (and one unit) a window of one DataStrip's run that would show lines of
    // another DataStrip shows the blank instead; empty: no such check.
    std::vector<int> dataLines;
  };
  // False in directionOk for a direction other than 1 or 2 (the list then holds only
  // instruction 0 and the chaining).
  static std::vector<KZ_INSTRUCTION> BuildMain(const MainParams& p, bool& directionOk);
  // Grey: with G below 99.9 every instruction whose turn the accumulated (100 - G) share
  // wins shows the blank window.
  static void ApplyGrey(std::vector<KZ_INSTRUCTION>& list, double greyPercent, uint32_t blankAddress);

  // The bump units' lists mixed into the main list: shares in percent of units 2, 3, 4
  // (0 for a unit without a list); the main unit keeps the rest.
  static void MixBumpUnits(std::vector<KZ_INSTRUCTION>& main,
                           const std::array<const std::vector<KZ_INSTRUCTION>*, 3>& bump,
                           const std::array<double, 3>& shares);

  // The scroll upload of the old formatter (pattern frames at kFrame .. 5 kFrame).
  struct ScrollParams {
    uint32_t instructionBase = 5 * kFrame;
    int firstLine = 0;
    int lineCount = 768;
    int lines = 2;
    int count = 2;
    int direction = 1;
    int multiplier = 1;  // P
    int period = 256;    // f, 1 .. 256
    int stepMode = 0;    // 2 or 3: ramp-in; 1 or 3: ramp-out
    int stepCount = 0;   // h
    int rampLength = 0;  // R
  };
  static std::vector<KZ_INSTRUCTION> BuildScroll(const ScrollParams& p, bool& directionOk);
};
