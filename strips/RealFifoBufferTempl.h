// RealFifoBufferTempl: a bounded FIFO between exactly one writer thread and one reader
// thread, a monitor over a ring of preconstructed slots. Elements are never moved: the
// writer gets the next free slot (GetWriteSlot), fills it in place by copy assignment
// and commits it (CommitWrite); the reader gets a pointer to the oldest slot (Get),
// works on it in place and releases it (Release). The slot pointers stay valid until
// CommitWrite and Release. End-of-data (writer done), consumer-ready (reader done) and
// cancel let either side stop the other.
//
// Every operation runs under the monitor (see app/Monitor.h): a thread that must wait
// leaves the monitor on a condition; the thread that signals hands the monitor over, so
// the woken thread continues as its holder. Every wait is alertable: a thread whose exit
// is requested leaves it with platform::ThreadExit. The flags may be read from any
// thread. Reset is for the owner while neither side is active.
//
// Results of GetWriteSlot and Get:
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include "app/ConditionEvent.h"
#include "app/Monitor.h"
#include "app/MonitorLock.h"
#include "strips/FifoBufferTempl.h"

namespace fifo {
constexpr int kOk = 0;           // a slot (an element) is handed out
constexpr int kCancelled = 1;    // the FIFO was cancelled (aborted)
constexpr int kEndOfData = 2;    // the writer is done (Get: and the FIFO is empty)
constexpr int kConsumerReady = 3;  // GetWriteSlot: the reader wants no more
constexpr int kEmpty = 4;        // Get with noWait on an empty FIFO
constexpr int kFull = 5;         // GetWriteSlot with noWait on a full FIFO
}  // namespace fifo

template <class T>
class RealFifoBufferTempl : public FifoBufferTempl<T>, public Monitor {
  using Ring = FifoBufferTempl<T>;

 public:
  // Throws Error 2015 for a capacity below 1, 2009 or 2005 when the semaphore or an
  // event cannot be made.
  RealFifoBufferTempl(int32_t capacity, const std::string& name) : Ring(capacity, name), Monitor(name), name_(name) {}
  ~RealFifoBufferTempl() override = default;

  // Writer. kCancelled, kConsumerReady, kEndOfData (the writer had declared its end); a
  // full ring gives kFull with noWait, else waits for room and then gives kCancelled or
  // kConsumerReady when those came instead. kOk: *slot is the slot to fill (else null).
  int GetWriteSlot(bool noWait, T** slot) {
    *slot = nullptr;
    Enter();
    MonitorLock lock(this);
    if (cancelled_) return fifo::kCancelled;
    if (consumerReady_) return fifo::kConsumerReady;
    if (endOfData_) return fifo::kEndOfData;
    while (this->RingFull()) {
      if (noWait) return fifo::kFull;
      lock.Wait(notFull_);
      if (cancelled_) return fifo::kCancelled;
      if (consumerReady_) return fifo::kConsumerReady;
    }
    *slot = &this->WriteSlot();
    return fifo::kOk;
  }

  // Makes the slot readable (nothing once cancelled) and wakes a reader waiting for data.
  void CommitWrite() {
    Enter();
    MonitorLock lock(this);
    if (cancelled_ || this->RingFull()) return;
    const bool wasEmpty = this->RingEmpty();
    this->AdvanceWrite();
    if (wasEmpty) notEmpty_.Signal(&HandOverFlag());
  }

  // Reader. kCancelled; an empty ring gives kEndOfData after SetEndOfData, kEmpty with
  // noWait, else waits for data and then gives kCancelled or kEndOfData when those came
  // instead. kOk: *item is the oldest element, left in its slot (else null).
  int Get(bool noWait, T** item) {
    *item = nullptr;
    Enter();
    MonitorLock lock(this);
    if (cancelled_) return fifo::kCancelled;
    while (this->RingEmpty()) {
      if (endOfData_) return fifo::kEndOfData;
      if (noWait) return fifo::kEmpty;
      lock.Wait(notEmpty_);
      if (cancelled_) return fifo::kCancelled;
    }
    *item = &this->ReadSlot();
    return fifo::kOk;
  }

  // Frees the oldest slot (nothing once cancelled or when empty) and wakes a writer
  // waiting for room.
  void Release() {
    Enter();
    MonitorLock lock(this);
    if (cancelled_ || this->RingEmpty()) return;
    const bool wasFull = this->RingFull();
    this->AdvanceRead();
    if (wasFull) notFull_.Signal(&HandOverFlag());
  }

  // The writer has no more elements; wakes a waiting reader. Returns consumerReady.
  bool SetEndOfData() {
    Enter();
    MonitorLock lock(this);
    endOfData_ = true;
    const bool readerDone = consumerReady_;
    notEmpty_.Signal(&HandOverFlag());
    return readerDone;
  }

  // The reader wants no more elements; wakes a writer waiting on a full ring. Returns
  // endOfData.
  bool SetConsumerReady() {
    Enter();
    MonitorLock lock(this);
    consumerReady_ = true;
    const bool writerDone = endOfData_;
    if (this->RingFull()) notFull_.Signal(&HandOverFlag());
    return writerDone;
  }

  // Cancels the FIFO and wakes the side that waits.
  void Cancel() {
    Enter();
    MonitorLock lock(this);
    cancelled_ = true;
    if (this->RingEmpty())
      notEmpty_.Signal(&HandOverFlag());
    else if (this->RingFull())
      notFull_.Signal(&HandOverFlag());
  }

  // Clears the flags, positions and count; the slots keep their contents.
  void Reset() {
    Enter();
    MonitorLock lock(this);
    endOfData_ = false;
    cancelled_ = false;
    consumerReady_ = false;
    this->ClearRing();
  }

  bool IsEndOfData() const { return endOfData_; }
  bool IsCancelled() const { return cancelled_; }
  bool IsConsumerReady() const { return consumerReady_; }
  const std::string& Name() const { return name_; }
  // Whether the reader (writer) is blocked waiting for data (room) right now.
  bool ReaderBlocked() const { return notEmpty_.Waiters() > 0; }
  bool WriterBlocked() const { return notFull_.Waiters() > 0; }

 protected:
  // Under the monitor: passes every committed slot, oldest first, to onSlot and frees it,
  // cancelled or not; wakes a writer that waited on the full ring. Returns how many.
  template <class OnSlot>
  int32_t DrainSlots(OnSlot&& onSlot) {
    Enter();
    MonitorLock lock(this);
    const bool wasFull = this->RingFull();
    int32_t drained = 0;
    while (!this->RingEmpty()) {
      onSlot(this->ReadSlot());
      this->AdvanceRead();
      ++drained;
    }
    if (wasFull && drained > 0) notFull_.Signal(&HandOverFlag());
    return drained;
  }

 private:
  std::string name_;
  std::atomic<bool> endOfData_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> consumerReady_{false};
  ConditionEvent notFull_;
  ConditionEvent notEmpty_;
};
