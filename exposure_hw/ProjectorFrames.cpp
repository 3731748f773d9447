#include "exposure_hw/ProjectorFrames.h"

#include <cmath>

std::vector<uint8_t> ProjectorFrames::AllOn() { return std::vector<uint8_t>(kFrameBytes, 0xFF); }

bool ProjectorFrames::IsOn(const std::vector<uint8_t>& frame, int line, int pixel) {
  return (frame[static_cast<size_t>(line) * kLineBytes + pixel / 8] & (0x80 >> (pixel % 8))) != 0;
}

void ProjectorFrames::Set(std::vector<uint8_t>& frame, int line, int pixel, bool on) {
  uint8_t& byte = frame[static_cast<size_t>(line) * kLineBytes + pixel / 8];
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (pixel % 8));
  byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

std::vector<uint8_t> ProjectorFrames::FromColumns(const std::array<int, kPixels>& columns) {
  std::vector<uint8_t> frame(kFrameBytes, 0);
  for (int c = 0; c < kPixels; ++c) {
    const int on = columns[c] < 0 ? 0 : (columns[c] > kLines ? kLines : columns[c]);
    for (int k = kLines - on; k < kLines; ++k) Set(frame, k, c, true);
  }
  return frame;
}

int ProjectorFrames::MarginLines(int left, int right, int x) {
  const double v = (static_cast<double>(right) * (1023 - x) + static_cast<double>(left) * x) / 1023.0;
  const long n = static_cast<long>(std::floor(v + 0.5));
  return static_cast<int>(((n % kLines) + kLines) % kLines);
}

std::vector<uint8_t> ProjectorFrames::Margins(int left, int right) {
  std::vector<uint8_t> frame = AllOn();
  for (int x = 0; x < kPixels; ++x) {
    const int n = MarginLines(left, right, x);
    for (int k = 0; k < n; ++k) Set(frame, k, x, false);
  }
  return frame;
}

std::vector<uint8_t> ProjectorFrames::FromGreyPicture(const uint8_t* picture) {
  std::vector<uint8_t> frame(kFrameBytes, 0);
  for (int k = 0; k < kLines; ++k) {
    const uint8_t* row = picture + static_cast<size_t>(k) * kPixels;
    for (int x = 0; x < kPixels; ++x)
      if (row[x] > 128) Set(frame, k, x, true);
  }
  return frame;
}

std::vector<uint8_t> ProjectorFrames::ScrollPattern(bool rotate180) {
  // Source column r (a row of the turn's source) holds 384 bytes, bit b of the column in
  // byte b / 8; a cleared byte clears eight consecutive output lines whatever its bit order.
  constexpr int kColumnBytes = kPatternLines / 8;
  std::vector<uint8_t> out(kPatternBytes, 0);
  for (int r = 0; r < kPixels; ++r) {
    const int x = rotate180 ? kPixels - 1 - r : r;
    const int clearFrom = r < kPixels / 2 ? 192 : 0;
    const int clearTo = r < kPixels / 2 ? 288 : 96;
    for (int byte = 0; byte < kColumnBytes; ++byte) {
      if (byte >= clearFrom && byte < clearTo) continue;
      for (int bit = 0; bit < 8; ++bit) {
        const int b = byte * 8 + bit;
        const int line = kPatternLines - 1 - b;
        out[static_cast<size_t>(line) * kLineBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return out;
}
