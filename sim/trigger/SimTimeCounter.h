// SimTimeCounter: a card's free-running 32-bit tick counter, following a platform::Clock
// at a set rate from a set start value. Wraps at 2^32 like the hardware's.
//
// Not thread-safe; the card's lock guards it.
#pragma once
#include <cstdint>
#include "platform/Clock.h"

namespace sim::trigger {

class SimTimeCounter {
 public:
  SimTimeCounter(const platform::Clock& clock, double rateHz, uint32_t start);
  // The counter now.
  uint32_t Value() const;
  // Goes on from the present value at the new rate (0 stops it).
  void SetRate(double rateHz);
  // Goes on from value at the present rate.
  void SetValue(uint32_t value);

 private:
  const platform::Clock& clock_;
  double rateHz_;
  uint32_t base_;
  int64_t baseMs_;
};

}  // namespace sim::trigger
