#include "app/MonitorLock.h"

#include "app/Error.h"
#include "platform/Waitable.h"

namespace {

// Gives the monitor up unless a signalled waiter takes it over (flag 1).
void ReleaseUnlessHandedOver(Monitor& monitor) {
  if (monitor.HandOverFlag().exchange(0) == 0) monitor.Lock().v();
}

}  // namespace

MonitorLock::MonitorLock(Monitor* monitor, ConditionEvent* boundCondition)
    : monitor_(monitor), bound_(boundCondition) {}

MonitorLock::~MonitorLock() {
  try {
    Leave();
  } catch (const Error&) {
    // A failed signal has reported itself; the monitor is released all the same.
  }
}

bool MonitorLock::Wait(ConditionEvent& condition) {
  condition.AddWaiter();
  ReleaseUnlessHandedOver(*monitor_);
  // Whatever leaves the wait by an exception (the exit request, a failed wait) leaves
  // without the monitor; the waiter is uncounted on every path.
  struct Uncount {
    ConditionEvent& condition;
    bool& held;
    bool woken = false;
    ~Uncount() {
      condition.RemoveWaiter();
      if (!woken) held = false;
    }
  } uncount{condition, held_};
  // A call queued to this thread ends the event wait early; the hand-over has not come yet.
  while (!condition.Wait(platform::kInfinite)) {
  }
  uncount.woken = true;
  return true;
}

void MonitorLock::Leave() {
  if (!held_ || monitor_ == nullptr) return;
  held_ = false;
  struct Release {
    Monitor& monitor;
    ~Release() { ReleaseUnlessHandedOver(monitor); }
  } release{*monitor_};
  if (bound_ != nullptr) bound_->Signal(&monitor_->HandOverFlag());
}
