#include "platform/WaitableTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"

namespace platform {

namespace {
timespec ToTimespec(int64_t ms) {
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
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
  its.it_value = dueMs > 0 ? ToTimespec(dueMs) : timespec{0, 1};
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
