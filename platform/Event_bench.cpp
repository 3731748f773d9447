// Hand-over latency of auto-reset events between two threads: one iteration is a full
// round trip (ping set -> peer wakes -> pong set -> owner wakes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/Event.h"
#include "platform/Thread.h"

namespace {

using namespace platform;

void BM_EventPingPong(benchmark::State& state) {
  const bool alertable = state.range(0) != 0;
  Event ping(Event::Reset::Auto), pong(Event::Reset::Auto);
  std::atomic<bool> stop{false};
  Thread peer("bench-peer", [&] {
    for (;;) {
      WaitOne(ping, kInfinite, alertable);
      if (stop.load(std::memory_order_relaxed)) return 0;
      pong.Set();
    }
  });
  for (auto _ : state) {
    ping.Set();
    WaitOne(pong, kInfinite, alertable);
  }
  stop = true;
  ping.Set();
  peer.Join(kInfinite);
  state.SetLabel(alertable ? "alertable waits" : "plain waits");
}
BENCHMARK(BM_EventPingPong)->Arg(0)->Arg(1)->UseRealTime();

// From RequestExit to a joined thread that was blocked in an alertable wait.
void BM_ThreadExitLatency(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Event waiting;
    Thread t("bench-exit", [&] {
      waiting.Set();
      SleepMs(kInfinite, true);
      return 0;
    });
    WaitOne(waiting, kInfinite, false);
    state.ResumeTiming();
    t.RequestExit();
    t.Join(kInfinite);
  }
}
BENCHMARK(BM_ThreadExitLatency)->UseRealTime();

}  // namespace
