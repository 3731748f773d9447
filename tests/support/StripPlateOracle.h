// StripPlateOracle: the job image rebuilt from the DataStrips a producer wrote, the
// turn into micromirror lines undone: line k of a strip (128 bytes) holds column
// firstImagePixel.x + validLines - 1 - k, its pixel p row firstImagePixel.y + p. With
// "Rotate180[bool]" the same holds in the turned image's coordinates. Header-only.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "strips/DataStrip.h"
#include "tests/support/TiffTestFiles.h"

// ORs every image strip into a width x height bitmap; pixels outside are dropped.
inline TiffImage RebuildPlate(const std::vector<DataStrip>& strips, uint32_t width, uint32_t height) {
  TiffImage plate{width, height, std::vector<uint8_t>(static_cast<size_t>((width + 7) / 8) * height, 0)};
  for (const DataStrip& s : strips) {
    if (!s.image || s.validLines <= 0) continue;
    for (int32_t k = 0; k < s.validLines; ++k) {
      const uint8_t* line = s.image.get() + static_cast<size_t>(k) * 128;
      const int64_t column = static_cast<int64_t>(s.firstImagePixel.x) + s.validLines - 1 - k;
      if (column < 0 || column >= width) continue;
      for (int p = 0; p < 1024; ++p) {
        if ((line[p / 8] & (0x80 >> (p % 8))) == 0) continue;
        const int64_t row = static_cast<int64_t>(s.firstImagePixel.y) + p;
        if (row >= 0 && row < height) plate.Set(static_cast<uint32_t>(row), static_cast<uint32_t>(column));
      }
    }
  }
  return plate;
}

// The rows before the turn of a block of `lines` turned lines whose first column was 0:
// 1024 rows of (lines + 7) / 8 bytes.
inline std::vector<uint8_t> RowsBeforeTurn(const uint8_t* image, int32_t lines) {
  const int32_t rowBytes = (lines + 7) / 8;
  std::vector<uint8_t> rows(static_cast<size_t>(rowBytes) * 1024, 0);
  for (int32_t k = 0; k < lines; ++k) {
    const uint8_t* line = image + static_cast<size_t>(k) * 128;
    const int32_t column = lines - 1 - k;
    for (int p = 0; p < 1024; ++p)
      if (line[p / 8] & (0x80 >> (p % 8)))
        rows[static_cast<size_t>(p) * rowBytes + column / 8] |= static_cast<uint8_t>(0x80 >> (column % 8));
  }
  return rows;
}

// The longest run of lines without a set pixel inside one strip's image.
inline int32_t LongestEmptyRun(const DataStrip& s) {
  int32_t longest = 0, run = 0;
  for (int32_t k = 0; k < s.validLines; ++k) {
    const uint8_t* line = s.image.get() + static_cast<size_t>(k) * 128;
    bool empty = true;
    for (int b = 0; b < 128 && empty; ++b) empty = line[b] == 0;
    run = empty ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// image turned by 180 degrees.
inline TiffImage Rotated180(const TiffImage& image) {
  TiffImage out{image.width, image.height, std::vector<uint8_t>(image.rows.size(), 0)};
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      if (image.Pixel(y, x)) out.Set(image.height - 1 - y, image.width - 1 - x);
  return out;
}

// image with every pixel outside rows [rowFrom, rowTo) and columns [columnFrom,
// columnTo) cleared.
inline TiffImage Clipped(const TiffImage& image, int64_t rowFrom, int64_t rowTo, int64_t columnFrom,
                         int64_t columnTo) {
  TiffImage out{image.width, image.height, std::vector<uint8_t>(image.rows.size(), 0)};
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      if (image.Pixel(y, x) && y >= rowFrom && y < rowTo && x >= columnFrom && x < columnTo) out.Set(y, x);
  return out;
}

// The first differing pixel as "row r column c", or "" when equal.
inline std::string FirstDifference(const TiffImage& a, const TiffImage& b) {
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = 0; x < a.width; ++x)
      if (a.Pixel(y, x) != b.Pixel(y, x))
        return "row " + std::to_string(y) + " column " + std::to_string(x) + (a.Pixel(y, x) ? " set" : " clear");
  return "";
}
