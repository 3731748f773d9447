#include "sim/trigger/SimTimeCounter.h"

#include <cmath>

namespace sim::trigger {

SimTimeCounter::SimTimeCounter(const platform::Clock& clock, double rateHz, uint32_t start)
    : clock_(clock), rateHz_(rateHz < 0 ? 0 : rateHz), base_(start), baseUs_(clock.NowUs()) {}

int64_t SimTimeCounter::TicksSinceBase(int64_t us) const {
  if (us <= baseUs_ || rateHz_ == 0) return 0;
  return static_cast<int64_t>(std::floor(static_cast<long double>(us - baseUs_) * rateHz_ / 1'000'000.0L));
}

uint32_t SimTimeCounter::ValueAtUs(int64_t us) const {
  // Only the low 32 bits count, as on the card.
  return base_ + static_cast<uint32_t>(static_cast<uint64_t>(TicksSinceBase(us)));
}

uint32_t SimTimeCounter::Value() const { return ValueAtUs(clock_.NowUs()); }

int64_t SimTimeCounter::UsWhenAdvanced(int64_t fromUs, uint64_t ticks) const {
  if (ticks == 0) return fromUs;
  if (rateHz_ == 0) return kNever;
  const int64_t from = fromUs > baseUs_ ? fromUs : baseUs_;
  const long double target = static_cast<long double>(TicksSinceBase(fromUs)) + static_cast<long double>(ticks);
  const long double guess = std::ceil(target * 1'000'000.0L / rateHz_);
  if (guess > 1.0e17L) return kNever;
  int64_t us = baseUs_ + static_cast<int64_t>(guess);
  // The guess is off by a rounding at most; settle on the first microsecond exactly.
  const int64_t whole = static_cast<int64_t>(target);
  while (TicksSinceBase(us) < whole) ++us;
  while (us > from && TicksSinceBase(us - 1) >= whole) --us;
  return us < fromUs ? fromUs : us;
}

void SimTimeCounter::SetRate(double rateHz) {
  SetValue(Value());
  rateHz_ = rateHz < 0 ? 0 : rateHz;
}

void SimTimeCounter::SetValue(uint32_t value) {
  base_ = value;
  baseUs_ = clock_.NowUs();
}

}  // namespace sim::trigger
