// What one RunCycle costs with the time log off, on the process's real clock: a ring of
// 1000 states that each stay one cycle and leave on the next, and a 1200-state table whose
// states switch, stay uncounted, decide by condition and now and then take an interrupt.
#include <benchmark/benchmark.h>

#include <string>

#include "automation/framework/ProcessEngine.h"
#include "platform/Clock.h"
#include "tests/support/TestEnvironment.h"

namespace {

std::string Name(int i) { return "S" + std::to_string(i); }

void RunCycles(benchmark::State& state, ProcessEngine& engine) {
  engine.LinkStates();
  for (auto _ : state) engine.RunCycle();
  state.SetItemsProcessed(state.iterations());
  state.counters["cycles/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RunCycleRingOf1000(benchmark::State& state) {
  TestEnvironment env;
  platform::SetClock(nullptr);  // the steady clock a machine scans on
  ProcessEngine engine;
  long actions = 0;
  bool toggle = false;
  for (int i = 0; i < 1000; ++i) {
    engine.AddState(Name(i));
    ProcessState& s = engine.LastState();
    s.SetAction([&] { ++actions; });
    s.SetCondition([&] { return toggle = !toggle; });  // true every other cycle
    s.AddErrorState(1000, Name((i + 500) % 1000));
  }
  RunCycles(state, engine);
  benchmark::DoNotOptimize(actions);
}
BENCHMARK(BM_RunCycleRingOf1000);

void BM_RunCycleTableOf1200WithInterruptsAndSwitches(benchmark::State& state) {
  TestEnvironment env;
  platform::SetClock(nullptr);
  ProcessEngine engine;
  constexpr int kStates = ProcessEngine::kMaxStates;
  unsigned long calls = 0;
  for (int i = 0; i < kStates; ++i) {
    engine.AddState(Name(i));
    ProcessState& s = engine.LastState();
    s.SetAction([&] { ++calls; });
    // -2 (condition), -1 (stay uncounted), 0..4 (switch), 5 (stay uncounted).
    s.SetSwitchCondition([&] { return static_cast<int>(calls % 8) - 2; });
    for (int k = 0; k < ProcessState::kSwitchCount; ++k) s.AddSwitchNextState(Name((i + 7 * (k + 1)) % kStates), k);
    s.SetCondition([&] { return (calls & 16) != 0; });
    s.AddFalseNextState(Name((i + 3) % kStates));
    s.AddInterrupt([&] { return calls % 1000 == 0; }, Name((i + 600) % kStates));
    s.AddErrorState(1000, Name((i + 1) % kStates));
  }
  RunCycles(state, engine);
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_RunCycleTableOf1200WithInterruptsAndSwitches);

}  // namespace
