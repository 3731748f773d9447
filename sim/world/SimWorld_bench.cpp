// The simulated world executing a strip of 100,000 lines on a TR8 card: two position
// waits a line (FORMATTER on, off) on a Y ramp of 43,000 lines a second, uploaded as the
// card frees its ring (131,072 slots: the ring wraps), 1 ms of virtual time a step.
// Reports how many times faster than real time the strip ran and the instructions a
// second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "sim/world/SimWorld.h"
#include "tests/support/DrivenWorld.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TriggerCardHost.h"
#include "trigger_focus/triggercard/Tr8CardCommands.h"

namespace {

using namespace triggercard;
using sim::world::SimWorld;
using testworld::DrivenWorld;

void BM_WorldRunsAStripOnAYRamp(benchmark::State& state) {
  constexpr int32_t kLines = 100'000;
  constexpr int32_t kPitchCounts = 10;                  // 1 um a line
  constexpr int32_t kSpeedUmPerS = 43'000;              // 43,000 lines a second
  constexpr uint32_t kIdle = testworld::kIdleOutputs;
  constexpr int64_t kStepUs = 1000;
  SimWorld::Config config;
  config.heads = 1;
  DrivenWorld world(config);
  Tr8CardCommands card(false, false, false, 15, &world.Pacer());
  if (card.Open(0) != 0) {
    state.SkipWithError("the simulated card did not open");
    return;
  }
  std::vector<Tr8Instruction> list(2 * kLines);
  for (int32_t line = 0; line < kLines; ++line) {
    card.PositionGE(list[2 * static_cast<size_t>(line)], kIdle | 1, 100 + line * kPitchCounts);
    card.PositionGE(list[2 * static_cast<size_t>(line) + 1], kIdle, 100 + line * kPitchCounts + kPitchCounts / 2);
  }
  const uint32_t mask = card.GetDevice()->GetInstructionMask();
  const uint32_t lastSlot = (2 + static_cast<uint32_t>(list.size()) - 1) & mask;
  double virtualUs = 0;
  double realUs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    world.DriveY(0).SetCurrentPos(0);
    testhost::ResetTr8FormatCard(card, 2, -2, kIdle);
    world.Advance(1);
    world.Card(0).ClearEdges(0);
    state.ResumeTiming();

    const auto realStart = std::chrono::steady_clock::now();
    const int64_t start = world.NowUs();
    world.DriveY(0).SetPosition(kLines + 20, testworld::AxisSpeed(kSpeedUmPerS), 0);
    size_t uploaded = 0;
    uint32_t debug = 0;
    for (;;) {
      while (uploaded < list.size()) {
        const int32_t n = card.Upload(list.data() + uploaded, static_cast<int32_t>(list.size() - uploaded), false);
        if (n <= 0) break;
        uploaded += static_cast<size_t>(n);
      }
      world.Advance(kStepUs);
      card.ReadDebugPointer(debug);
      if (uploaded == list.size() && debug == lastSlot) break;
      if (world.NowUs() - start > 10'000'000) {
        state.SkipWithError("the strip did not end");
        break;
      }
    }
    virtualUs += static_cast<double>(world.NowUs() - start);
    realUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - realStart).count();
  }
  state.counters["speed_up_reached"] = virtualUs / realUs;  // machine time over real time
  state.counters["instructions_per_s"] =
      benchmark::Counter(static_cast<double>(list.size()) * static_cast<double>(state.iterations()) / (realUs / 1e6));
  state.counters["lines_per_virtual_s"] = static_cast<double>(kLines) * static_cast<double>(state.iterations()) / (virtualUs / 1e6);
}
BENCHMARK(BM_WorldRunsAStripOnAYRamp)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
