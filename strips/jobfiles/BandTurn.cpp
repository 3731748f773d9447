#include "strips/jobfiles/BandTurn.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace band_turn {
namespace {

// The line of source column b, and whether b lies in the turned range.
struct Columns {
  int64_t first;
  int64_t end;  // one behind the last
  int64_t LineOf(int64_t b) const { return end - 1 - b; }
  bool Holds(int64_t b) const { return b >= first && b < end; }
};

// An 8 x 8 bit matrix, row i in byte 7 - i of x (counted from the low byte) and column j
// in bit 7 - j of each byte, transposed in place.
inline uint64_t Transpose8x8(uint64_t x) {
  x = (x & 0xAA55AA55AA55AA55ull) | ((x & 0x00AA00AA00AA00AAull) << 7) | ((x >> 7) & 0x00AA00AA00AA00AAull);
  x = (x & 0xCCCC3333CCCC3333ull) | ((x & 0x0000CCCC0000CCCCull) << 14) | ((x >> 14) & 0x0000CCCC0000CCCCull);
  x = (x & 0xF0F0F0F00F0F0F0Full) | ((x & 0x00000000F0F0F0F0ull) << 28) | ((x >> 28) & 0x00000000F0F0F0F0ull);
  return x;
}

}  // namespace

void TurnPortable(uint8_t* dest, const uint8_t* source, int64_t rowBytes, int64_t lineCount, int64_t firstColumn,
                  bool rotate180) {
  const Columns cols{firstColumn, firstColumn + lineCount};
  const int64_t jFirst = cols.first / 8;
  const int64_t jEnd = (cols.end - 1) / 8 + 1;
  for (int64_t j = jFirst; j < jEnd; ++j) {
    const bool whole = j * 8 >= cols.first && j * 8 + 8 <= cols.end;
    for (int r0 = 0; r0 < kRows; r0 += 8) {
      // Rotated, the last row of the group goes to the high byte, so that after the
      // transpose row r0 is the lowest bit of each output byte (pixel 1023 - r0).
      uint64_t x = 0;
      for (int t = 0; t < 8; ++t) {
        const int row = rotate180 ? r0 + 7 - t : r0 + t;
        x = (x << 8) | source[static_cast<int64_t>(row) * rowBytes + j];
      }
      x = Transpose8x8(x);
      const int64_t outByte = rotate180 ? kLineBytes - 1 - r0 / 8 : r0 / 8;
      for (int c = 0; c < 8; ++c) {
        // Byte 7 - c of x holds the bit column c (mask 0x80 >> c).
        const int64_t b = rotate180 ? j * 8 + 7 - c : j * 8 + c;
        if (!whole && !cols.Holds(b)) continue;
        dest[cols.LineOf(b) * kLineBytes + outByte] = static_cast<uint8_t>(x >> (8 * (7 - c)));
      }
    }
  }
}

#if defined(__SSE2__)
namespace {

// Sixteen rows of sixteen bytes; result[j] holds byte j of every row, lane i from input i.
inline void Transpose16x16(const __m128i (&in)[16], __m128i (&out)[16]) {
  __m128i a[16], b[16];
  for (int p = 0; p < 8; ++p) {
    a[p] = _mm_unpacklo_epi8(in[2 * p], in[2 * p + 1]);      // bytes 0-7 of two rows
    a[p + 8] = _mm_unpackhi_epi8(in[2 * p], in[2 * p + 1]);  // bytes 8-15
  }
  // b[4g + q]: bytes 4g .. 4g + 3 of rows 4q .. 4q + 3.
  for (int q = 0; q < 4; ++q) {
    b[0 + q] = _mm_unpacklo_epi16(a[2 * q], a[2 * q + 1]);
    b[4 + q] = _mm_unpackhi_epi16(a[2 * q], a[2 * q + 1]);
    b[8 + q] = _mm_unpacklo_epi16(a[8 + 2 * q], a[8 + 2 * q + 1]);
    b[12 + q] = _mm_unpackhi_epi16(a[8 + 2 * q], a[8 + 2 * q + 1]);
  }
  // a[4g + h]: bytes 4g + 2(h / 2) .. +1 of rows 8(h % 2) .. +7.
  for (int g = 0; g < 4; ++g) {
    a[4 * g + 0] = _mm_unpacklo_epi32(b[4 * g + 0], b[4 * g + 1]);
    a[4 * g + 1] = _mm_unpacklo_epi32(b[4 * g + 2], b[4 * g + 3]);
    a[4 * g + 2] = _mm_unpackhi_epi32(b[4 * g + 0], b[4 * g + 1]);
    a[4 * g + 3] = _mm_unpackhi_epi32(b[4 * g + 2], b[4 * g + 3]);
  }
  for (int g = 0; g < 4; ++g) {
    out[4 * g + 0] = _mm_unpacklo_epi64(a[4 * g + 0], a[4 * g + 1]);
    out[4 * g + 1] = _mm_unpackhi_epi64(a[4 * g + 0], a[4 * g + 1]);
    out[4 * g + 2] = _mm_unpacklo_epi64(a[4 * g + 2], a[4 * g + 3]);
    out[4 * g + 3] = _mm_unpackhi_epi64(a[4 * g + 2], a[4 * g + 3]);
  }
}

// Lane order of 16 rows r0 .. r0 + 15, so that one movemask gives two finished output
// bytes as one little-endian 16-bit word:
// - plain: lanes 0-7 rows r0+7 .. r0 (the byte of pixels r0 .. r0+7, row r0 in bit 7),
//   lanes 8-15 rows r0+15 .. r0+8 (the next byte);
// - rotated: lanes 0-7 rows r0+8 .. r0+15 (the lower byte address, pixel 1023 - r0 - 15
//   upwards), lanes 8-15 rows r0 .. r0+7.
constexpr int kPlainLane[16] = {7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8};
constexpr int kRotatedLane[16] = {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7};

// Per-byte bit counts of x (each at most 8).
inline __m128i ByteBitCounts(__m128i x) {
  const __m128i m1 = _mm_set1_epi8(0x55);
  const __m128i m2 = _mm_set1_epi8(0x33);
  const __m128i m4 = _mm_set1_epi8(0x0F);
  x = _mm_sub_epi8(x, _mm_and_si128(_mm_srli_epi16(x, 1), m1));
  x = _mm_add_epi8(_mm_and_si128(x, m2), _mm_and_si128(_mm_srli_epi16(x, 2), m2));
  return _mm_and_si128(_mm_add_epi8(x, _mm_srli_epi16(x, 4)), m4);
}

constexpr std::array<uint8_t, 256> MakeBitCounts() {
  std::array<uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) table[static_cast<size_t>(v)] = static_cast<uint8_t>(__builtin_popcount(v));
  return table;
}
constexpr std::array<uint8_t, 256> kBitCounts = MakeBitCounts();

// A tile of 32 rows (two 16 x 16 byte transposes), so that each column is stored as one
// 32-bit word of four output bytes. Counting, the set pixels written are added to count:
// a whole tile counts its source bytes, a partial one the words it stores.
// How a tile counts the pixels it writes.
enum Count { kNoCount, kSwarCount, kPopcntCount };

template <bool kRotate, bool kWhole, int kCount>
__attribute__((always_inline)) inline void TurnTile(uint8_t* dest, const uint8_t* const (&rows)[32], int64_t j0, int r0, const Columns& cols,
                     int64_t& count) {
  __m128i lower[16], upper[16];  // rows r0 .. r0 + 15 and r0 + 16 .. r0 + 31 by column byte
  {
    __m128i in[16];
    __m128i sums = _mm_setzero_si128();
    for (int half = 0; half < 2; ++half) {
      __m128i bytes = _mm_setzero_si128();  // at most 16 x 8 per byte
      for (int i = 0; i < 16; ++i) {
        in[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[16 * half + i]));
        if (kCount == kSwarCount && kWhole) bytes = _mm_add_epi8(bytes, ByteBitCounts(in[i]));
        if (kCount == kPopcntCount && kWhole) {
          uint64_t words[2];
          std::memcpy(words, rows[16 * half + i], 16);
          count += __builtin_popcountll(words[0]) + __builtin_popcountll(words[1]);
        }
      }
      Transpose16x16(in, half == 0 ? lower : upper);
      if (kCount == kSwarCount && kWhole) sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, _mm_setzero_si128()));
    }
    if (kCount == kSwarCount && kWhole)
      count += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
  }
  // Plain: the lower rows are the first two bytes; rotated, pixels run the other way, so
  // the upper rows come first in memory.
  const int64_t outByte = kRotate ? kLineBytes - 4 - r0 / 8 : r0 / 8;
  for (int j = 0; j < 16; ++j) {
    __m128i lo = kRotate ? upper[j] : lower[j];
    __m128i hi = kRotate ? lower[j] : upper[j];
    const int64_t base = (j0 + j) * 8;
    for (int c = 0; c < 8; ++c) {
      const uint32_t word = static_cast<uint32_t>(_mm_movemask_epi8(lo)) |
                            (static_cast<uint32_t>(_mm_movemask_epi8(hi)) << 16);
      lo = _mm_add_epi8(lo, lo);
      hi = _mm_add_epi8(hi, hi);
      const int64_t b = kRotate ? base + 7 - c : base + c;
      if (!kWhole && !cols.Holds(b)) continue;
      std::memcpy(dest + cols.LineOf(b) * kLineBytes + outByte, &word, 4);
      if (kCount == kSwarCount && !kWhole)
        count += kBitCounts[word & 0xFF] + kBitCounts[(word >> 8) & 0xFF] + kBitCounts[(word >> 16) & 0xFF] +
                 kBitCounts[word >> 24];
      if (kCount == kPopcntCount && !kWhole) count += __builtin_popcount(word);
    }
  }
}

template <bool kRotate, int kCount>
__attribute__((always_inline)) inline int64_t TurnSse2(uint8_t* dest, const uint8_t* source, int64_t rowBytes, const Columns& cols) {
  const int* lane = kRotate ? kRotatedLane : kPlainLane;
  const int64_t jFirst = cols.first / 8;
  const int64_t jEnd = (cols.end - 1) / 8 + 1;
  alignas(16) uint8_t tail[32][16];
  int64_t count = 0;
  for (int64_t j0 = jFirst; j0 < jEnd; j0 += 16) {
    const bool whole = j0 * 8 >= cols.first && (j0 + 16) * 8 <= cols.end;
    const bool inRow = j0 + 16 <= rowBytes;
    for (int r0 = 0; r0 < kRows; r0 += 32) {
      const uint8_t* rows[32];
      for (int i = 0; i < 32; ++i) {
        const uint8_t* row = source + static_cast<int64_t>(r0 + (i & 16) + lane[i & 15]) * rowBytes + j0;
        if (inRow) {
          rows[i] = row;
        } else {
          // The last bytes of a row: a zero-padded copy keeps the loads inside the source.
          std::memset(tail[i], 0, sizeof tail[i]);
          std::memcpy(tail[i], row, static_cast<size_t>(rowBytes - j0));
          rows[i] = tail[i];
        }
      }
      if (whole)
        TurnTile<kRotate, true, kCount>(dest, rows, j0, r0, cols, count);
      else
        TurnTile<kRotate, false, kCount>(dest, rows, j0, r0, cols, count);
    }
  }
  return count;
}

// The counting turn with the popcnt instruction, for processors that have it (the
// kernels above are inlined, so they are compiled for it too).
__attribute__((target("popcnt"))) int64_t TurnSse2Popcnt(uint8_t* dest, const uint8_t* source, int64_t rowBytes,
                                                         const Columns& cols, bool rotate180) {
  return rotate180 ? TurnSse2<true, kPopcntCount>(dest, source, rowBytes, cols)
                   : TurnSse2<false, kPopcntCount>(dest, source, rowBytes, cols);
}

bool HasPopcnt() {
  static const bool has = __builtin_cpu_supports("popcnt");
  return has;
}

}  // namespace
#endif

int64_t TurnFast(uint8_t* dest, const uint8_t* source, int64_t rowBytes, int64_t lineCount, int64_t firstColumn,
                 bool rotate180, bool count, bool allowPopcnt) {
#if defined(__SSE2__)
  const Columns cols{firstColumn, firstColumn + lineCount};
  if (count && allowPopcnt && HasPopcnt()) return TurnSse2Popcnt(dest, source, rowBytes, cols, rotate180);
  if (rotate180)
    return count ? TurnSse2<true, kSwarCount>(dest, source, rowBytes, cols)
                 : TurnSse2<true, kNoCount>(dest, source, rowBytes, cols);
  return count ? TurnSse2<false, kSwarCount>(dest, source, rowBytes, cols)
               : TurnSse2<false, kNoCount>(dest, source, rowBytes, cols);
#else
  (void)allowPopcnt;
  TurnPortable(dest, source, rowBytes, lineCount, firstColumn, rotate180);
  return count ? CountSetBits(dest, lineCount * kLineBytes) : 0;
#endif
}

int64_t CountSetBits(const uint8_t* data, int64_t count) {
  int64_t total = 0;
  int64_t i = 0;
#if defined(__SSE2__)
  const __m128i m1 = _mm_set1_epi8(0x55);
  const __m128i m2 = _mm_set1_epi8(0x33);
  const __m128i m4 = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (; i + 16 <= count; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    x = _mm_sub_epi8(x, _mm_and_si128(_mm_srli_epi16(x, 1), m1));
    x = _mm_add_epi8(_mm_and_si128(x, m2), _mm_and_si128(_mm_srli_epi16(x, 2), m2));
    x = _mm_and_si128(_mm_add_epi8(x, _mm_srli_epi16(x, 4)), m4);
    acc = _mm_add_epi64(acc, _mm_sad_epu8(x, zero));
  }
  alignas(16) uint64_t sums[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(sums), acc);
  total = static_cast<int64_t>(sums[0] + sums[1]);
#endif
  for (; i < count; ++i) total += __builtin_popcount(data[i]);
  return total;
}

}  // namespace band_turn
