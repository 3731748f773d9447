// Polling: the two helpers of tests whose worker threads run in clock time (header-only):
// Eventually polls a condition for a bounded real time, and ClockTicker moves a
// ManualClock on from a thread of its own while it lives (10 clock ms per real ms), for a
// test that must let a bound in clock time pass while its own thread is blocked in the
// call under test.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/Clock.h"

// True once cond holds; false after 10 s of real time.
template <class Cond>
bool Eventually(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ClockTicker {
 public:
  explicit ClockTicker(platform::ManualClock& clock) : thread_([this, &clock] {
      while (!done_) {
        clock.Advance(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~ClockTicker() {
    done_ = true;
    thread_.join();
  }
  ClockTicker(const ClockTicker&) = delete;
  ClockTicker& operator=(const ClockTicker&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};
