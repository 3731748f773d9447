// The trigger list of one strip of 100,000 scroll lines (fileKind 3, two position waits a
// line) built by the trigger API for the simulated FPGA card, whose list holds it whole.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/DrivePacer.h"
#include "sim/trigger/FpgaCardSim.h"
#include "tests/support/FakeExposureStripFifo.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TriggerAPITestSupport.h"
#include "trigger_focus/TriggerAPI.h"

namespace {

void BM_StripListOf100000Lines(benchmark::State& state) {
  constexpr int32_t kLines = 100'000;
  TestEnvironment env;
  trigtest::WriteCardSettings(trigtest::Card::Fpga, true);
  sim::trigger::FpgaCardSim fpga(sim::trigger::FpgaCardSim::Config{34'000'000.0, 0, 0x010000, &env.Clock()});
  platform::SteppingDrivePacer pacer(env.Clock(), 0);
  FakeExposureStripFifo fifo;
  auto api = std::make_unique<TriggerAPI>(0, &fifo, std::make_shared<HwEventSet>("FirstHead\\triggerAPI\\"), nullptr,
                                          nullptr, &pacer);
  DataStrip ds;
  ds.image = MakePlainStripImage(16);
  ds.imageBytes = 16;
  ds.validLines = kLines - 512;
  ds.imageStartY = 10'000;
  ds.imageEndY = 10'000 + ds.validLines * 10.0;
  ds.stepStartY = 0;
  ds.stepEndY = 2'000'000;
  ds.exposureSpeed = 50'000;
  ExposureStrip strip;
  strip.direction = 1;
  strip.linePitch = 10;
  strip.usedDMDLines = 512;
  strip.dutyCycle = 0.8;
  strip.positionType = ExposureStrip::MIDDLE;
  strip.AddDataStrip(ds);
  const EXPOSUREJOBSTRUCT job = trigtest::JobOf(EXPOSUREJOBSTRUCT::kFileKindSdf);
  for (auto _ : state) {
    int32_t appended = 0;
    if (!api->BuildStripList(strip, job, appended) || appended < 2 * kLines) state.SkipWithError("the list was refused");
    benchmark::DoNotOptimize(appended);
    api->Commands().DiscardList();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetLabel("lines");
  api.reset();
}
BENCHMARK(BM_StripListOf100000Lines)->Unit(benchmark::kMillisecond);

}  // namespace
