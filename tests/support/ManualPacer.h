// ManualPacer: a platform::DrivePacer over a ManualClock for tests of code that waits on the
// process clock from several threads.
// - Step: each sleep or unsignalled wait moves the clock by its length (after one real
//   look at the object), then runs the OnAdvance hook on the waiting thread, so a test
//   can act at a given clock time from inside a running wait.
// - Follow: a sleep or wait lasts until some other party moves the clock past its end
//   (or the object is signalled); the clock is never moved. For a worker thread beside a
//   stepping thread, or for a test that moves the clock itself.
// Waits are alertable (an exit request ends them with platform::ThreadExit). Header-only.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>

#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "platform/Waitable.h"

class ManualPacer : public platform::DrivePacer {
 public:
  enum class Mode { Step, Follow };

  ManualPacer(platform::ManualClock& clock, Mode mode) : clock_(clock), mode_(mode) {}

  // Step mode: called with the new clock time after each move. Set before use.
  void OnAdvance(std::function<void(int64_t nowMs)> hook) { hook_ = std::move(hook); }
  // Threads inside a sleep or wait of this pacer now.
  int Waiting() const { return waiting_.load(); }
  // Sleeps and waits begun so far.
  int Entered() const { return entered_.load(); }

  int64_t NowMs() override { return clock_.NowMs(); }
  void SleepMs(int64_t ms) override { Wait(nullptr, ms); }
  bool WaitMs(platform::Waitable& object, int64_t ms) override { return Wait(&object, ms); }

 private:
  struct Count {
    explicit Count(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Count() { --n_; }
    std::atomic<int>& n_;
  };

  bool Look(platform::Waitable* object, int64_t realMs) {
    if (object == nullptr) {
      platform::SleepMs(realMs, true);
      return false;
    }
    return platform::WaitOne(*object, realMs, true).status == platform::WaitStatus::Object;
  }

  bool Wait(platform::Waitable* object, int64_t ms) {
    ++entered_;
    if (ms < 0) ms = 0;
    // The end is read before the wait counts as waiting: a test that advances the clock
    // once it sees the waiter must move this end, not a later one.
    const int64_t end = clock_.NowMs() + ms;
    Count inside(waiting_);
    if (mode_ == Mode::Step) {
      if (Look(object, 0)) return true;
      if (ms == 0) return false;
      clock_.Advance(ms);
      if (hook_) hook_(clock_.NowMs());
      return false;
    }
    do {
      if (Look(object, ms == 0 ? 0 : 1)) return true;
    } while (clock_.NowMs() < end);
    return false;
  }

  platform::ManualClock& clock_;
  const Mode mode_;
  std::function<void(int64_t)> hook_;
  std::atomic<int> waiting_{0};
  std::atomic<int> entered_{0};
};
