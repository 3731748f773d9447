// WaitingPacer: a platform::DrivePacer over a ManualClock for a test that runs one worker
// thread in clock time (header-only). The worker's sleeps and waits last until the test
// moves the clock past their end (an object still ends a wait at once); Run moves the
// clock to a target one wait at a time: it goes to the end of the worker's current wait,
// lets the worker run until it waits again, and so on, so every poll of the worker
// happens, in order, at its own clock time. Waits are alertable.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "platform/Waitable.h"

class WaitingPacer : public platform::DrivePacer {
 public:
  explicit WaitingPacer(platform::ManualClock& clock) : clock_(clock) {}

  int64_t NowMs() override { return clock_.NowMs(); }
  int64_t NowUs() override { return clock_.NowUs(); }
  void SleepMs(int64_t ms) override { Wait(nullptr, ms); }
  bool WaitMs(platform::Waitable& object, int64_t ms) override { return Wait(&object, ms); }

  // Test side: moves the clock by ms as above. False when the worker did not come to a
  // wait within a few real seconds (it hangs or has ended).
  bool Run(int64_t ms) {
    const int64_t target = clock_.NowMs() + ms;
    while (clock_.NowMs() < target) {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, kPatience, [&] { return end_.has_value(); })) return false;
      const int64_t end = *end_;
      const uint64_t waits = waits_;
      if (end > target) {
        clock_.Advance(target - clock_.NowMs());
        return true;
      }
      if (end > clock_.NowMs()) clock_.Advance(end - clock_.NowMs());
      if (!changed_.wait_for(lock, kPatience, [&] { return waits_ > waits; })) return false;
    }
    return true;
  }
  // Waits begun so far.
  uint64_t Waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  static constexpr std::chrono::seconds kPatience{10};

  struct Inside {
    explicit Inside(WaitingPacer& p, int64_t end) : pacer(p) {
      std::lock_guard lock(pacer.mutex_);
      pacer.end_ = end;
      ++pacer.waits_;
      pacer.changed_.notify_all();
    }
    ~Inside() {
      std::lock_guard lock(pacer.mutex_);
      pacer.end_.reset();
    }
    WaitingPacer& pacer;
  };

  bool Wait(platform::Waitable* object, int64_t ms) {
    const int64_t end = clock_.NowMs() + (ms > 0 ? ms : 0);
    Inside inside(*this, end);
    for (;;) {
      if (object != nullptr) {
        if (platform::WaitOne(*object, 1, true).status == platform::WaitStatus::Object) return true;
      } else {
        platform::SleepMs(1, true);
      }
      if (clock_.NowMs() >= end) return false;
    }
  }

  platform::ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int64_t> end_;
  uint64_t waits_ = 0;
};
