// TestPatterns: the generated images of bump areas and SDF test strips, by pattern code.
// Buffers are strip rows (one row a pixel across the scroll) of bit-packed lines (first
// line in the most significant bit), before the turn into micromirror lines. Pure
// functions; any thread.
#pragma once
#include <cstdint>
#include <optional>

struct TestPattern {
  enum class Kind { Checkerboard, ParallelStripes, CrossStripes, AllOn, AllOff };
  Kind kind = Kind::AllOff;
  int32_t period = 1;  // lines along the scroll or rows across it
  uint8_t fill = 0;

  // Half of all pixels set (checkerboards and stripes).
  bool HalfExposed() const { return kind != Kind::AllOn && kind != Kind::AllOff; }
};

// The pattern of code: 10 to 15, 17, 20 to 22, 30 to 32, 40, 41, and 42 when withCode42
// (bump areas only). None for any other code.
std::optional<TestPattern> FindTestPattern(int32_t code, bool withCode42);

// Fills rows [firstRow, endRow) of buffer (rows of bytesPerRow bytes). A row's phase is
// its number in the whole buffer. lastByteLines (1 to 8) is the number of lines the last
// byte of a row holds: the bits behind them stay 0 (the whole byte for checkerboards of
// period 16 and more).
void FillPatternRows(const TestPattern& pattern, uint8_t* buffer, int32_t bytesPerRow, int32_t firstRow,
                     int32_t endRow, int32_t lastByteLines = 8);

// projectorCycle after a strip shows the pattern.
int32_t ProjectorCycleAfter(const TestPattern& pattern, int32_t cycle);
