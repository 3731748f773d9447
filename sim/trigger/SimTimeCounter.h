// SimTimeCounter: a card's free-running 32-bit tick counter, following a platform::Clock
// (its microseconds) at a set rate from a set start value. Wraps at 2^32 like the
// hardware's.
//
// Not thread-safe; the card's lock guards it.
#pragma once
#include <cstdint>
#include "platform/Clock.h"

namespace sim::trigger {

class SimTimeCounter {
 public:
  static constexpr int64_t kNever = INT64_MAX;

  SimTimeCounter(const platform::Clock& clock, double rateHz, uint32_t start);
  // The counter now, and at a microsecond of the clock's time line.
  uint32_t Value() const;
  uint32_t ValueAtUs(int64_t us) const;
  double RateHz() const { return rateHz_; }
  // The first microsecond, not before fromUs, at which the counter has moved on by ticks
  // from its value at fromUs; kNever while it stands still.
  int64_t UsWhenAdvanced(int64_t fromUs, uint64_t ticks) const;
  // Goes on from the present value at the new rate (0 stops it).
  void SetRate(double rateHz);
  // Goes on from value at the present rate.
  void SetValue(uint32_t value);

 private:
  // Whole ticks from the base to us (0 before it).
  int64_t TicksSinceBase(int64_t us) const;

  const platform::Clock& clock_;
  double rateHz_;
  uint32_t base_;
  int64_t baseUs_;
};

}  // namespace sim::trigger
