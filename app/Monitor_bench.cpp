// The cost of handing elements through a one-writer one-reader ring built on the
// monitor the way the strip FIFOs are (a semaphore p/v per operation, hand-over on
// every wait).
#include <benchmark/benchmark.h>

#include "app/ConditionEvent.h"
#include "app/Monitor.h"
#include "app/MonitorLock.h"
#include "platform/Thread.h"

namespace {

class BenchRing : public Monitor {
 public:
  static constexpr int kCapacity = 8;
  BenchRing() : Monitor("BenchRing") {}
  void Put(int value) {
    Enter();
    MonitorLock lock(this);
    if (count_ == kCapacity) lock.Wait(notFull_);
    slots_[write_] = value;
    write_ = (write_ + 1) % kCapacity;
    if (count_++ == 0) notEmpty_.Signal(&HandOverFlag());
  }
  int Take() {
    Enter();
    MonitorLock lock(this);
    if (count_ == 0) lock.Wait(notEmpty_);
    const int value = slots_[read_];
    read_ = (read_ + 1) % kCapacity;
    if (count_-- == kCapacity) notFull_.Signal(&HandOverFlag());
    return value;
  }

 private:
  ConditionEvent notFull_, notEmpty_;
  int slots_[kCapacity] = {};
  int read_ = 0, write_ = 0, count_ = 0;
};

void BM_MonitorRingElement(benchmark::State& state) {
  constexpr int kBatch = 1000;
  BenchRing ring;
  for (auto _ : state) {
    platform::Thread writer("writer", [&] {
      for (int i = 0; i < kBatch; ++i) ring.Put(i);
      return 0;
    });
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(ring.Take());
    writer.Join(platform::kInfinite);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MonitorRingElement)->Unit(benchmark::kMillisecond);

}  // namespace
