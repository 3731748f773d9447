// A TIFF job sent over the GUI link to orvix-sim and exposed on its first head or split
// between both heads (head 9999), at several speed-ups of the simulated machine (the
// arguments: ORVIX_SIM_FACTOR, the head, the job's size). Size 0: 600 x 1000 pixels on
// one head, 8000 x 900 split; size 1, the goal: 180 mm (18000 lines) x 3000 pixels on one
// head, 180 mm x 6000 pixels split. Each run starts the machine afresh (run-sim.sh),
// initialises it, exposes the job and compares the plate orvix-sim wrote with the job.
// Counters: bit_for_bit (1 when the plate is the job, bit for bit, and the job ended
// well), exposure_s (real seconds from 1500 to the exposure-finished event), machine_s
// (machine seconds between the first and the last log line of the exposure, by the
// machine's own clock, to the second), speed_up (machine_s / exposure_s: the speed-up
// reached), lines_per_s (mirror lines each head exposed, its stripes of 1024 pixels x
// the job's lines, per machine second: what its producer kept up with, at least),
// entries_4108 and entries_440 (error-list entries of the starving head and of the
// trigger bound). The highest factor with bit_for_bit 1 and neither entry is how fast
// the simulated default machine can run. The 1-Wire sensor network stays off (its serial
// detection is not part of the exposure).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "tests/support/SimJobRun.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;

// Kept over the runs: the goal-sized images take seconds to make.
const TiffImage& JobImage(int32_t head, bool goal) {
  static std::map<std::pair<int32_t, bool>, TiffImage> made;
  auto it = made.find({head, goal});
  if (it == made.end()) {
    const TiffImage image = !goal   ? (head == 0 ? MakeTestImage(600, 1000, 57) : MakeTestImage(8000, 900, 58))
                            : head == 0 ? MakeTestImage(18000, 3000, 63)
                                        : MakeTestImage(18000, 6000, 64);
    it = made.emplace(std::make_pair(head, goal), image).first;
  }
  return it->second;
}

// The machine seconds between the first and the last log line stamp
// ("dd.mm.yyyy hh:mm:ss", the machine's clock) in text; nullopt without two stamps.
std::optional<int64_t> StampedSeconds(const std::string& text) {
  static const std::regex stamp(R"((\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d))");
  std::optional<int64_t> first, last;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), stamp); it != std::sregex_iterator(); ++it) {
    std::tm t{};
    t.tm_mday = std::stoi((*it)[1]);
    t.tm_mon = std::stoi((*it)[2]) - 1;
    t.tm_year = std::stoi((*it)[3]) - 1900;
    t.tm_hour = std::stoi((*it)[4]);
    t.tm_min = std::stoi((*it)[5]);
    t.tm_sec = std::stoi((*it)[6]);
    const int64_t seconds = static_cast<int64_t>(timegm(&t));
    if (!first) first = seconds;
    last = seconds;
  }
  if (!first || *last == *first) return std::nullopt;
  return *last - *first;
}

struct Figures {
  double exposureSeconds = 0.0;
  std::optional<int64_t> machineSeconds;
  size_t entries4108 = 0;
  size_t entries440 = 0;
};

// One whole run at factor; empty when the plate is the job, bit for bit.
std::string RunOnce(int factor, int32_t head, const TiffImage& image, Figures* figures) {
  TestEnvironment env;
  const std::string simDir = env.Dir() + "/sim";
  const std::string jobs = simDir + "/work/jobs";
  fs::create_directories(jobs + "/done");
  fs::create_directories(jobs + "/failed");
  std::string error = simjob::ImportDefaultRegistry(simDir, 7, 175, 0x40F, false);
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

  simjob::JobText job;
  job.head = head;
  job.file = jobs + "/bench.tif";
  job.id = 5790;
  job.doneFolder = jobs + "/done";
  job.failedFolder = jobs + "/failed";
  if (!WriteTiffImage(job.file, image, {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}))
    return "job file not written";
  const size_t before = run->Output().size();
  const auto start = std::chrono::steady_clock::now();
  error = gui.Expose({simjob::Text(job)}, 600000);
  figures->exposureSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures->machineSeconds = StampedSeconds(run->Output().substr(before));
  figures->entries4108 = gui.EntriesOfCode(4108).size();
  figures->entries440 = gui.EntriesOfCode(440).size();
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
  const TiffImage& image = JobImage(head, state.range(2) != 0);
  bool exact = false;
  Figures figures;
  for (auto _ : state) {
    const std::string error = RunOnce(factor, head, image, &figures);
    exact = error.empty();
    if (!exact) {
      std::string label = error.substr(0, 240);
      for (char& c : label)
        if (c == '\n' || c == '\t') c = ' ';
      state.SetLabel(label);
    }
  }
  // Rows are the job's pixels across the heads: a head's stripes of 1024 pixels each
  // expose all of its lines (the columns).
  const uint32_t rowsPerHead = head == 0 ? image.height : (image.height + 1) / 2;
  const double lines = static_cast<double>((rowsPerHead + 1023) / 1024) * image.width;
  state.counters["bit_for_bit"] = exact ? 1 : 0;
  state.counters["exposure_s"] = figures.exposureSeconds;
  state.counters["machine_s"] = figures.machineSeconds ? static_cast<double>(*figures.machineSeconds) : 0.0;
  state.counters["speed_up"] =
      figures.machineSeconds && figures.exposureSeconds > 0 ? *figures.machineSeconds / figures.exposureSeconds : 0.0;
  state.counters["lines_per_s"] = figures.machineSeconds ? lines / static_cast<double>(*figures.machineSeconds) : 0.0;
  state.counters["entries_4108"] = static_cast<double>(figures.entries4108);
  state.counters["entries_440"] = static_cast<double>(figures.entries440);
}

BENCHMARK(BM_GuiJobOnOrvixSim)
    ->ArgsProduct({{4, 8, 16, 32, 50, 64, 96, 128, 160, 192, 224, 256}, {0, 9999}, {0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_GuiJobOnOrvixSim)
    ->ArgsProduct({{16, 32, 50, 64, 96, 128}, {0, 9999}, {1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
