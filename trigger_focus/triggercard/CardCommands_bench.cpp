// The instruction upload into the simulated FPGA card through the device class and the
// kernel-device table: one iteration uploads 200,000 slots, call after call (768 a call).
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "sim/trigger/FpgaCardSim.h"
#include "trigger_focus/triggercard/FpgaCardCommands.h"

namespace {

using namespace triggercard;

void BM_UploadToTheFpgaCard(benchmark::State& state) {
  constexpr int32_t kSlots = 200'000;
  platform::ManualClock clock;
  platform::SteppingDrivePacer pacer(clock, 0);
  sim::trigger::FpgaCardSim::Config config;
  config.clock = &clock;
  sim::trigger::FpgaCardSim fpga(config);
  FpgaCardCommands card(false, false, false, 15, &pacer);
  if (card.Open(0) != 0) {
    state.SkipWithError("the simulated card did not open");
    return;
  }
  std::vector<Tr8Instruction> list(kSlots);
  for (int32_t i = 0; i < kSlots; ++i) card.PositionGE(list[static_cast<size_t>(i)], i & 1, i);
  for (auto _ : state) {
    card.SetWriteIndex(2);
    uint32_t old = 0;
    card.ExchangeDebugPointer(0xFFFFFFFFu, old);
    int32_t done = 0;
    while (done < kSlots) {
      const int32_t n = card.Upload(list.data() + done, kSlots - done, false);
      if (n <= 0) break;
      done += n;
    }
    if (done != kSlots) state.SkipWithError("the ring took fewer slots");
    fpga.ClearRequests();
  }
  // The last slot landed where it belongs.
  const std::vector<uint32_t> last = fpga.Memory((2 + kSlots - 1) * 8, 8);
  if (last.size() != 8 || last[2] != list.back().sollPos || last[5] != list.back().trigger)
    state.SkipWithError("the slots did not reach the card");
  state.SetItemsProcessed(state.iterations() * kSlots);
  state.SetLabel("slots");
}
BENCHMARK(BM_UploadToTheFpgaCard)->Unit(benchmark::kMillisecond);

}  // namespace
