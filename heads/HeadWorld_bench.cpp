// One real head exposing a G4 TIFF job (1200 lines by 3000 pixels at 2540 dpi, three
// strips, 32 mirror lines, 10 ms light: some 32 mm/s) in the simulated world whose runner
// keeps a multiple of real time. Runs the job at 1, 2, 4 ... 256 times real time and
// reports the highest multiple up to which every run ended without an error and the
// plate rebuilt from the board equals the file, with the seconds each run took.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "tests/support/HeadWorldBench.h"
#include "tests/support/StripPlateOracle.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

using headworld::HeadWorld;
using headworld::WorldOptions;

// A run at factor: true when it ended without error and the plate rebuilt from the
// board's windows equals the file (a missed or starved trigger shows there).
bool RunAt(double factor, const std::string& path, const TiffImage& image, double& seconds) {
  WorldOptions options;
  options.factor = factor;
  options.hashShown = false;
  HeadWorld world(options);
  std::optional<EXPOSUREJOBSTRUCT> job =
      world.Allocate({world.TiffJob(1, path, 20000, 20000, 40000, 40000, 10.0f, 32, 368)});
  if (!job) return false;
  const PlateGeometry g = headworld::PlateAround(*job);
  PlateFromBoards plate(g);
  headworld::Outcome out;
  const auto start = std::chrono::steady_clock::now();
  {
    PlateHooks hooks(plate, world.World(), 0, world.Board(), 0);
    out = world.Expose(*job, 600000);
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  TiffImage want{g.columns, g.rows, std::vector<uint8_t>(static_cast<size_t>((g.columns + 7) / 8) * g.rows, 0)};
  for (uint32_t r = 0; r < image.height; ++r)
    for (uint32_t l = 0; l < image.width; ++l)
      if (image.Pixel(r, l)) want.Set(r + 2000, l + 2000);
  return out.ready && out.headError == 0 && plate.Disagreements() == 0 && FirstDifference(plate.Plate(), want).empty();
}

void BM_HeadWorldTiffJobHighestRealTimeMultiple(benchmark::State& state) {
  TestEnvironment env;
  const std::string path = env.Dir() + "/bench.tif";
  TiffWriteShape shape;
  shape.compression = COMPRESSION_CCITTFAX4;
  const TiffImage image = MakeTestImage(1200, 3000, 11);
  if (!WriteTiffImage(path, image, shape)) {
    state.SkipWithError("the TIFF could not be written");
    return;
  }
  for (auto _ : state) {
    double highest = 0;
    for (double factor : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, 256.0}) {
      double seconds = 0;
      const bool clean = RunAt(factor, path, image, seconds);
      state.counters["seconds_x" + std::to_string(static_cast<int>(factor))] = seconds;
      if (!clean) break;
      highest = factor;
    }
    state.counters["highest_real_time_multiple"] = highest;
  }
}
BENCHMARK(BM_HeadWorldTiffJobHighestRealTimeMultiple)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
