#include "platform/ClockWait.h"

#include <algorithm>

#include "platform/Clock.h"

namespace platform {

bool WaitOnClock(Waitable* object, int64_t ms, bool alertable) {
  const Clock& clock = GetClock();
  const bool infinite = ms < 0;
  const int64_t end = infinite ? 0 : clock.NowMs() + ms;
  for (;;) {
    const int64_t left = infinite ? kClockWaitSliceMs : end - clock.NowMs();
    // The slice is short so that a clock moved by someone else ends the wait in time;
    // a first look at zero length still takes a signal that is already there.
    const int64_t slice = std::clamp<int64_t>(left, 0, kClockWaitSliceMs);
    WaitResult result{WaitStatus::Timeout, 0};
    if (object != nullptr) {
      result = WaitOne(*object, slice, alertable);
    } else {
      result = WaitAny(std::span<Waitable* const>(), slice, alertable);
    }
    if (result.status == WaitStatus::Object) return true;
    if (result.status == WaitStatus::Failed) return false;
    if (!infinite && clock.NowMs() >= end) return false;
  }
}

}  // namespace platform
