// The two plain buffers of the projector's strip upload: an array of 16-byte instruction
// entries (their layout is the formatter's instruction record, defined by the projector
// upload) and a byte buffer with its size. Owned by one thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include "platform/DrivePacer.h"

// One instruction entry as the formatter stores it; the projector copies its records in.
struct InstructionEntry {
  uint8_t bytes[16] = {};
};
static_assert(sizeof(InstructionEntry) == 16);

struct InstructionBufferStruct {
  static constexpr uint32_t kMaxEntries = 268435455;  // 16 x n must stay below 4 GiB

  // Replaces the array by n zeroed entries; n above kMaxEntries or an allocation that
  // fails throws Error 3814 "InstructionBufferStruct" (FATAL) with the buffer empty.
  void Allocate(uint32_t n);
  void Free();

  std::unique_ptr<InstructionEntry[]> entries;  // null when empty
  uint32_t count = 0;
};

struct ImageBufferStruct {
  static constexpr int kTries = 100;
  static constexpr int64_t kRetryMs = 100;

  // Allocates len zeroed bytes (callers allocate only empty buffers: the old buffer is
  // dropped first), trying up to kTries times kRetryMs apart through the pacer; a failed
  // attempt is reported as 3814 "catch in 'ImageBufferStruct'" (DEBUG), the last one
  // throws Error 3814 "ImageBufferStruct" (FATAL).
  void Allocate(int32_t len, platform::DrivePacer& pacer = platform::DrivePacer::Default());
  void Free();
  // Fills the buffer with zero bytes.
  void Clear();

  std::unique_ptr<uint8_t[]> data;  // null when empty
  int32_t size = 0;
};
