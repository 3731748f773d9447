// DataPreProcessor: turns a band of 1024 job-image rows into micromirror lines (a
// quarter turn and a reversal of the line order; the last column becomes the first
// line), with the 180-degree rotation of "Rotate180[bool]", counts the pixels it sets,
// and reverses the bits of bytes for the projector's upload of rotated data.
//
// Bit-packed images, a set bit an exposed pixel. An output line is 128 bytes: pixel x in
// byte x / 8 under 0x80 >> (x % 8). Source rows are read as the TIFF reader leaves them:
// first pixel in the most significant bit, or, rotated, with their byte order reversed
// (column b then is bit 1 << (b % 8) of byte b / 8).
//
// The object holds no buffers. Failures are reported (752, 2029 FATAL; never thrown) and
// answered false. One object per thread; the turn itself shares nothing.
#pragma once
#include <cstdint>

#include "app/JobIDContainer.h"

// "Rotate180[bool]" under "Heads\Screening\Scrolling\": a missing value is written as 0
// and reported (702 INFO, key path and value name, with the ids given).
bool ReadRotate180Setting(JobIDs ids = {});

class DataPreProcessor {
 public:
  static constexpr int kSourceRows = 1024;
  static constexpr int kLineBytes = 128;

  // Reads "Rotate180[bool]".
  DataPreProcessor();
  // For callers that hold the setting already.
  explicit DataPreProcessor(bool rotate180) : rotate180(rotate180) {}
  virtual ~DataPreProcessor();

  // source: 1024 rows of sourceRowBytes bytes; dest: lineCount lines of 128 bytes, every
  // byte written. Source column b (firstColumn <= b < firstColumn + lineCount) becomes
  // line firstColumn + lineCount - 1 - b; row r pixel r, rotated 1023 - r.
  // False, with 752 and nothing written, when firstColumn + lineCount exceeds
  // sourceRowBytes * 8 (also for a negative firstColumn or sourceRowBytes) or source or
  // dest is null. lineCount <= 0 answers true and touches nothing. setPixels, when
  // given, receives the number of set pixels written.
  bool turn90_clockwise_and_flip_vertical_768x1024(uint8_t* dest, const uint8_t* source, int sourceRowBytes,
                                                   int lineCount, uint32_t firstColumn, int64_t* setPixels);
  bool turn90_clockwise_and_flip_vertical_768x1024(uint8_t* dest, const uint8_t* source, int sourceRowBytes,
                                                   int lineCount, uint32_t firstColumn);
  // dest[i] = source[i] with its bits in reverse order, i < count; dest may be source.
  // False for a null pointer.
  bool ReverseBits(uint8_t* dest, const uint8_t* source, uint32_t count);
  // True exactly for 1024 pixels.
  bool IsValidStripWidth(int pixels) const;

  bool Rotate180() const { return rotate180; }

 private:
  bool rotate180 = false;
};
