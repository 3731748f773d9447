// Deadline: the end of a bounded wait, for code that waits in pieces (a retry loop, a
// join of several threads under one bound, reads that gather) and needs the time left
// at each step. A value; any thread may ask it.
//
// It runs on the clock it is given: by default WaitClock(), the clock of WaitAny's and
// Join's time-outs, so that the time left always fits the waits it is handed to. Pass
// GetClock() for a bound in program time (what a test's ManualClock steps).
#pragma once
#include <cstdint>

#include "platform/Clock.h"

namespace platform {

class Deadline {
 public:
  // timeoutMs from now; any negative time-out (kInfinite) never expires. The clock must
  // outlive the deadline.
  explicit Deadline(int64_t timeoutMs, const Clock& clock = WaitClock());

  bool Infinite() const { return infinite_; }
  // True once the time is up; never for an infinite deadline.
  bool Expired() const;
  // The milliseconds left, 0 once expired; kInfinite (-1) for an infinite deadline, so
  // the value can go straight into WaitAny or Join.
  int64_t RemainingMs() const;
  // The same, but at most sliceMs (sliceMs >= 0): for waits in slices, also under an
  // infinite deadline.
  int64_t RemainingMs(int64_t sliceMs) const;
  // RemainingMs as poll() takes it: -1 when infinite, at most INT_MAX.
  int RemainingPollMs() const;

 private:
  const Clock* clock_;
  bool infinite_;
  int64_t endMs_;
};

}  // namespace platform
