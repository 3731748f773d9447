// A TIFF job sent over the GUI link to orvix-sim and exposed on its first head (600 x
// 1000 pixels) or split between both heads (head 9999, 8000 x 900 pixels), at several
// speed-ups of the simulated machine (the arguments: ORVIX_SIM_FACTOR, the head). Each run
// starts the machine afresh (run-sim.sh), initialises it, exposes the job and compares
// the plate orvix-sim wrote with the job. Counters: bit_for_bit (1 when the plate is the
// job, bit for bit, and the job ended well), exposure_s (real seconds from 1500 to the
// exposure-finished event), machine_s (the same in machine time). The highest factor
// with bit_for_bit 1 is how fast the simulated default machine can run. The 1-Wire
// sensor network stays off (its serial detection is not part of the exposure).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/SimJobRun.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;

// One whole run at factor; empty when the plate is the job, bit for bit.
std::string RunOnce(int factor, int32_t head, double* exposureSeconds) {
  TestEnvironment env;
  const std::string simDir = env.Dir() + "/sim";
  const std::string jobs = simDir + "/work/jobs";
  fs::create_directories(jobs + "/done");
  fs::create_directories(jobs + "/failed");
  std::string error = simjob::ImportDefaultRegistry(simDir, 7, 140, 0x40F, false);
  if (!error.empty()) return error;
  std::unique_ptr<programtest::ProgramProcess> run =
      simjob::StartRun(simDir, env.Dir(), std::to_string(factor), {"ORVIX_SIM_PLATES=" + simDir + "/plates"});
  if (!run) return "run-sim.sh does not start";
  const std::array<uint16_t, 2> ports = run->Ports();
  std::unique_ptr<guiclient::Client> client = ports[0] != 0 ? guiclient::Client::Connect(ports[0]) : nullptr;
  if (!client) return "no GUI port";
  simjob::GuiSession gui(std::move(client), [&run](int64_t ms) { run->Pump(ms); });
  error = gui.Init(60000);
  if (!error.empty()) return "Init: " + error;

  const TiffImage image = head == 0 ? MakeTestImage(600, 1000, 57) : MakeTestImage(8000, 900, 58);
  simjob::JobText job;
  job.head = head;
  job.file = jobs + "/bench.tif";
  job.id = 5790;
  job.doneFolder = jobs + "/done";
  job.failedFolder = jobs + "/failed";
  if (!WriteTiffImage(job.file, image, {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}))
    return "job file not written";
  const auto start = std::chrono::steady_clock::now();
  error = gui.Expose({simjob::Text(job)}, 300000);
  *exposureSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!error.empty()) return "exposure: " + error.substr(0, 100);
  if (!gui.EntriesWith("FATAL:").empty()) return "a FATAL entry: " + gui.EntriesWith("FATAL:")[0];
  if (!run->WaitFor("orvix-sim: plate 1 written to", 120000) || !run->WaitFor("\n", 1000)) return "no plate written";
  const std::optional<RECT> rect = simjob::TracedRect(run->Output(), "jobRect");
  const std::optional<RECT> pixels = simjob::TracedRect(run->Output(), "jobRectPixel");
  const std::vector<simjob::WrittenPlate> plates = simjob::WrittenPlates(run->Output());
  if (!rect || !pixels || plates.size() != 1) return "job rectangle or plate not reported";
  const std::optional<TiffImage> plate = simjob::ReadTiff(plates[0].path);
  if (!plate) return "plate not readable";
  error = simjob::PlateDifferences(*plate, plates[0].originX, plates[0].originY, image, *rect, *pixels);
  if (!fs::exists(jobs + "/done/bench.tif")) error += " (the job did not end well)";
  run->End(SIGTERM);
  return error;
}

void BM_GuiJobOnOrvixSim(benchmark::State& state) {
  const int factor = static_cast<int>(state.range(0));
  const int32_t head = static_cast<int32_t>(state.range(1));
  bool exact = false;
  double seconds = 0.0;
  for (auto _ : state) {
    const std::string error = RunOnce(factor, head, &seconds);
    exact = error.empty();
    if (!exact) {
      std::string label = error.substr(0, 240);
      for (char& c : label)
        if (c == '\n' || c == '\t') c = ' ';
      state.SetLabel(label);
    }
  }
  state.counters["bit_for_bit"] = exact ? 1 : 0;
  state.counters["exposure_s"] = seconds;
  state.counters["machine_s"] = seconds * factor;
}

BENCHMARK(BM_GuiJobOnOrvixSim)
    ->ArgsProduct({{4, 8, 16, 32, 64, 96, 128, 160, 192, 224, 256}, {0, 9999}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
