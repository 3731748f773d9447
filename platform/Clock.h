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
#include <optional>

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
  // The steady time line in microseconds (NowMs() == NowUs() / 1000, rounded down).
  virtual int64_t NowUs() const { return NowMs() * 1000; }
  // How many clock milliseconds pass in one real millisecond of a wait: 1 for the
  // system clock and for a ManualClock (whose tests step it themselves).
  virtual double SpeedFactor() const { return 1.0; }
  WallTime WallNow() const;
};

class SystemClock final : public Clock {
 public:
  int64_t NowMs() const override;
  int64_t WallMs() const override;
  int64_t NowUs() const override;
};

// A clock that moves only when told, kept in microseconds. Start values are arbitrary
// but fixed.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t steadyMs = 1'000'000, int64_t wallMs = 1'767'225'600'000 /* 2026-01-01 UTC */);
  int64_t NowMs() const override { return FloorMs(steadyUs_.load()); }
  int64_t WallMs() const override { return FloorMs(wallUs_.load()); }
  int64_t NowUs() const override { return steadyUs_.load(); }
  void Advance(int64_t ms) { AdvanceUs(ms * 1000); }
  void AdvanceUs(int64_t us) { steadyUs_ += us; wallUs_ += us; }
  void SetWallMs(int64_t ms) { wallUs_ = ms * 1000; }

 private:
  static int64_t FloorMs(int64_t us) { return us >= 0 ? us / 1000 : -((-us + 999) / 1000); }
  std::atomic<int64_t> steadyUs_;
  std::atomic<int64_t> wallUs_;
};

// A clock that runs factor times as fast as the system's steady clock, from a given
// start (steady and wall time). Waits under it last 1 / factor of their clock time.
// The factor is fixed for the clock's life.
class ScaledClock final : public Clock {
 public:
  // REQUIRES: factor > 0 (anything else counts as 1).
  ScaledClock(double factor, int64_t startUs, int64_t wallStartMs);
  int64_t NowMs() const override { return NowUs() / 1000; }
  int64_t WallMs() const override;
  int64_t NowUs() const override;
  double SpeedFactor() const override { return factor_; }
  // The speed-up a text names for the simulated machine and its peers, so that all of
  // them run alike: a number in (0, 1000]; nullopt for anything else.
  static std::optional<double> ParseFactor(const char* text);

 private:
  // Scaled microseconds since the clock was made.
  int64_t ElapsedUs() const;
  const double factor_;
  const int64_t startUs_;
  const int64_t wallStartUs_;
  const int64_t realStartNs_;
};

// The process-wide clock. Defaults to a SystemClock.
Clock& GetClock();
// The clock the time-outs of WaitAny, SleepMs and Thread::Join run on: the system's
// monotonic clock, whatever SetClock installed. Bounds of waits on descriptors are
// measured on it, so that a test clock that stands still never stretches them.
const Clock& WaitClock();
// Installs a clock (not owned; null restores the system clock). Tests only, before threads use it.
void SetClock(Clock* clock);

// The real nanoseconds a wait of clockMs (>= 0) on the process clock lasts.
int64_t RealWaitNs(int64_t clockMs);

// Local broken-down time of a wall-clock value.
WallTime ToLocal(int64_t wallMs);
// The wall-clock value of a local date and time (year, month, day, hour, minute, second;
// the other fields are ignored). False, wallMs untouched, when no such local time
// exists (a month 13, 30 February, a time skipped by a clock change).
bool FromLocal(const WallTime& local, int64_t& wallMs);

}  // namespace platform
