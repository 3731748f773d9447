#include "platform/Clock.h"

#include <cstdlib>

#include <time.h>

namespace platform {

namespace {

int64_t ReadNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t ReadMs(clockid_t id) { return ReadNs(id) / 1'000'000; }

// Never destroyed: threads that live to the process's end (the strip viewer sender's)
// still read it while static destructors run.
SystemClock& TheSystemClock() {
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

std::atomic<Clock*> gClock{nullptr};

}  // namespace

int64_t SystemClock::NowMs() const { return ReadMs(CLOCK_MONOTONIC); }
int64_t SystemClock::WallMs() const { return ReadMs(CLOCK_REALTIME); }
int64_t SystemClock::NowUs() const { return ReadNs(CLOCK_MONOTONIC) / 1000; }

ManualClock::ManualClock(int64_t steadyMs, int64_t wallMs) : steadyUs_(steadyMs * 1000), wallUs_(wallMs * 1000) {}

ScaledClock::ScaledClock(double factor, int64_t startUs, int64_t wallStartMs)
    : factor_(factor > 0.0 ? factor : 1.0),
      startUs_(startUs),
      wallStartUs_(wallStartMs * 1000),
      realStartNs_(ReadNs(CLOCK_MONOTONIC)) {}

int64_t ScaledClock::ElapsedUs() const {
  const int64_t realNs = ReadNs(CLOCK_MONOTONIC) - realStartNs_;
  return static_cast<int64_t>(static_cast<long double>(realNs) * factor_ / 1000.0L);
}

int64_t ScaledClock::NowUs() const { return startUs_ + ElapsedUs(); }

int64_t ScaledClock::WallMs() const { return (wallStartUs_ + ElapsedUs()) / 1000; }

int64_t RealWaitNs(int64_t clockMs) {
  if (clockMs <= 0) return 0;
  const double factor = GetClock().SpeedFactor();
  const long double ns = static_cast<long double>(clockMs) * 1'000'000.0L / (factor > 0.0 ? factor : 1.0);
  // A wait of years is as good as one of 292 years.
  return ns >= 9.0e18L ? static_cast<int64_t>(9'000'000'000'000'000'000) : static_cast<int64_t>(ns);
}

WallTime Clock::WallNow() const { return ToLocal(WallMs()); }

Clock& GetClock() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : TheSystemClock();
}

const Clock& WaitClock() { return TheSystemClock(); }

std::optional<double> ScaledClock::ParseFactor(const char* text) {
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(factor > 0.0) || factor > 1000.0) return std::nullopt;
  return factor;
}

void SetClock(Clock* clock) { gClock.store(clock, std::memory_order_release); }

WallTime ToLocal(int64_t wallMs) {
  // Floor division, so times before the epoch keep a millisecond in 0..999.
  int64_t seconds = wallMs / 1000;
  int64_t millis = wallMs % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  return WallTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min,         local.tm_sec,     static_cast<int>(millis), local.tm_wday};
}

bool FromLocal(const WallTime& local, int64_t& wallMs) {
  tm parts{};
  parts.tm_year = local.year - 1900;
  parts.tm_mon = local.month - 1;
  parts.tm_mday = local.day;
  parts.tm_hour = local.hour;
  parts.tm_min = local.minute;
  parts.tm_sec = local.second;
  parts.tm_isdst = -1;
  const time_t seconds = mktime(&parts);
  // mktime moves impossible dates on (32 January becomes 1 February) and gives -1 on
  // failure: only a time that comes back unchanged exists.
  const WallTime back = ToLocal(static_cast<int64_t>(seconds) * 1000);
  if (back.year != local.year || back.month != local.month || back.day != local.day || back.hour != local.hour ||
      back.minute != local.minute || back.second != local.second)
    return false;
  wallMs = static_cast<int64_t>(seconds) * 1000;
  return true;
}

}  // namespace platform
