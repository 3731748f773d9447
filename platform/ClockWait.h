// ClockWait: waits whose length is measured on the process clock (GetClock) instead of the
// wait clock, for threads that wait out a due time of the program: a delayed switch-off,
// a drive run watched from a worker thread. Under the system clock and a ScaledClock
// they last as long as WaitOne would; under a ManualClock such a wait ends once a test
// (or another thread) has moved the clock past its deadline, however fast that happens.
//
// Any thread. Alertable waits throw ThreadExit when the calling thread's exit is
// requested, as WaitAny does.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "platform/Waitable.h"

namespace platform {

// The real milliseconds a clock wait looks at its object before it reads the clock again.
inline constexpr int64_t kClockWaitSliceMs = 5;

// Waits at most ms of process-clock time (kInfinite: no bound) for object; null object:
// a plain sleep. True when the object was signalled (and consumed); false at the end of
// the time or when the wait failed. Calls queued to the thread run inside an alertable
// wait without ending it.
bool WaitOnClock(Waitable* object, int64_t ms, bool alertable);
// The same for several objects, as WaitAny answers them (lowest signalled index wins):
// Object(i), Timeout or Failed.
WaitResult WaitAnyOnClock(std::initializer_list<Waitable*> objects, int64_t ms, bool alertable);

// Sleeps ms of process-clock time.
inline void SleepOnClock(int64_t ms, bool alertable) { (void)WaitOnClock(nullptr, ms, alertable); }

}  // namespace platform
