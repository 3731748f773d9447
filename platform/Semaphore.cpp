#include "platform/Semaphore.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"

namespace platform {

// The eventfd (semaphore mode) makes the count pollable; count_ holds the same value
// for the maximum check. Both change together under mutex_, so a release can never
// push the descriptor past the maximum and Count() never lags behind a consumer.

Semaphore::Semaphore(int32_t initial, int32_t maximum, std::string name)
    : fd_(-1), maximum_(maximum), count_(0), name_(std::move(name)) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return;
  }
  fd_ = eventfd(static_cast<unsigned>(initial), EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (fd_ < 0) {
    SetLastErrorFromErrno(errno);
    return;
  }
  count_ = initial;
}

Semaphore::~Semaphore() {
  if (fd_ >= 0) close(fd_);
}

bool Semaphore::Release(int32_t count, int32_t* previous) {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  std::lock_guard lock(mutex_);
  int32_t current = count_.load();
  if (count > maximum_ - current) {
    SetLastError(ERROR_TOO_MANY_POSTS_CODE);
    return false;
  }
  uint64_t add = static_cast<uint64_t>(count);
  if (write(fd_, &add, sizeof add) != static_cast<ssize_t>(sizeof add)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  count_.store(current + count);
  if (previous) *previous = current;
  return true;
}

bool Semaphore::TryConsume() {
  std::lock_guard lock(mutex_);
  uint64_t one = 0;
  // EAGAIN: another waiter took the last count between poll and read.
  if (read(fd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return false;
  count_.fetch_sub(1);
  return true;
}

}  // namespace platform
