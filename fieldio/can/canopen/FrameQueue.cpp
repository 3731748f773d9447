#include "fieldio/can/canopen/FrameQueue.h"

FrameQueue::FrameQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void FrameQueue::Push(const CanFrame& frame) {
  std::lock_guard lock(mutex_);
  if (frames_.size() >= capacity_) {
    frames_.pop_front();
    dropped_.fetch_add(1);
  }
  frames_.push_back(frame);
  // Set under the lock: a pop that empties the queue resets under the same lock, so the
  // event never stays clear while a frame waits.
  ready_.Set();
}

bool FrameQueue::TryPop(CanFrame& frame) {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) {
    ready_.Reset();
    return false;
  }
  frame = frames_.front();
  frames_.pop_front();
  if (frames_.empty()) ready_.Reset();
  return true;
}

void FrameQueue::Clear() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  ready_.Reset();
}

size_t FrameQueue::Size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}
