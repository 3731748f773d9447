// The deployer's cost per strip with dynamic laser power: fitting the laser-ramp profile
// to a 1 m scroll and building its flag points with 255 power steps.
#include <benchmark/benchmark.h>

#include "heads/MotionProfile.h"

namespace {

void BM_PlanMoveAndBuildFlagPoints(benchmark::State& state) {
  MotionProfile profile(1600, 1600, 1.0);
  profile.SetPowerSteps(255);
  bool forward = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile.PlanMove(0, 1000000, forward));
    benchmark::DoNotOptimize(profile.BuildFlagPoints().size());
    forward = !forward;
  }
}
BENCHMARK(BM_PlanMoveAndBuildFlagPoints)->Unit(benchmark::kMicrosecond);

// A strip shorter than the ramps: the fitting iterates over the jerk-up phase.
void BM_PlanShortMoveAndBuildFlagPoints(benchmark::State& state) {
  MotionProfile profile(1600, 1600, 1.0);
  profile.SetPowerSteps(255);
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile.PlanMove(0, 10000, true));
    benchmark::DoNotOptimize(profile.BuildFlagPoints().size());
  }
}
BENCHMARK(BM_PlanShortMoveAndBuildFlagPoints)->Unit(benchmark::kMicrosecond);

}  // namespace
