// ConditionEvent (also called AutoEvent): an unnamed auto-reset event, created not
// signalled, with a count of the threads that wait on it. The conditions of a monitor
// ("data there", "room free") are ConditionEvents; see Monitor.h and MonitorLock.h for
// the protocol. The waiter count is changed only by threads that hold the monitor.
//
// Construction failure throws Error 2005 (FATAL). Wait and Signal failures throw 2004
// and 2003 (FATAL).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include "platform/Event.h"

class ConditionEvent {
 public:
  ConditionEvent();
  ~ConditionEvent();
  ConditionEvent(const ConditionEvent&) = delete;
  ConditionEvent& operator=(const ConditionEvent&) = delete;

  // Waits alertably at most ms (platform::kInfinite: no limit). True when the event was
  // signalled; false on time-out or when a call queued to this thread ran in the wait.
  // An exit request throws platform::ThreadExit.
  bool Wait(int64_t ms);
  // When at least one thread waits: sets the monitor's hand-over flag to 1 and signals
  // the event. When none waits, does nothing: the signal is not stored.
  // Called while holding the monitor.
  void Signal(std::atomic<int32_t>* handOverFlag);

  int32_t Waiters() const { return waiters_.load(); }
  void AddWaiter() { ++waiters_; }
  void RemoveWaiter() { --waiters_; }
  // Whether the event is signalled now (tests; does not consume).
  bool IsSignalled() const;
  // Closes the event; a second close does nothing. Wait and Signal then fail.
  bool Close();
  platform::Event* Handle() { return handle_.get(); }

 private:
  std::unique_ptr<platform::Event> handle_;
  std::atomic<int32_t> waiters_{0};
};

using AutoEvent = ConditionEvent;
