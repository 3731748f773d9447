// Records that travel to and from the formatter board's memory and command socket.
// Plain values; no dependencies, so the LAN client and everything above it share them.
#pragma once
#include <cstdint>

// One instruction of a type-3 board's list, stored in bank memory as is (16 bytes,
// little-endian, packed); one record per trigger. A list chains its records through
// nextInstruction; the last may point back to the first to form a loop.
struct KZ_INSTRUCTION {
  uint32_t imageAddress = 0;     // bank-relative byte address of the image lines
  uint32_t secondAddress = 0;    // 0 unless the strip upload sets it
  uint16_t startLine = 0;
  uint16_t lineCount = 0;
  uint32_t nextInstruction = 0;  // address of the next record
};
static_assert(sizeof(KZ_INSTRUCTION) == 16, "KZ_INSTRUCTION is the board's 16-byte record");

// One entry of the missed-trigger list (command 27): the trigger's number in its run and
// the address of the instruction that was due (0xFFFFFFFF when no list was running).
struct KZ_MISSEDINSTRUCTIONS {
  uint32_t trigger = 0;
  uint32_t instructionAddress = 0;
};
static_assert(sizeof(KZ_MISSEDINSTRUCTIONS) == 8, "KZ_MISSEDINSTRUCTIONS is 8 bytes on the wire");
