// WorkingSetAdjuster: room for locked strip memory. The process may lock RLIMIT_MEMLOCK
// bytes; an adjuster raises the soft limit by a number of bytes (in whole pages, never
// above the hard limit, which an ordinary process cannot raise) and sets it back when it
// goes. The machine's exposure thread holds one for the length of an exposure, sized for
// both heads' strip budgets; AllocateRamBytes uses short-lived ones that only raise.
//
// All adjusters serialise on one process-wide lock ("adjusterMutex"). A process whose
// soft limit is unlimited has nothing to adjust. Any thread.
#pragma once
#include <cstdint>
#include <mutex>

class WorkingSetAdjuster {
 public:
  static constexpr uint64_t kRestoreStep = 100000;  // bytes added per restore retry
  static constexpr int kRestoreTries = 100;

  // The short-lived form: raises nothing now and restores nothing at its end; Increase
  // raises the limit for good.
  WorkingSetAdjuster();
  // Raises the soft limit by size (rounded up to pages). size 0 throws
  // std::invalid_argument("memsize==0"); an unreadable limit throws Error 2012 (FATAL). A
  // refused raise is reported (2014 WARNING) and the adjuster goes on; a raise that falls
  // short of the request is reported with the missing bytes (2014 WARNING).
  explicit WorkingSetAdjuster(uint32_t size);
  // Sets the soft limit back to its value before the constructor (nothing for the
  // short-lived form); a refusal is reported (2014 WARNING) and retried with the value
  // raised by kRestoreStep each time, at most kRestoreTries times (then 2014 FATAL).
  // Never throws: an unreadable limit is reported as 2012 (FATAL).
  ~WorkingSetAdjuster();
  WorkingSetAdjuster(const WorkingSetAdjuster&) = delete;
  WorkingSetAdjuster& operator=(const WorkingSetAdjuster&) = delete;

  // Raises the soft limit by size more (rounded up to pages); true when set (a shortfall
  // is reported as 2014 DEBUG). size 0 throws Error 2015 (FATAL), an unreadable limit
  // Error 2012, a refused raise Error 2014 (SO_PERI).
  bool Increase(uint32_t size);

  uint64_t SavedMin() const { return savedMin_; }
  uint64_t SavedMax() const { return savedMax_; }
  int64_t MinDelta() const { return minDelta_; }
  int64_t MaxDelta() const { return maxDelta_; }

  // The lock of every change of the limit.
  static std::recursive_mutex& AdjusterMutex();

 private:
  uint64_t savedMin_ = 0;  // soft limit before the constructor; 0: nothing to restore
  uint64_t savedMax_ = 0;  // hard limit then
  int64_t minDelta_ = 0;
  int64_t maxDelta_ = 0;
  uint64_t increase_ = 0;
};
