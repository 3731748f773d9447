// FakeExposureStripFifo: an ExposureStripFifoInterface over a queue of strip pointers
// (opaque here; the strips belong to the test). Get answers kOk with the front strip,
// then kEndOfData once endOfData is set and the queue is empty, kAborted while aborted,
// kEmpty when empty (it never blocks: a test feeds it before the reader runs).
#pragma once
#include <atomic>
#include <deque>
#include <mutex>
#include "app/interfaces/ExposureStripFifoInterface.h"
#include "tests/support/FakeBase.h"

class FakeExposureStripFifo : public ExposureStripFifoInterface, public FakeBase {
 public:
  explicit FakeExposureStripFifo(std::shared_ptr<CallLog> log = nullptr) : FakeBase("StripFifo", std::move(log)) {}

  void Push(ExposureStrip* strip) {
    std::lock_guard<std::mutex> lock(mutex_);
    strips_.push_back(strip);
  }
  int Get(bool noWait, ExposureStrip*& strip) override {
    Record("Get", noWait);
    std::lock_guard<std::mutex> lock(mutex_);
    if (aborted) return kAborted;
    if (strips_.empty()) return endOfData ? kEndOfData : kEmpty;
    strip = strips_.front();
    return kOk;
  }
  void RemoveOne() override {
    Record("RemoveOne");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!strips_.empty()) strips_.pop_front();
  }
  int FlushIfAborted() override {
    Record("FlushIfAborted");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!aborted) return 0;
    strips_.clear();
    return 1;
  }
  void Reset() override {
    Record("Reset");
    std::lock_guard<std::mutex> lock(mutex_);
    strips_.clear();
    aborted = false;
    endOfData = false;
  }

  std::atomic<bool> aborted{false};
  std::atomic<bool> endOfData{false};

 private:
  std::mutex mutex_;
  std::deque<ExposureStrip*> strips_;
};
