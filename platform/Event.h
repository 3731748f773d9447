// Event (eventfd): a Windows event, auto reset or manual reset. Non-copyable.
// Set/Reset/IsSet are thread-safe. When the descriptor cannot be made (no descriptors
// left), the constructor sets the last error and every operation and wait fails.
#pragma once
#include <atomic>
#include <string>
#include "platform/Waitable.h"

namespace platform {

class Event final : public Waitable {
 public:
  enum class Reset { Auto, Manual };
  explicit Event(Reset mode = Reset::Auto, bool initiallySet = false, std::string name = {});
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals the event. An auto-reset event releases exactly one waiter (or stays set
  // until one comes). Returns false only when the descriptor fails (last error set).
  bool Set();
  // Clears the event.
  bool Reset();
  // Whether it is set now (does not consume).
  bool IsSet() const;
  const std::string& Name() const { return name_; }

  int Fd() const override { return fd_; }
  bool TryConsume() override;

 private:
  int fd_;
  enum Reset mode_;
  std::string name_;
  mutable std::atomic<uint64_t> generation_{0};
};

}  // namespace platform
