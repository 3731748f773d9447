// Monitor: the state shared by all users of one monitor: the hand-over flag and the
// monitor's lock, a NamedSemaphore of count 1 named after the monitor's owner. The
// FIFO buffers between threads derive from it and add their ConditionEvents.
//
// Protocol (MonitorLock.h does steps 2 and 4):
// 1. Enter: Enter() (the semaphore's p), then make a MonitorLock, with or without a
//    bound condition.
// 2. Wait for a condition: count the waiter, exchange the flag with 0; release the
//    semaphore only when the old flag was 0 (when it was 1, a thread this holder
//    signalled takes the monitor over); wait on the event; uncount the waiter. On return
//    the waiter holds the monitor.
// 3. Signal a condition (holding the monitor): ConditionEvent::Signal(&HandOverFlag()).
// 4. Leave: signal the bound condition, exchange the flag with 0; release the semaphore
//    only when the old flag was 0, else the woken waiter now holds the monitor.
// So a signalled waiter always resumes as the sole holder, before any other thread can
// enter, and a signal with no waiter is lost.
//
// Any thread may enter. The woken waiter runs as soon as the event is set, so a Signal
// is the last thing a holder does before it leaves or waits, and touches nothing guarded
// after it. The flag is one per monitor: the protocol is sound for the FIFOs' use, one
// writer and one reader; a holder that a third thread could take over from between its
// signal and its leave would release the semaphore under that thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include "app/NamedSemaphore.h"

class Monitor {
 public:
  explicit Monitor(const std::string& ownerName);
  virtual ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Takes the monitor's semaphore (alertable, no time limit). False when the wait
  // failed: the caller then does not hold the monitor.
  bool Enter();

  std::atomic<int32_t>& HandOverFlag() { return handOver_; }
  NamedSemaphore& Lock() { return lock_; }

 private:
  std::atomic<int32_t> handOver_{0};
  NamedSemaphore lock_;
};
