// MonitorLock: a scoped hold on a Monitor, made right after Monitor::Enter succeeded,
// with an optional condition bound to it that Leave signals. It owns neither. The
// destructor leaves when the holder has not left yet, so an exception cannot keep the
// monitor taken. Used only by the thread that entered (and, after a hand-over, holds).
#pragma once
#include "app/ConditionEvent.h"
#include "app/Monitor.h"

class MonitorLock {
 public:
  MonitorLock(Monitor* monitor, ConditionEvent* boundCondition = nullptr);
  ~MonitorLock();
  MonitorLock(const MonitorLock&) = delete;
  MonitorLock& operator=(const MonitorLock&) = delete;

  // Waits inside the monitor for condition (see Monitor.h, step 2). Calls queued to
  // this thread run inside the wait, which then goes on waiting, so on return the
  // waiter always holds the monitor; returns true. An exit request throws
  // platform::ThreadExit: the thread then no longer holds the monitor.
  bool Wait(ConditionEvent& condition);
  // Signals the bound condition, then gives the monitor up or hands it over (step 4).
  // A second Leave does nothing.
  void Leave();
  bool Holds() const { return held_; }

 private:
  Monitor* monitor_;
  ConditionEvent* bound_;
  bool held_ = true;
};
