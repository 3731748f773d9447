#include "platform/ClockWait.h"

#include <algorithm>

#include "platform/Clock.h"

namespace platform {

WaitResult WaitAnyOnClock(std::initializer_list<Waitable*> objects, int64_t ms, bool alertable) {
  const Clock& clock = GetClock();
  const bool infinite = ms < 0;
  const int64_t end = infinite ? 0 : clock.NowMs() + ms;
  const std::span<Waitable* const> list(objects.begin(), objects.size());
  for (;;) {
    const int64_t left = infinite ? kClockWaitSliceMs : end - clock.NowMs();
    // The slice is short so that a clock moved by someone else ends the wait in time;
    // a first look at zero length still takes a signal that is already there.
    const int64_t slice = std::clamp<int64_t>(left, 0, kClockWaitSliceMs);
    const WaitResult result = WaitAny(list, slice, alertable);
    if (result.status == WaitStatus::Object || result.status == WaitStatus::Failed) return result;
    if (!infinite && clock.NowMs() >= end) return {WaitStatus::Timeout, 0};
  }
}

bool WaitOnClock(Waitable* object, int64_t ms, bool alertable) {
  if (object == nullptr) return WaitAnyOnClock({}, ms, alertable).status == WaitStatus::Object;
  return WaitAnyOnClock({object}, ms, alertable).status == WaitStatus::Object;
}

}  // namespace platform
