#include "platform/Deadline.h"

#include <algorithm>
#include <limits>

#include "platform/Waitable.h"

namespace platform {

Deadline::Deadline(int64_t timeoutMs, const Clock& clock)
    : clock_(&clock), infinite_(timeoutMs < 0), endMs_(0) {
  if (infinite_) return;
  const int64_t now = clock.NowMs();
  // Saturates: a huge bound is as good as none, but must not wrap into the past.
  endMs_ = timeoutMs > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max()
                                                                 : now + timeoutMs;
}

bool Deadline::Expired() const { return !infinite_ && clock_->NowMs() >= endMs_; }

int64_t Deadline::RemainingMs() const {
  if (infinite_) return kInfinite;
  return std::max<int64_t>(0, endMs_ - clock_->NowMs());
}

int Deadline::RemainingPollMs() const {
  return static_cast<int>(std::min<int64_t>(RemainingMs(), std::numeric_limits<int>::max()));
}

int64_t Deadline::RemainingMs(int64_t sliceMs) const {
  if (infinite_) return sliceMs;
  return std::min(RemainingMs(), sliceMs);
}

}  // namespace platform
