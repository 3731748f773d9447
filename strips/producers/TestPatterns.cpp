#include "strips/producers/TestPatterns.h"

#include <algorithm>
#include <cstring>

std::optional<TestPattern> FindTestPattern(int32_t code, bool withCode42) {
  using K = TestPattern::Kind;
  switch (code) {
    case 10: return TestPattern{K::Checkerboard, 2, 0xAA};
    case 11: return TestPattern{K::Checkerboard, 4, 0xCC};
    case 12: return TestPattern{K::Checkerboard, 8, 0xF0};
    case 13: return TestPattern{K::Checkerboard, 16, 0xFF};
    case 14: return TestPattern{K::Checkerboard, 32, 0xFF};
    case 15: return TestPattern{K::Checkerboard, 64, 0xFF};
    case 17: return TestPattern{K::Checkerboard, 128, 0xFF};
    case 20: return TestPattern{K::ParallelStripes, 2, 0x00};
    case 21: return TestPattern{K::ParallelStripes, 4, 0x00};
    case 22: return TestPattern{K::ParallelStripes, 8, 0x00};
    case 30: return TestPattern{K::CrossStripes, 2, 0xAA};
    case 31: return TestPattern{K::CrossStripes, 4, 0xCC};
    case 32: return TestPattern{K::CrossStripes, 8, 0xF0};
    case 40: return TestPattern{K::AllOn, 1, 0xFF};
    case 41: return TestPattern{K::AllOff, 1, 0x00};
    case 42:
      if (withCode42) return TestPattern{K::AllOn, 1, 0xFF};
      return std::nullopt;
    default: return std::nullopt;
  }
}

void FillPatternRows(const TestPattern& p, uint8_t* buffer, int32_t bytesPerRow, int32_t firstRow, int32_t endRow,
                     int32_t lastByteLines) {
  if (buffer == nullptr || bytesPerRow <= 0 || firstRow >= endRow) return;
  using K = TestPattern::Kind;
  const int32_t period = std::max(1, p.period);
  const int32_t bytesPerSquare = period / 8;  // checkerboards of period 16 and more
  const bool wideSquares = p.kind == K::Checkerboard && bytesPerSquare >= 2;
  lastByteLines = std::clamp(lastByteLines, 1, 8);
  const uint8_t lastMask = static_cast<uint8_t>(0xFF << (8 - lastByteLines));
  for (int32_t r = std::max(0, firstRow); r < endRow; ++r) {
    uint8_t* row = buffer + static_cast<int64_t>(r) * bytesPerRow;
    const bool odd = r % period >= period / 2;
    switch (p.kind) {
      case K::Checkerboard:
        if (wideSquares) {
          for (int32_t j = 0; j < bytesPerRow; ++j) {
            const uint8_t b = j % bytesPerSquare < bytesPerSquare / 2 ? p.fill : static_cast<uint8_t>(~p.fill);
            row[j] = odd ? static_cast<uint8_t>(~b) : b;
          }
        } else {
          std::memset(row, odd ? static_cast<uint8_t>(~p.fill) : p.fill, static_cast<size_t>(bytesPerRow));
        }
        break;
      case K::ParallelStripes: std::memset(row, odd ? 0xFF : 0x00, static_cast<size_t>(bytesPerRow)); break;
      case K::CrossStripes: std::memset(row, p.fill, static_cast<size_t>(bytesPerRow)); break;
      case K::AllOn: std::memset(row, 0xFF, static_cast<size_t>(bytesPerRow)); break;
      case K::AllOff: std::memset(row, 0x00, static_cast<size_t>(bytesPerRow)); break;
    }
    if (lastByteLines < 8) row[bytesPerRow - 1] = wideSquares ? 0 : static_cast<uint8_t>(row[bytesPerRow - 1] & lastMask);
  }
}

int32_t ProjectorCycleAfter(const TestPattern& p, int32_t cycle) {
  if (p.HalfExposed()) return std::max(cycle, p.period);
  return cycle <= 1 ? 1 : cycle;
}
