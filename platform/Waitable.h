// Waitable objects and WaitAny: the replacement of Windows handles and
// WaitForMultipleObjectsEx. Every waitable is a file descriptor that becomes readable
// when the object is signalled; TryConsume then takes the signal (an auto-reset event
// resets, a semaphore count is taken) and may fail when another waiter was faster.
//
// Alertable waits also watch the calling thread's queue of calls (see Thread.h):
// queued calls run inside the wait, which then returns Alerted; an exit request
// throws ThreadExit out of the wait instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace platform {

constexpr int64_t kInfinite = -1;

class Waitable {
 public:
  virtual ~Waitable() = default;
  // The descriptor that polls readable while the object is signalled.
  virtual int Fd() const = 0;
  // Takes the signal. Returns false when it was already gone (another waiter took it).
  virtual bool TryConsume() = 0;
  // True for an object that is signalled while its descriptor takes output (the write
  // side of a socket or a line) instead of while it is readable.
  virtual bool ForWriting() const { return false; }
};

// A descriptor that is owned elsewhere as a waitable: signalled while it is readable (or,
// forWriting, while it takes output); taking the data is the reader's business, so
// TryConsume takes nothing. For the platform's own objects and the device seams that
// hold a descriptor of their own (SocketCAN).
class DescriptorWaitable final : public Waitable {
 public:
  explicit DescriptorWaitable(int fd = -1, bool forWriting = false) : fd_(fd), forWriting_(forWriting) {}
  void Reset(int fd) { fd_ = fd; }
  int Fd() const override { return fd_; }
  bool TryConsume() override { return true; }
  bool ForWriting() const override { return forWriting_; }

 private:
  int fd_;
  bool forWriting_;
};

enum class WaitStatus { Object, Timeout, Alerted, Failed };

struct WaitResult {
  WaitStatus status;
  size_t index;  // valid for Object: the lowest signalled index, the only one consumed
  bool operator==(const WaitResult&) const = default;
};

// Waits until one object is signalled, the time-out passes (kInfinite: never), or, when
// alertable, a call was queued to this thread. At most 64 objects; none is a sleep.
// Order of precedence: the exit request (alertable only; throws ThreadExit, also when
// objects are signalled), then the signalled objects, then the queued calls, which run
// on this thread before Alerted is returned (a call's exception leaves the wait).
// Failed (last error set): more than 64 objects, a null object or one without a valid
// descriptor. Time-outs run on WaitClock() (the real monotonic clock), never on an
// injected Clock; their length is clock time: under a ScaledClock timeoutMs / factor
// real milliseconds.
WaitResult WaitAny(std::span<Waitable* const> objects, int64_t timeoutMs, bool alertable);
WaitResult WaitAny(std::initializer_list<Waitable*> objects, int64_t timeoutMs, bool alertable);
// Single-object form.
WaitResult WaitOne(Waitable& object, int64_t timeoutMs, bool alertable);

// Sleeps ms of clock time (see WaitAny); alertable sleeps run queued calls and return early (true) when one ran.
// Throws ThreadExit when alertable and exit was requested.
bool SleepMs(int64_t ms, bool alertable);

}  // namespace platform
