// The formatter LAN protocol as the board sees it: the 20-byte command frame, the command
// numbers, the status words this board puts into replies, the bounds of memory transfers
// and the records of instruction memory. Plain functions and constants, usable from any
// thread.
//
// Frame: u16 magic 55555 (bytes 03 D9), u16 command, u32 words 1..4, all little-endian and
// packed. In a reply word 4 is the status word (0 = success).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::fmt {

inline constexpr uint16_t kMagic = 55555;
inline constexpr size_t kFrameSize = 20;

struct Frame {
  uint16_t magic = kMagic;
  uint16_t command = 0;
  uint32_t word[4] = {0, 0, 0, 0};  // word[0] is "word 1"; word[3] the status in replies
};

void EncodeFrame(const Frame& frame, uint8_t out[kFrameSize]);
Frame DecodeFrame(const uint8_t in[kFrameSize]);
std::string EncodeFrame(const Frame& frame);

inline void PutU32(uint8_t* p, uint32_t v, bool bigEndian = false) {
  for (int i = 0; i < 4; ++i) p[bigEndian ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* p, bool bigEndian = false) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[bigEndian ? 3 - i : i]) << (8 * i);
  return v;
}
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Command numbers.
namespace cmd {
inline constexpr uint16_t kClose = 1;
inline constexpr uint16_t kNull = 2;
inline constexpr uint16_t kRestart = 3;
inline constexpr uint16_t kExposureStatus = 9;   // type 3
inline constexpr uint16_t kRegisterWrite = 10;   // type 3
inline constexpr uint16_t kSetStripParam = 11;   // type 4
inline constexpr uint16_t kGetStripParam = 12;   // type 4
inline constexpr uint16_t kSetOverlayParam = 13; // type 4
inline constexpr uint16_t kExposureRun = 16;
inline constexpr uint16_t kExposureStop = 17;
inline constexpr uint16_t kDirectRefresh = 19;   // type 3
inline constexpr uint16_t kDirectFloat = 20;
inline constexpr uint16_t kDirectReset = 21;
inline constexpr uint16_t kDirectClear = 22;
inline constexpr uint16_t kSetRunMode = 23;      // type 4
inline constexpr uint16_t kSimulateTrigger = 24;
inline constexpr uint16_t kTriggers3 = 25;       // type 3
inline constexpr uint16_t kCounters3 = 26;       // type 3
inline constexpr uint16_t kMissedTriggers = 27;
inline constexpr uint16_t kTriggers4 = 28;       // type 4
inline constexpr uint16_t kCounters4 = 29;       // type 4
inline constexpr uint16_t kVersion = 32;
inline constexpr uint16_t kSerialNumber = 33;
inline constexpr uint16_t kTemperatures = 35;
inline constexpr uint16_t kOnTime = 36;
inline constexpr uint16_t kLightTime = 37;
inline constexpr uint16_t kLightLevel = 38;
inline constexpr uint16_t kSetLightLimit = 39;
inline constexpr uint16_t kSdramWrite = 48;      // type 3
inline constexpr uint16_t kSdramRead = 49;       // type 3
inline constexpr uint16_t kOverlayWrite = 50;
inline constexpr uint16_t kOverlayRead = 51;
inline constexpr uint16_t kDdrWrite = 52;        // type 4
inline constexpr uint16_t kDdrRead = 53;         // type 4
}  // namespace cmd

// Status words of this board's replies.
inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusUnknownCommand = 1;        // unknown, or not of this board type
inline constexpr uint32_t kStatusBadParameter = 2;          // a word out of its range
inline constexpr uint32_t kStatusTransferRefused = 0x80000002;  // memory transfer out of bounds
inline constexpr uint32_t kStatusNoDataConnection = 0x80000003; // no data connection to move it on

// Transfer bounds (bytes per command).
inline constexpr uint32_t kSdramLineWords = 256;  // eight-byte words per SDRAM line
inline constexpr uint32_t kSdramLineBytes = kSdramLineWords * 8;
inline constexpr uint32_t kSdramMaxChunk = 0x1FFE800;
inline constexpr uint32_t kDdrMaxWriteChunk = 0x1000000;
inline constexpr uint32_t kDdrMaxReadChunk = 0x100000;
inline constexpr uint32_t kOverlayMaxChunk = 0x1FFF8;
inline constexpr uint32_t kAddressMask = 0x0FFFFFFF;  // bits 0-27 of word 1

// Word 2 of commands 48 and 49: first << 23 | (last & 0x1FF) << 14 | (lines & 0x3FFF).
struct SdramLines {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t lines = 0;
};
uint32_t PackSdramLines(const SdramLines& l);
SdramLines UnpackSdramLines(uint32_t word);
// The line fields a host computes for a transfer of size bytes at a bank address.
SdramLines SplitIntoLines(uint32_t address, uint32_t size);
// Bytes moved by a transfer with these line fields starting at address; 0 when the fields
// do not describe one contiguous run from that address (first word count larger than the
// room left in the first line, a partial first line followed by more lines, a zero line
// count, a last count out of 1..256 in a multi-line transfer, a non-zero last count in a
// one-line transfer).
uint64_t SdramTransferBytes(uint32_t address, uint32_t lineWord);

// The 16-byte instruction record of type-3 boards.
inline constexpr size_t kKzInstructionSize = 16;
struct KzInstruction {
  uint32_t imageAddress = 0;   // bank-relative; what it addresses: FormatterBoardModel.h, a trigger's window
  uint32_t secondAddress = 0;
  uint16_t startLine = 0;      // first DMD line lit
  uint16_t lineCount = 0;      // DMD lines lit
  uint32_t next = 0;           // address of the next record; 0 ends the list
};
KzInstruction DecodeKzInstruction(const uint8_t in[kKzInstructionSize]);
void EncodeKzInstruction(const KzInstruction& k, uint8_t out[kKzInstructionSize]);

// End of a type-4 instruction list.
inline constexpr uint32_t kListEnd = 0xFFFFFFFF;

// The 8-byte entry of the missed-trigger list (command 27): u32 number of the trigger in
// the run (counted like "received"), u32 address of the instruction that was due, or
// kListEnd when no list was running.
inline constexpr size_t kMissedEntrySize = 8;

// DMD geometry.
inline constexpr uint32_t kDmdLines = 768;
inline constexpr uint32_t kDmdLineBytes = 128;
inline constexpr uint32_t kFrameBytes = kDmdLines * kDmdLineBytes;  // 98304

// FNV-1a, 64 bits: the hash of the shown-lines record.
inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
inline uint64_t Fnv1a(const uint8_t* p, size_t n, uint64_t h = kFnvOffset) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace sim::fmt
