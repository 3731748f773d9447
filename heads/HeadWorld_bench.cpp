// One real head exposing G4 TIFF jobs in the simulated world whose runner keeps a
// multiple of real time: a small job checked against the plate rebuilt from the board,
// and a long one checked by the board's and the card's own counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/HeadWorldBench.h"
#include "tests/support/StripPlateOracle.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"
#include "tests/support/XYDriveTestSetup.h"

namespace {

using headworld::HeadWorld;
using headworld::WorldOptions;

// A run at factor: true when it ended without error and the plate rebuilt from the
// board's windows equals the file (a missed or starved trigger shows there).
// A small job (1200 lines by 3000 pixels at 2540 dpi, three strips, 32 mirror lines,
// 10 ms light: some 32 mm/s) at 1, 2, 4 ... 256 times real time: the highest multiple up
// to which every run ended without an error and the plate rebuilt from the board equals
// the file, with the seconds each run took and the multiple each run reached (machine
// time over real time: a runner that falls behind keeps less than it was set to).
// reached: the multiple of real time the run kept, machine time over real time.
bool RunAt(double factor, const std::string& path, const TiffImage& image, double& seconds, double& reached) {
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
  const int64_t machineStartUs = world.World().NowUs();
  {
    PlateHooks hooks(plate, world.World(), 0, world.Board(), 0);
    out = world.Expose(*job, 600000);
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > 0) reached = static_cast<double>(world.World().NowUs() - machineStartUs) / 1e6 / seconds;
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
      double reached = 0;
      const bool clean = RunAt(factor, path, image, seconds, reached);
      state.counters["seconds_x" + std::to_string(static_cast<int>(factor))] = seconds;
      state.counters["speed_up_reached_x" + std::to_string(static_cast<int>(factor))] = reached;
      if (!clean) break;
      highest = factor;
    }
    state.counters["highest_real_time_multiple"] = highest;
  }
}
BENCHMARK(BM_HeadWorldTiffJobHighestRealTimeMultiple)->Iterations(1)->Unit(benchmark::kSecond);

// A long job: 60,000 lines (600 mm at 2540 dpi) by 3000 pixels (three strips), 498
// mirror lines at 50 ms light (some 100 mm/s, about 20 s of machine time), the board's
// shown record without hashes. A strip takes two card instructions a line, so the TR8
// list of 131,072 slots holds strips up to some 650 mm; a metre-long strip is refused.
// Reports the highest multiple of real time (10, 20, 40 ... 640) at which the job ends
// without an error and every strip got its triggers (no 3809), with the producer's MB/s
// (the file's bytes over the real time the producer took to read and prepare its strips),
// the seconds each run took and how often the card waited for an upload.
TiffImage LongImage() {
  TiffImage image{60000, 3000, std::vector<uint8_t>(static_cast<size_t>(60000 / 8) * 3000, 0)};
  for (uint32_t r = 0; r < image.height; ++r) {
    uint8_t* row = image.Row(r);
    for (uint32_t byte = 0; byte < image.RowBytes(); ++byte)
      if ((byte / 8 + r / 48) % 4 == 0) row[byte] = 0xFF;
    row[(r * 997) % image.RowBytes()] |= 0x10;
  }
  return image;
}

struct LongRun {
  bool clean = false;
  std::string why;  // the first FATAL report of a run that was not clean
  double seconds = 0;
  double reached = 0;  // machine time over real time
  double producerMs = 0;
  uint64_t cardWaits = 0;  // times the card found no written slot
};

LongRun RunLongAt(double factor, const std::string& path) {
  WorldOptions options;
  options.factor = factor;
  options.hashShown = false;
  options.moreSettings = [](int h) {
    AxisSettings y;
    y.max = "700000";
    WriteAxisSettings("Heads\\" + HeadUnitKeyName(h), "MotorY", y);
  };
  ErrorList::Instance().Clear();
  LongRun run;
  HeadWorld world(options);
  std::optional<EXPOSUREJOBSTRUCT> job =
      world.Allocate({world.TiffJob(1, path, 20000, 20000, 40000, 620000, 50.0f, 498, 135)});
  if (!job) return run;
  const auto start = std::chrono::steady_clock::now();
  const int64_t machineStartUs = world.World().NowUs();
  const headworld::Outcome out = world.Expose(*job, 1200000);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (run.seconds > 0) run.reached = static_cast<double>(world.World().NowUs() - machineStartUs) / 1e6 / run.seconds;
  for (const Error& e : TestEnvironment::ListEntries(2029)) {
    int borders = 0, prepare = 0;
    if (std::sscanf(e.GetInfo().c_str(), "Producer: CompleteTime for GetDataStripBorders: %d ms \t PrepareTifStrips: %d ms",
                    &borders, &prepare) == 2)
      run.producerMs += borders + prepare;
  }
  // The card waits for the next strip's list between strips; starving inside a strip
  // leaves triggers missed, which the strip's end reports (3809).
  run.cardWaits = world.World().Card(0).Engine(0).Starvations();
  run.clean = out.ready && out.headError == 0 && TestEnvironment::ListEntries(3809).empty();
  if (!run.clean) {
    for (const Error& e : ErrorList::Instance().Snapshot())
      if (e.GetLevel() == Error::FATAL) {
        run.why = std::to_string(e.GetCode()) + " " + e.GetInfo();
        break;
      }
    if (run.why.empty())
      run.why = "ready " + std::to_string(out.ready) + ", head error " + std::to_string(out.headError) + ", " +
                std::to_string(TestEnvironment::ListEntries(3809).size()) + " strips with triggers missed";
  }
  return run;
}

void BM_HeadWorldLongJobHighestRealTimeMultiple(benchmark::State& state) {
  TestEnvironment env;
  const std::string path = env.Dir() + "/long.tif";
  TiffWriteShape shape;
  shape.compression = COMPRESSION_CCITTFAX4;
  const TiffImage image = LongImage();
  if (!WriteTiffImage(path, image, shape)) {
    state.SkipWithError("the TIFF could not be written");
    return;
  }
  const double megabytes = static_cast<double>(image.rows.size()) / 1.0e6;
  for (auto _ : state) {
    double highest = 0;
    for (double factor : {10.0, 20.0, 40.0, 80.0, 160.0, 320.0, 640.0}) {
      const LongRun run = RunLongAt(factor, path);
      const std::string x = "_x" + std::to_string(static_cast<int>(factor));
      state.counters["seconds" + x] = run.seconds;
      state.counters["speed_up_reached" + x] = run.reached;
      state.counters["card_waits_for_upload" + x] = static_cast<double>(run.cardWaits);
      // The producer's times are machine time: factor times real time.
      if (run.producerMs > 0) state.counters["producer_MB_per_s" + x] = megabytes / (run.producerMs / 1000.0 / factor);
      if (!run.clean) {
        state.SetLabel("x" + std::to_string(static_cast<int>(factor)) + ": " + run.why);
        break;
      }
      highest = factor;
    }
    state.counters["highest_real_time_multiple"] = highest;
  }
}
BENCHMARK(BM_HeadWorldLongJobHighestRealTimeMultiple)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
