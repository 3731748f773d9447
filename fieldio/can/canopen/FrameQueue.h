// FrameQueue: the bounded receive queue of one station, with a manual-reset event that
// is set exactly while frames wait (so a WaitAny on it never misses a frame). When the
// queue is full the oldest frame is dropped and counted, as a CAN controller overruns.
//
// Thread-safe: any thread may push; one thread pops.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include "fieldio/can/canopen/CanFrame.h"
#include "platform/Event.h"

class FrameQueue {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  explicit FrameQueue(size_t capacity = kDefaultCapacity);
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  void Push(const CanFrame& frame);
  bool TryPop(CanFrame& frame);
  // Discards every waiting frame.
  void Clear();
  platform::Waitable& Readable() { return ready_; }
  uint64_t Dropped() const { return dropped_.load(); }
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<CanFrame> frames_;
  platform::Event ready_{platform::Event::Reset::Manual};
  std::atomic<uint64_t> dropped_{0};
};
