// Timed trigger sources of the simulated board on one thread of their own: the board's
// internal trigger generator (commands 25 and 28) and bursts injected by tests at a rate.
// Each trigger calls the fire function on the generator's thread, without the generator's
// lock held, one at a time and in time order. A late thread catches up by firing at once,
// so the number of triggers never depends on scheduling; the rate is at most one trigger
// per 50 microseconds.
//
// All methods may be called from any thread. Stop() (or the destructor) ends the thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace sim {

class TriggerGenerator {
 public:
  explicit TriggerGenerator(std::function<void()> fire);
  ~TriggerGenerator();
  TriggerGenerator(const TriggerGenerator&) = delete;
  TriggerGenerator& operator=(const TriggerGenerator&) = delete;

  void Start();
  void Stop();

  // Replaces the internal generator: count triggers, the first one period after now.
  // count 0 stops it.
  void SetInternal(uint32_t count, uint64_t periodNs);
  // Queues a burst of count triggers, the first at once (after earlier bursts), then one
  // each period.
  void Inject(uint32_t count, uint64_t periodNs);
  // Drops every pending injected trigger.
  void CancelInjected();
  // Waits until no trigger is pending or firing. False at the time-out.
  bool WaitIdle(int timeoutMs);
  uint32_t PendingInternal() const;
  uint64_t PendingInjected() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Burst {
    uint64_t remaining = 0;
    std::chrono::nanoseconds period{0};
    Clock::time_point next{};
    bool started = false;
  };
  void Run();
  bool IdleLocked() const;

  std::function<void()> fire_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  bool stop_ = false;
  bool firing_ = false;
  Burst internal_;
  std::deque<Burst> injected_;
  std::thread thread_;
};

}  // namespace sim
