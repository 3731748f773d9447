#include "app/guilink/ReportLimiter.h"

#include "app/Error.h"
#include "platform/Clock.h"

void ReportLimiter::ReportSuppressed(Kind& kind) {
  if (kind.suppressed == 0) return;
  Error(kind.level, kind.code, -1, "%d further reports of this kind suppressed", kind.suppressed);
  kind.suppressed = 0;
}

bool ReportLimiter::Admit(const std::string& kind, int32_t code, uint32_t level) {
  const int64_t now = platform::GetClock().NowMs();
  std::lock_guard lock(mutex_);
  auto [it, first] = kinds_.try_emplace(kind);
  Kind& k = it->second;
  k.code = code;
  k.level = level;
  if (first || now - k.windowStartMs >= kWindowMs) {
    ReportSuppressed(k);
    k.windowStartMs = now;
    k.admitted = 0;
  }
  if (k.admitted < kMaxPerSecond) {
    ++k.admitted;
    return true;
  }
  ++k.suppressed;
  return false;
}

void ReportLimiter::Flush() {
  std::lock_guard lock(mutex_);
  for (auto& [name, kind] : kinds_) ReportSuppressed(kind);
}
