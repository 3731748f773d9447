// LockedMemory: page-granular memory that stays in RAM, for the strip images the upload
// threads read while the heads move. Anonymous private mappings (fresh pages read as
// zero), mlock within RLIMIT_MEMLOCK, and that limit itself.
//
// Every call goes through the installed LockedMemoryOps (a forwarding seam): the default
// makes the system calls; a test derives from LockedMemoryOps, overrides the one call it
// wants to fail (ENOMEM, EPERM, ...) and forwards the rest to the base. Failures return
// false or null and set the thread's last error from errno.
//
// Threads: any thread. Install a seam only while no other thread uses this layer.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// RLIMIT_MEMLOCK in bytes; kUnlimited for RLIM_INFINITY.
struct LockLimit {
  static constexpr uint64_t kUnlimited = UINT64_MAX;
  uint64_t soft = 0;
  uint64_t hard = 0;
};

class LockedMemoryOps {
 public:
  virtual ~LockedMemoryOps() = default;
  // A fresh read/write anonymous private mapping of bytes (zero-filled); null on failure.
  virtual void* Map(size_t bytes);
  virtual bool Unmap(void* address, size_t bytes);
  // mlock / munlock.
  virtual bool Lock(void* address, size_t bytes);
  virtual bool Unlock(void* address, size_t bytes);
  virtual bool GetLockLimit(LockLimit& limit);
  virtual bool SetLockLimit(const LockLimit& limit);
};

// The installed seam (the system calls unless a test installed one).
LockedMemoryOps& GetLockedMemoryOps();
// Installs ops (not owned); null restores the system calls.
void SetLockedMemoryOps(LockedMemoryOps* ops);

// The size of a memory page.
size_t PageSize();
// bytes rounded up to whole pages (0 stays 0).
uint64_t RoundUpToPages(uint64_t bytes);

}  // namespace platform
