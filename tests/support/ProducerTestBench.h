// ProducerTestBench: what a strip producer test needs around it: the test environment
// (registry, manual clock), a real MemoryManager whose waits step the manual clock, and
// real DataStripFifos each emptied by a reader thread that keeps a copy of every
// DataStrip it took. Header-only, for tests linking orvix_producers.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "strips/DataStripFifo.h"
#include "strips/MemoryManager.h"
#include "strips/RealFifoBufferTempl.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"

// Takes every DataStrip of a FIFO on a thread of its own until the end of data or an
// abort; Join waits for that end.
class FifoReader {
 public:
  explicit FifoReader(DataStripFifo& fifo)
      : fifo_(fifo), thread_("FifoReader", [this] { return Run(); }) {}
  ~FifoReader() { Join(); }
  bool Join(int64_t ms = 20000) { return thread_.Join(ms); }
  // After Join.
  const std::vector<DataStrip>& Strips() const { return strips_; }
  int LastResult() const { return lastResult_; }

 private:
  int Run() {
    for (;;) {
      DataStrip* item = nullptr;
      const int r = fifo_.Get(false, &item);
      if (r != fifo::kOk) {
        lastResult_ = r;
        if (r == fifo::kCancelled) fifo_.Drain();
        return 0;
      }
      strips_.push_back(*item);
      fifo_.Release();
    }
  }
  DataStripFifo& fifo_;
  std::vector<DataStrip> strips_;
  int lastResult_ = -1;
  platform::Thread thread_;
};

// produce(head) of a producer on a producer thread of its own, as the front end runs
// it; -1 when the thread did not end within ms.
template <class Producer>
int32_t RunProduce(Producer& producer, int32_t head, int64_t ms = 60000) {
  int32_t code = -1;
  platform::Thread thread("produce", [&] {
    code = producer.produce(head);
    return 0;
  });
  return thread.Join(ms) ? code : -1;
}

class ProducerTestBench {
 public:
  ProducerTestBench() : memory_(Options()) {}
  TestEnvironment& Env() { return env_; }
  MemoryManager& Memory() { return memory_; }
  std::string Path(const std::string& name) const { return env_.Dir() + "/" + name; }
  static std::unique_ptr<DataStripFifo> MakeFifo(int32_t capacity = 8, int32_t budget = 64 * 1024 * 1024) {
    return std::make_unique<DataStripFifo>(capacity, budget, "Imagebuffer FIFO");
  }

 private:
  MemoryManager::Options Options() {
    MemoryManager::Options o;
    o.pacer = &stepping_;
    o.threadPacer = &following_;
    return o;
  }
  TestEnvironment env_;
  ManualPacer stepping_{env_.Clock(), ManualPacer::Mode::Step};
  ManualPacer following_{env_.Clock(), ManualPacer::Mode::Follow};
  MemoryManager memory_;
};
