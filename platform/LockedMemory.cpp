/*
 * Forwards page mapping, locking and the lock limit to the system, turning each failure into the
 * thread's last error. Callers fetch the current operations object through GetLockedMemoryOps,
 * which falls back to a built-in one while none is installed. The page helpers at the end work
 * without that object.
 */
#include "platform/LockedMemory.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "platform/LastError.h"

namespace platform {

namespace {

LockedMemoryOps& SystemOps() {
  static LockedMemoryOps ops;
  return ops;
}

// Null means the system calls; the pointed-to object belongs to whoever installed it.
std::atomic<LockedMemoryOps*> gOps{nullptr};

// Maps the system's no-limit marker to kUnlimited and ToRlim maps it back, so callers need not
// know RLIM_INFINITY.
uint64_t FromRlim(rlim_t value) { return value == RLIM_INFINITY ? LockLimit::kUnlimited : static_cast<uint64_t>(value); }
rlim_t ToRlim(uint64_t value) { return value == LockLimit::kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(value); }

}  // namespace

void* LockedMemoryOps::Map(size_t bytes) {
  void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, so it is translated for callers that
  // test for null.
  if (address == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return address;
}

bool LockedMemoryOps::Unmap(void* address, size_t bytes) {
  if (::munmap(address, bytes) == 0) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

bool LockedMemoryOps::Lock(void* address, size_t bytes) {
  if (::mlock(address, bytes) == 0) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

bool LockedMemoryOps::Unlock(void* address, size_t bytes) {
  if (::munlock(address, bytes) == 0) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

bool LockedMemoryOps::GetLockLimit(LockLimit& limit) {
  struct rlimit r {};
  if (::getrlimit(RLIMIT_MEMLOCK, &r) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  limit.soft = FromRlim(r.rlim_cur);
  limit.hard = FromRlim(r.rlim_max);
  return true;
}

bool LockedMemoryOps::SetLockLimit(const LockLimit& limit) {
  const struct rlimit r { ToRlim(limit.soft), ToRlim(limit.hard) };
  if (::setrlimit(RLIMIT_MEMLOCK, &r) == 0) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

// The acquire load pairs with the release store in SetLockedMemoryOps, so an installed object is
// seen fully built.
LockedMemoryOps& GetLockedMemoryOps() {
  LockedMemoryOps* ops = gOps.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : SystemOps();
}

void SetLockedMemoryOps(LockedMemoryOps* ops) { gOps.store(ops, std::memory_order_release); }

// Asked once and kept; 4096 stands in if sysconf gives no positive answer.
size_t PageSize() {
  static const size_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<size_t>(value) : size_t{4096};
  }();
  return size;
}

// With 4096-byte pages, 1 gives 4096, 4096 stays and 4097 gives 8192.
uint64_t RoundUpToPages(uint64_t bytes) {
  const uint64_t page = PageSize();
  return (bytes + page - 1) / page * page;
}

}  // namespace platform
