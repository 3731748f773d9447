// The serial port over a pseudo-terminal: how close a read time-out comes to its
// length, how fast a cancel ends a waiting read, and one reply round trip.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "fieldio/serial/ComNameTable.h"
#include "fieldio/serial/ComPortSCR.h"
#include "tests/support/PtyPeer.h"

namespace {

struct OpenPort {
  OpenPort() {
    RegistryAccess().WriteString(ComNameTable::kKey, "COM3", peer.SlavePath());
    port.Open("COM3", false);
  }
  TestEnvironment env;
  PtyPeer peer;
  ComPortSCR port{19200};
};

// ReadData(4, 200 ms) with no data: the iteration time is the time-out as kept.
void BM_ComPortSCRReadTimeout(benchmark::State& state) {
  OpenPort p;
  char buffer[4];
  for (auto _ : state) benchmark::DoNotOptimize(p.port.ReadData(4, buffer, 0, 200));
}
BENCHMARK(BM_ComPortSCRReadTimeout)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// From CancelReadData to the return of a read that waits without limit (the reader is
// given a millisecond, outside the timing, to reach its wait).
void BM_ComPortSCRCancelLatency(benchmark::State& state) {
  OpenPort p;
  for (auto _ : state) {
    state.PauseTiming();
    auto read = std::async(std::launch::async, [&p] {
      char buffer[4];
      return p.port.ReadData(4, buffer, 0, ComPortInterface::kInfiniteTimeout);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
    p.port.CancelReadData();
    benchmark::DoNotOptimize(read.get());
  }
}
BENCHMARK(BM_ComPortSCRCancelLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The peer's 4-byte reply written, then read whole by the port.
void BM_ComPortSCRReplyRead(benchmark::State& state) {
  OpenPort p;
  char buffer[4];
  for (auto _ : state) {
    p.peer.Write("ABCD");
    benchmark::DoNotOptimize(p.port.ReadData(4, buffer, 0, 5000));
  }
}
BENCHMARK(BM_ComPortSCRReplyRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
