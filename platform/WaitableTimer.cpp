#include "platform/WaitableTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Clock.h"
#include "platform/LastError.h"

namespace platform {

namespace {
// The real time of ms on the process clock.
timespec ToTimespec(int64_t ms) {
  const int64_t ns = RealWaitNs(ms);
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}
}  // namespace

WaitableTimer::WaitableTimer(std::string name)
    : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)), name_(std::move(name)) {
  if (fd_ < 0) SetLastErrorFromErrno(errno);
}

WaitableTimer::~WaitableTimer() {
  if (fd_ >= 0) close(fd_);
}

bool WaitableTimer::Set(int64_t dueMs, int64_t periodMs) {
  if (periodMs < 0) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  itimerspec its{};
  its.it_interval = ToTimespec(periodMs);
  // A zero it_value would disarm the timer; "due now" is one nanosecond.
  its.it_value = ToTimespec(dueMs);
  if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  // Re-arming also drops an expiry not yet consumed, as SetWaitableTimer does.
  if (timerfd_settime(fd_, 0, &its, nullptr) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool WaitableTimer::Cancel() {
  itimerspec its{};
  if (timerfd_settime(fd_, 0, &its, nullptr) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool WaitableTimer::TryConsume() {
  uint64_t expiries = 0;
  // Expiries missed while nobody waited collapse into one signal.
  return read(fd_, &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries);
}

}  // namespace platform
