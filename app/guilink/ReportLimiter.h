// ReportLimiter: coalesces repeated reports of one kind (a GUI port's connects, drops,
// damaged frames), so that a flood of them neither fills err.log nor pushes every other
// error out of the error list. Per kind, the first kMaxPerSecond reports of each second pass;
// the rest are counted, and the first report of the kind after a second with suppressed ones
// is preceded by one line "%d further reports of this kind suppressed" (Flush writes a
// pending one without waiting for it). The first report of a kind always passes.
//
// Time from platform::GetClock(). Thread-safe.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class ReportLimiter {
 public:
  static constexpr int kMaxPerSecond = 3;
  static constexpr int64_t kWindowMs = 1000;

  // Whether a report of kind (reported with code and level) may be written now. Writes the
  // suppression line of the previous second first when one is due.
  bool Admit(const std::string& kind, int32_t code, uint32_t level);
  // Writes the suppression lines of every kind that has suppressed reports.
  void Flush();

 private:
  struct Kind {
    int64_t windowStartMs = 0;
    int admitted = 0;
    int suppressed = 0;
    int32_t code = 0;
    uint32_t level = 0;
  };
  static void ReportSuppressed(Kind& kind);

  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
};
