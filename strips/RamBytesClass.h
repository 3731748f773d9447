// Locked strip memory: the blocks that hold strip images while the hardware APIs read
// them. A block is a fresh anonymous mapping (it reads as all zero until written; the
// SDF producer relies on that), locked into RAM within RLIMIT_MEMLOCK. When locking is
// still refused after the limit was raised, the block is used unlocked (one WARNING per
// process), so that a process without the right to lock memory still exposes.
//
// A block is a StripImage whose deleter is RamBytesClass: every DataStrip copy shares
// it, and whichever thread drops the last reference unmaps it and sets the process-wide
// auto-reset freeRamBytesEvent, which the memory manager thread forwards to a producer.
//
// Threads: any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform/DrivePacer.h"
#include "platform/Event.h"
#include "strips/DataStrip.h"

// The deleter of a locked block: unmaps size bytes and sets freeRamBytesEvent. Never
// throws: a failed unmap is reported (2013 FATAL) and the event is then not set.
class RamBytesClass {
 public:
  explicit RamBytesClass(size_t size) : size_(size) {}
  void operator()(uint8_t* block) const noexcept;
  size_t Size() const { return size_; }

 private:
  size_t size_;
};

// A zero-filled block of size bytes, locked when the system lets it; null when no memory
// can be mapped even after raising the limit. size 0 throws std::invalid_argument(" new
// size==0"); a failed raise of the limit after a failed mapping throws Error 2014. The
// steps are traced as 2029 (SO_PERI).
StripImage AllocateRamBytes(uint32_t size);
// Unmaps a block of size bytes (null: nothing) and sets freeRamBytesEvent. A failed
// unmap throws Error 2013 (FATAL) and leaves the event unset.
void FreeRamBytes(void* block, size_t size);
// Waits (alertably, through pacer) at most ms for freeRamBytesEvent; true with a 2029
// trace when a block was freed.
bool WaitForFreeRamBytes(int32_t ms, platform::DrivePacer& pacer = platform::DrivePacer::Default());
// The process-wide auto-reset event set whenever a block is freed.
platform::Event& freeRamBytesEvent();
// Whether a block was ever handed out unlocked in this process.
bool UnlockedRamBytesGiven();
