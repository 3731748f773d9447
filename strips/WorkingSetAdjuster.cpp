#include "strips/WorkingSetAdjuster.h"

#include <stdexcept>

#include "app/Error.h"
#include "platform/LastError.h"
#include "platform/LockedMemory.h"

namespace {

using platform::LockLimit;

unsigned long long Show(uint64_t value) { return static_cast<unsigned long long>(value); }

LockLimit ReadLimit() {
  LockLimit limit;
  if (!platform::GetLockedMemoryOps().GetLockLimit(limit))
    throw Error(2012, "WorkingSetAdjuster: the RLIMIT_MEMLOCK limit cannot be read", Error::FATAL,
                platform::GetLastError());
  return limit;
}

// The soft limit that raising by increase gives: capped at the hard limit.
uint64_t Raised(const LockLimit& limit, uint64_t increase) {
  if (limit.soft == LockLimit::kUnlimited) return LockLimit::kUnlimited;
  const uint64_t wanted = limit.soft + increase < limit.soft ? LockLimit::kUnlimited : limit.soft + increase;
  return wanted < limit.hard ? wanted : limit.hard;
}

uint64_t Shortfall(uint64_t wanted, uint64_t actual) { return actual >= wanted ? 0 : wanted - actual; }

}  // namespace

std::recursive_mutex& WorkingSetAdjuster::AdjusterMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

WorkingSetAdjuster::WorkingSetAdjuster() = default;

WorkingSetAdjuster::WorkingSetAdjuster(uint32_t size) {
  if (size == 0) throw std::invalid_argument("memsize==0");
  std::lock_guard lock(AdjusterMutex());
  increase_ = platform::RoundUpToPages(size);
  const LockLimit before = ReadLimit();
  if (before.soft == LockLimit::kUnlimited) return;  // nothing to raise, nothing to restore
  savedMin_ = before.soft;
  savedMax_ = before.hard;
  const uint64_t wanted = before.soft + increase_;
  if (!platform::GetLockedMemoryOps().SetLockLimit({Raised(before, increase_), before.hard})) {
    Error(Error::WARNING, 2014, -1,
          "WorkingSetAdjuster::WorkingSetAdjuster:  Unable to set new size of 'WorkingSet'. (Original size Min %llu / "
          "Max %llu. Requested working set increase: %llu)",
          Show(before.soft), Show(before.hard), Show(increase_));
  }
  const LockLimit after = ReadLimit();
  const uint64_t missingMin = Shortfall(wanted, after.soft);
  const uint64_t missingMax = after.hard == LockLimit::kUnlimited ? 0 : Shortfall(wanted, after.hard);
  if (missingMin > 0)
    Error(Error::WARNING, 2014, -1, "WorkingSetAdjuster:  Missing WorkingSetSize: Min %llu Max %llu", Show(missingMin),
          Show(missingMax));
  minDelta_ = static_cast<int64_t>(after.soft - before.soft);
  maxDelta_ = static_cast<int64_t>(after.hard - before.hard);
}

bool WorkingSetAdjuster::Increase(uint32_t size) {
  if (size == 0) throw Error(2015, "memsize==0", Error::FATAL);
  std::lock_guard lock(AdjusterMutex());
  increase_ = platform::RoundUpToPages(size);
  const LockLimit before = ReadLimit();
  if (before.soft == LockLimit::kUnlimited) return true;
  if (!platform::GetLockedMemoryOps().SetLockLimit({Raised(before, increase_), before.hard}))
    throw Error(Error::SO_PERI, 2014, -1, "Failed to increase WorkingSet. Additional memory requested %llu",
                Show(increase_));
  const LockLimit after = ReadLimit();
  const uint64_t wanted = before.soft + increase_;
  const uint64_t missingMin = Shortfall(wanted, after.soft);
  if (missingMin > 0) {
    const uint64_t missingMax = after.hard == LockLimit::kUnlimited ? 0 : Shortfall(wanted, after.hard);
    Error(Error::DEBUG, 2014, -1, "WorkingSetAdjuster:  Missing WorkingSetSize: Min %llu Max %llu", Show(missingMin),
          Show(missingMax));
  }
  minDelta_ += static_cast<int64_t>(after.soft - before.soft);
  maxDelta_ += static_cast<int64_t>(after.hard - before.hard);
  return true;
}

WorkingSetAdjuster::~WorkingSetAdjuster() {
  if (savedMin_ == 0 || savedMax_ == 0) return;
  try {
    std::lock_guard lock(AdjusterMutex());
    const LockLimit now = ReadLimit();
    for (int attempt = 0; attempt < kRestoreTries; ++attempt) {
      uint64_t soft = savedMin_ + static_cast<uint64_t>(attempt) * kRestoreStep;
      if (now.hard != LockLimit::kUnlimited && soft > now.hard) soft = now.hard;
      if (platform::GetLockedMemoryOps().SetLockLimit({soft, now.hard})) return;
      if (attempt == 0)
        Error(2014, "WorkingSetAdjuster::~WorkingSetAdjuster", Error::WARNING, platform::GetLastError());
    }
    Error(2014, "WorkingSetAdjuster::~WorkingSetAdjuster", Error::FATAL, platform::GetLastError());
  } catch (const Error&) {
    // Reported where it was made (2012); a destructor does not throw.
  }
}
