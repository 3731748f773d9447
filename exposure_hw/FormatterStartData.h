// FORMATTERSTARTDATA: where a strip's instruction list starts in a formatter bank and how
// the board runs it. Written by the projector's update thread into its start-data FIFO
// (64-byte records), read by its command thread and passed to ProjectorHw::StartAt.
// A plain value of sixteen 32-bit words.
#pragma once
#include <cstdint>

struct FORMATTERSTARTDATA {
  uint32_t instructionAddress = 0;  // byte address in the bank of the strip's first instruction
  uint32_t runMode = 0;             // 1 + the bank that holds the strip (1: bank 0, 2: bank 1)
  uint32_t instructionCount = 0;    // instructions of the list
  uint16_t flag = 0;                // overlay flag of the strip
  uint16_t stripIndex = 0;          // running strip counter
  uint32_t startLine = 0;           // first DMD line used
  uint32_t lineCount = 768;         // DMD lines used
  uint32_t overlayOffset = 0;
  uint32_t modeWord = 512;          // overlay wrap-around word of the type-4 board
  uint32_t unit = 1;                // image unit: 1 main image, 2-4 bump images
  uint8_t lastRecord = 1;           // the strip's last record: StartAt starts the run
  uint8_t reserved8[3] = {0, 0, 0};
  uint32_t usedUnits = 1;           // image units of the strip
  uint32_t stripTime = 0;           // the strip's duration in milliseconds
  uint32_t reserved[4] = {0, 0, 0, 0};
};
static_assert(sizeof(FORMATTERSTARTDATA) == 64, "the start-data FIFO holds 64-byte records");
