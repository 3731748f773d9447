#include "platform/Waitable.h"

#include <poll.h>
#include <time.h>

#include <array>
#include <cerrno>

#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Thread.h"
#include "platform/ThreadContext.h"

namespace platform {

namespace {

constexpr size_t kMaxObjects = 64;

// Time-outs run on the real monotonic clock, their length scaled by the process
// clock's speed: a ManualClock that stands still must not stretch a wait on
// descriptors, and a ScaledClock makes it shorter.
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

WaitResult Failed(uint32_t error) {
  SetLastError(error);
  return {WaitStatus::Failed, 0};
}

}  // namespace

WaitResult WaitAny(std::span<Waitable* const> objects, int64_t timeoutMs, bool alertable) {
  if (objects.size() > kMaxObjects) return Failed(ERROR_INVALID_PARAMETER_CODE);
  std::array<pollfd, kMaxObjects + 1> fds{};
  const size_t count = objects.size();
  for (size_t i = 0; i < count; ++i) {
    // poll() ignores negative descriptors; a wait on a failed object must fail instead.
    if (!objects[i] || objects[i]->Fd() < 0) return Failed(ERROR_INVALID_HANDLE_CODE);
    fds[i] = pollfd{objects[i]->Fd(), static_cast<short>(objects[i]->ForWriting() ? POLLOUT : POLLIN), 0};
  }
  detail::ThreadContext* context = alertable ? detail::CurrentContextIfAny() : nullptr;
  size_t nfds = count;
  if (context && context->wakeFd >= 0) fds[nfds++] = pollfd{context->wakeFd, POLLIN, 0};

  const bool infinite = timeoutMs == kInfinite;
  const int64_t deadline = infinite ? 0 : MonotonicNs() + RealWaitNs(timeoutMs);
  for (;;) {
    if (context && context->exitRequested.load(std::memory_order_acquire)) throw ThreadExit{};
    timespec remaining{};
    if (!infinite) {
      int64_t left = deadline - MonotonicNs();
      if (left < 0) left = 0;
      remaining = timespec{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    }
    for (size_t i = 0; i < nfds; ++i) fds[i].revents = 0;
    int ready = ppoll(fds.data(), nfds, infinite ? nullptr : &remaining, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return {WaitStatus::Failed, 0};
    }
    if (ready > 0) {
      for (size_t i = 0; i < nfds; ++i) {
        if (fds[i].revents & POLLNVAL) return Failed(ERROR_INVALID_HANDLE_CODE);
      }
      // Lowest index first; only the object whose signal was taken is consumed. A signal
      // another waiter took first does not end the wait.
      for (size_t i = 0; i < count; ++i) {
        if ((fds[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) && objects[i]->TryConsume()) {
          return {WaitStatus::Object, i};
        }
      }
      if (nfds > count && (fds[count].revents & POLLIN)) {
        if (detail::ServiceAlerts(*context)) return {WaitStatus::Alerted, 0};
      }
    }
    if (!infinite && MonotonicNs() >= deadline) return {WaitStatus::Timeout, 0};
  }
}

WaitResult WaitAny(std::initializer_list<Waitable*> objects, int64_t timeoutMs, bool alertable) {
  return WaitAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeoutMs, alertable);
}

WaitResult WaitOne(Waitable& object, int64_t timeoutMs, bool alertable) {
  Waitable* one = &object;
  return WaitAny(std::span<Waitable* const>(&one, 1), timeoutMs, alertable);
}

bool SleepMs(int64_t ms, bool alertable) {
  return WaitAny(std::span<Waitable* const>(), ms, alertable).status == WaitStatus::Alerted;
}

}  // namespace platform
