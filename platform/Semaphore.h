// Semaphore (eventfd in semaphore mode with a maximum): a Windows counting semaphore.
// Thread-safe. A wait takes one count. Invalid arguments (maximum <= 0, initial outside
// 0..maximum) or no descriptor left give a semaphore whose operations and waits fail
// (last error set by the constructor).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include "platform/Waitable.h"

namespace platform {

class Semaphore final : public Waitable {
 public:
  Semaphore(int32_t initial, int32_t maximum, std::string name = {});
  ~Semaphore() override;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds count. Fails (false, last error ERROR_TOO_MANY_POSTS) when the maximum would be
  // exceeded; then nothing changes. previous receives the count before the release.
  bool Release(int32_t count = 1, int32_t* previous = nullptr);
  int32_t Count() const { return count_.load(); }
  const std::string& Name() const { return name_; }

  int Fd() const override { return fd_; }
  bool TryConsume() override;

 private:
  int fd_;
  int32_t maximum_;
  std::atomic<int32_t> count_;
  std::string name_;
  std::mutex mutex_;  // keeps the descriptor's count and count_ equal
};

}  // namespace platform
