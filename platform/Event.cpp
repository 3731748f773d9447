#include "platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"

namespace platform {

// The eventfd counter is the signal: non-zero means set. A read (non-semaphore mode)
// takes the whole counter, so several Set() calls before a wait still release one
// waiter, as a Windows event does. generation_ gives the happens-before edge from
// Set() to a waiter that does not read the descriptor (manual reset), which the race
// detector cannot see through poll().

Event::Event(enum Reset mode, bool initiallySet, std::string name)
    : fd_(eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), mode_(mode), name_(std::move(name)) {
  if (fd_ < 0) SetLastErrorFromErrno(errno);
}

Event::~Event() {
  if (fd_ >= 0) close(fd_);
}

bool Event::Set() {
  generation_.fetch_add(1, std::memory_order_release);
  uint64_t one = 1;
  if (write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
  // EAGAIN: the counter is near its limit, i.e. the event is set already.
  if (errno == EAGAIN) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

bool Event::Reset() {
  uint64_t value = 0;
  if (read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value) || errno == EAGAIN) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

bool Event::IsSet() const {
  generation_.load(std::memory_order_acquire);
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool Event::TryConsume() {
  if (mode_ == Reset::Manual) return IsSet();
  generation_.load(std::memory_order_acquire);
  uint64_t value = 0;
  // EAGAIN: another waiter took the signal between poll and read.
  return read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

}  // namespace platform
