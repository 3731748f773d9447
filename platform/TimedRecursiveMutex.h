// TimedRecursiveMutex: a recursive mutex whose lock can wait with a time-out, built on
// std::mutex and std::condition_variable. It stands in for std::recursive_timed_mutex,
// whose timed wait (pthread_mutex_clocklock) ThreadSanitizer does not see, so that the
// concurrency tests stay meaningful. Meets TimedLockable (std::unique_lock, lock_guard).
//
// The owner may lock again; unlock by the owner only, as often as it locked.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform {

class TimedRecursiveMutex {
 public:
  TimedRecursiveMutex() = default;
  TimedRecursiveMutex(const TimedRecursiveMutex&) = delete;
  TimedRecursiveMutex& operator=(const TimedRecursiveMutex&) = delete;

  void lock() {
    std::unique_lock guard(mutex_);
    free_.wait(guard, [this] { return Available(); });
    Take();
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (!Available()) return false;
    Take();
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock guard(mutex_);
    if (!free_.wait_for(guard, timeout, [this] { return Available(); })) return false;
    Take();
    return true;
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    if (count_ > 0 && --count_ == 0) {
      owner_ = std::thread::id();
      free_.notify_one();
    }
  }

 private:
  bool Available() const { return count_ == 0 || owner_ == std::this_thread::get_id(); }
  void Take() {
    owner_ = std::this_thread::get_id();
    ++count_;
  }

  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  uint32_t count_ = 0;
};

}  // namespace platform
