// Clock: the one time source of the program. Steady milliseconds for intervals and
// time-outs, wall time for stamps in logs and files. Tests install a ManualClock so
// that scan cycles, counters and long waits can be stepped without sleeping.
// Thread-safe: NowMs/WallNow may be called from any thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace platform {

struct WallTime {  // broken-down local time, as the log lines print it
  int year, month, day, hour, minute, second, millisecond, dayOfWeek;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds since an arbitrary origin.
  virtual int64_t NowMs() const = 0;
  // Wall time in milliseconds since the Unix epoch.
  virtual int64_t WallMs() const = 0;
  WallTime WallNow() const;
};

class SystemClock final : public Clock {
 public:
  int64_t NowMs() const override;
  int64_t WallMs() const override;
};

// A clock that moves only when told. Start values are arbitrary but fixed.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t steadyMs = 1'000'000, int64_t wallMs = 1'767'225'600'000 /* 2026-01-01 UTC */);
  int64_t NowMs() const override { return steady_.load(); }
  int64_t WallMs() const override { return wall_.load(); }
  void Advance(int64_t ms) { steady_ += ms; wall_ += ms; }
  void SetWallMs(int64_t ms) { wall_ = ms; }

 private:
  std::atomic<int64_t> steady_;
  std::atomic<int64_t> wall_;
};

// The process-wide clock. Defaults to a SystemClock.
Clock& GetClock();
// The clock the time-outs of WaitAny, SleepMs and Thread::Join run on: the system's
// monotonic clock, whatever SetClock installed. Bounds of waits on descriptors are
// measured on it, so that a test clock that stands still never stretches them.
const Clock& WaitClock();
// Installs a clock (not owned; null restores the system clock). Tests only, before threads use it.
void SetClock(Clock* clock);

// Local broken-down time of a wall-clock value.
WallTime ToLocal(int64_t wallMs);
// The wall-clock value of a local date and time (year, month, day, hour, minute, second;
// the other fields are ignored). False, wallMs untouched, when no such local time
// exists (a month 13, 30 February, a time skipped by a clock change).
bool FromLocal(const WallTime& local, int64_t& wallMs);

}  // namespace platform
