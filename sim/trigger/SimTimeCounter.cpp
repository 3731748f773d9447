#include "sim/trigger/SimTimeCounter.h"

#include <cmath>

namespace sim::trigger {

SimTimeCounter::SimTimeCounter(const platform::Clock& clock, double rateHz, uint32_t start)
    : clock_(clock), rateHz_(rateHz < 0 ? 0 : rateHz), base_(start), baseMs_(clock.NowMs()) {}

uint32_t SimTimeCounter::Value() const {
  const int64_t elapsedMs = clock_.NowMs() - baseMs_;
  if (elapsedMs <= 0 || rateHz_ == 0) return base_;
  const long double ticks = std::floor(static_cast<long double>(elapsedMs) * rateHz_ / 1000.0L);
  // Only the low 32 bits count, as on the card.
  return base_ + static_cast<uint32_t>(static_cast<uint64_t>(std::fmod(ticks, 4294967296.0L)));
}

void SimTimeCounter::SetRate(double rateHz) {
  SetValue(Value());
  rateHz_ = rateHz < 0 ? 0 : rateHz;
}

void SimTimeCounter::SetValue(uint32_t value) {
  base_ = value;
  baseMs_ = clock_.NowMs();
}

}  // namespace sim::trigger
