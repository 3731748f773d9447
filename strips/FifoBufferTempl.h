// FifoBufferTempl: the ring of a strip FIFO: capacity preconstructed slots that are
// reused, never moved, plus the read and write positions and the count of committed,
// not yet released slots. It does no locking; RealFifoBufferTempl guards it with its
// monitor. count may be read from any thread (an atomic word).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include "app/Error.h"

template <class T>
class FifoBufferTempl {
 public:
  // Throws Error 2015 (FATAL, the FIFO's name as info) for a capacity below 1.
  FifoBufferTempl(int32_t capacity, const std::string& name)
      : capacity_(CheckedCapacity(capacity, name)), slots_(static_cast<size_t>(capacity_)) {}
  FifoBufferTempl(const FifoBufferTempl&) = delete;
  FifoBufferTempl& operator=(const FifoBufferTempl&) = delete;

  int32_t Capacity() const { return capacity_; }
  int32_t Count() const { return count_.load(); }

 protected:
  static int32_t CheckedCapacity(int32_t capacity, const std::string& name) {
    if (capacity < 1) throw Error(2015, name, Error::FATAL);
    return capacity;
  }
  bool RingFull() const { return count_.load() == capacity_; }
  bool RingEmpty() const { return count_.load() == 0; }
  T& WriteSlot() { return slots_[static_cast<size_t>(writeIndex_)]; }
  T& ReadSlot() { return slots_[static_cast<size_t>(readIndex_)]; }
  void AdvanceWrite() {
    writeIndex_ = (writeIndex_ + 1) % capacity_;
    count_.fetch_add(1);
  }
  void AdvanceRead() {
    readIndex_ = (readIndex_ + 1) % capacity_;
    count_.fetch_sub(1);
  }
  void ClearRing() {
    readIndex_ = 0;
    writeIndex_ = 0;
    count_.store(0);
  }

  const int32_t capacity_;
  std::vector<T> slots_;
  int32_t readIndex_ = 0;
  int32_t writeIndex_ = 0;
  std::atomic<int32_t> count_{0};
};
