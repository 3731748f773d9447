// The kernels of DataPreProcessor's turn: 1024 source rows of bit-packed pixels become
// micromirror lines of 128 bytes, one line per source column, the last column first.
// Without rotation column b of a row is bit 0x80 >> (b % 8) of byte b / 8 and row r goes
// to pixel r of the line; with rotation column b is bit 1 << (b % 8) (a row whose byte
// order was reversed) and row r goes to pixel 1023 - r.
//
// Callers check the arguments (DataPreProcessor does): source holds 1024 rows of
// rowBytes bytes, firstColumn + lineCount <= rowBytes * 8, lineCount > 0, dest holds
// lineCount lines. Every byte of the lineCount lines is written. Pure functions; any
// thread.
#pragma once
#include <cstdint>

namespace band_turn {

inline constexpr int kRows = 1024;
inline constexpr int kLineBytes = kRows / 8;

// The fast kernel: tiles of 16 rows x 16 bytes, transposed bytewise in SSE2 registers
// and read out eight columns at a time with movemask; the portable kernel on machines
// without SSE2. With count, answers the number of set pixels written (else 0), with the
// popcnt instruction where the processor has it and allowPopcnt.
int64_t TurnFast(uint8_t* dest, const uint8_t* source, int64_t rowBytes, int64_t lineCount, int64_t firstColumn,
                 bool rotate180, bool count, bool allowPopcnt = true);
// 8 x 8 bit transposes in 64-bit words; no vector instructions.
void TurnPortable(uint8_t* dest, const uint8_t* source, int64_t rowBytes, int64_t lineCount, int64_t firstColumn,
                  bool rotate180);
// Set bits in bytes [data, data + count).
int64_t CountSetBits(const uint8_t* data, int64_t count);

}  // namespace band_turn
