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
// descriptor. Time-outs run on the real monotonic clock, never on an injected Clock;
// their length is clock time: under a ScaledClock timeoutMs / factor real milliseconds.
WaitResult WaitAny(std::span<Waitable* const> objects, int64_t timeoutMs, bool alertable);
WaitResult WaitAny(std::initializer_list<Waitable*> objects, int64_t timeoutMs, bool alertable);
// Single-object form.
WaitResult WaitOne(Waitable& object, int64_t timeoutMs, bool alertable);

// Sleeps ms of clock time (see WaitAny); alertable sleeps run queued calls and return early (true) when one ran.
// Throws ThreadExit when alertable and exit was requested.
bool SleepMs(int64_t ms, bool alertable);

}  // namespace platform
