// WaitableTimer (timerfd on the monotonic clock): a Windows waitable timer with a
// relative due time and an optional period. Auto-reset: a wait consumes one expiry.
// Due time and period are clock time: under a ScaledClock they last 1 / factor real
// time, with the factor of the moment the timer is set.
#pragma once
#include <cstdint>
#include <string>
#include "platform/Waitable.h"

namespace platform {

class WaitableTimer final : public Waitable {
 public:
  explicit WaitableTimer(std::string name = {});
  ~WaitableTimer() override;
  WaitableTimer(const WaitableTimer&) = delete;
  WaitableTimer& operator=(const WaitableTimer&) = delete;

  // Arms the timer: first expiry after dueMs (0 or less fires at once), then every periodMs
  // (0: once; negative fails with the last error set).
  bool Set(int64_t dueMs, int64_t periodMs = 0);
  // Disarms it and drops a pending expiry.
  bool Cancel();
  const std::string& Name() const { return name_; }

  int Fd() const override { return fd_; }
  bool TryConsume() override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace platform
