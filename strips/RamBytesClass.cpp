/*
 * Maps strip memory, tries to lock it and hands it out as a StripImage whose deleter unmaps it and
 * signals the process-wide event. A refused mapping or lock is tried once more after the working
 * set was raised. A second refused mapping gives null, whereas a second refused lock still gives
 * the block. Waiters learn of a release through WaitForFreeRamBytes.
 */
#include "strips/RamBytesClass.h"

#include <atomic>
#include <exception>
#include <stdexcept>

#include "app/Error.h"
#include "platform/LastError.h"
#include "platform/LockedMemory.h"
#include "strips/WorkingSetAdjuster.h"

namespace {

std::atomic<bool> gUnlockedGiven{false};

void Trace(const char* text) { Error(2029, text, Error::SO_PERI); }

// The deleter carries the size, because Unmap needs it and the pointer alone does not tell it.
StripImage Wrap(void* block, size_t size) {
  return StripImage(static_cast<uint8_t*>(block), RamBytesClass(size));
}

// Locking stayed refused: the block serves unlocked, which only costs page faults
// under memory pressure. Said once per process.
void ReportUnlocked() {
  // The atomic exchange lets just one thread see false, so concurrent failures still give one
  // warning.
  if (gUnlockedGiven.exchange(true)) return;
  platform::LockLimit limit;
  platform::GetLockedMemoryOps().GetLockLimit(limit);
  Error(Error::WARNING, 2029, -1,
        "new RAMBytes: 'VirtualLock' failed in second try. Strip memory is used unlocked (RLIMIT_MEMLOCK soft %llu, "
        "hard %llu bytes).",
        static_cast<unsigned long long>(limit.soft), static_cast<unsigned long long>(limit.hard));
}

}  // namespace

void RamBytesClass::operator()(uint8_t* block) const noexcept {
  try {
    FreeRamBytes(block, size_);
  } catch (const Error&) {
    // Reported as 2013 when it was made; a deleter does not throw.
  } catch (const std::exception&) {
    // Only the report itself can get here (out of memory while formatting it).
  }
}

StripImage AllocateRamBytes(uint32_t size) {
  if (size == 0) throw std::invalid_argument(" new size==0");
  platform::LockedMemoryOps& ops = platform::GetLockedMemoryOps();
  void* block = ops.Map(size);
  if (block == nullptr) {
    Trace("new RAMBytes: failed (mem == NULL). (Before increase WorkingSet)");
    // An Error from here reaches the caller; nothing is mapped yet, so nothing has to be released.
    WorkingSetAdjuster().Increase(size);
    Trace("new RAMBytes: failed (mem == NULL). (After increase WorkingSet)");
    block = ops.Map(size);
    if (block == nullptr) return {};
    Trace("new RAMBytes: failed (mem == NULL). Second try: success (mem != NULL)");
  }
  // Wrapped before locking, so an exception further down unmaps the block through its deleter.
  StripImage image = Wrap(block, size);
  if (ops.Lock(block, size)) return image;
  Trace("new RAMBytes: success (mem != NULL). But 'VirtualLock' failed. (Before increase WorkingSet)");
  try {
    WorkingSetAdjuster().Increase(size);
  } catch (const Error&) {
    // Reported; the second lock below decides.
  }
  Trace("new RAMBytes: success (mem != NULL). But 'VirtualLock' failed. (After increase WorkingSet)");
  if (ops.Lock(block, size)) {
    Trace("new RAMBytes: success (mem != NULL). 'VirtualLock' success in second try.");
    return image;
  }
  ReportUnlocked();
  return image;
}

void FreeRamBytes(void* block, size_t size) {
  if (block == nullptr) return;
  // Throwing before the event is set keeps waiters from waking for memory that was not returned.
  if (!platform::GetLockedMemoryOps().Unmap(block, size))
    throw Error(2013, "FreeRamBytes: the strip memory block cannot be released", Error::FATAL,
                platform::GetLastError());
  freeRamBytesEvent().Set();
}

bool WaitForFreeRamBytes(int32_t ms, platform::DrivePacer& pacer) {
  // A successful wait consumes the auto-reset event, so one release serves one waiter.
  if (!pacer.WaitMs(freeRamBytesEvent(), ms)) return false;
  Trace(" Waiting for \"freeRamBytesEvent\" succeeded.");
  return true;
}

platform::Event& freeRamBytesEvent() {
  // A function-local static is built on first use, and concurrent first calls are safe in C++.
  static platform::Event event(platform::Event::Reset::Auto, false, "freeRamBytesEvent");
  return event;
}

bool UnlockedRamBytesGiven() { return gUnlockedGiven.load(); }
