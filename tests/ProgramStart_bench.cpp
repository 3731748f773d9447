// The program's headless start to its first answered GUI probe, beside the least a
// program can do for the same answer. Each iteration starts both as real processes, the
// way the end-to-end tests start the program (through env, with a temporary registry,
// run and working directory), alternating which goes first: orvix headless, and
// orvix-probe-server, which only listens and answers. Each is timed from its start until
// its "listening on ports" line was read, a client connected to the first port and the
// probe ("TEST-EOT*") was answered; its end (SIGTERM) is not timed. The iteration time is
// the program's. Counters: the medians of both (ms) and the program's median over the
// server's. ORVIX_BENCH_OTHER_ORVIX may name another build of the program (e.g. the
// main branch's): it is timed beside this one, in the same run, as a second benchmark.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/COrvantaApp.h"
#include "app/RegistryAccess.h"
#include "tests/support/BenchSupport.h"
#include "tests/support/GuiClient.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/TestEnvironment.h"

namespace {

using programtest::ProgramProcess;

// Milliseconds from the start of program until its first port answered the probe; a
// negative value when it did not.
double StartToFirstProbeMs(const std::vector<std::string>& environment, const std::string& program,
                           const std::string& workDir) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<ProgramProcess> process = ProgramProcess::Start(environment, program, {}, workDir);
  if (!process) return -1;
  const uint16_t port = process->Ports()[0];
  std::unique_ptr<guiclient::Client> client = port != 0 ? guiclient::Client::Connect(port) : nullptr;
  const bool answered = client != nullptr && client->Probe();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  client.reset();
  process->End();
  return answered ? ms : -1;
}

void HeadlessStartToFirstProbe(benchmark::State& state, const std::string& orvix) {
  TestEnvironment env;
  const std::string workDir = env.Dir() + "/work";
  const std::string runDir = env.Dir() + "/run";
  std::filesystem::create_directories(workDir);
  RegistryAccess registry;
  registry.WriteDword(kRegistryRootKey, "GUIPort1", 0);
  registry.WriteDword(kRegistryRootKey, "GUIPort2", 0);
  registry.WriteDword(kRegistryRootKey, COrvantaApp::kRealtimeValue, 0);
  const std::vector<std::string> orvixEnvironment = {"ORVIX_HEADLESS=1", "ORVIX_REGISTRY=" + env.RegistryPath(),
                                                     "ORVIX_RUN_DIR=" + runDir};
  const std::string server = ORVIX_BINARY_DIR "/tests/support/probeserver/orvix-probe-server";
  std::vector<double> orvixMs;
  std::vector<double> serverMs;
  bool orvixFirst = true;
  for (auto _ : state) {
    double program = 0;
    double least = 0;
    if (orvixFirst) {
      program = StartToFirstProbeMs(orvixEnvironment, orvix, workDir);
      least = StartToFirstProbeMs({}, server, workDir);
    } else {
      least = StartToFirstProbeMs({}, server, workDir);
      program = StartToFirstProbeMs(orvixEnvironment, orvix, workDir);
    }
    orvixFirst = !orvixFirst;
    if (program < 0 || least < 0) {
      state.SkipWithError(program < 0 ? "orvix did not answer the probe" : "the probe server did not answer");
      break;
    }
    state.SetIterationTime(program / 1000.0);
    orvixMs.push_back(program);
    serverMs.push_back(least);
  }
  const double orvixMedian = benchsupport::Median(orvixMs);
  const double serverMedian = benchsupport::Median(serverMs);
  state.counters["orvix_median_ms"] = orvixMedian;
  state.counters["server_median_ms"] = serverMedian;
  if (serverMedian > 0) state.counters["orvix_over_server"] = orvixMedian / serverMedian;
}
const bool kRegistered = [] {
  std::vector<std::string> programs = {ORVIX_BINARY_DIR "/program/orvix"};
  if (const char* other = std::getenv("ORVIX_BENCH_OTHER_ORVIX"); other != nullptr && other[0] != '\0')
    programs.push_back(other);
  for (size_t i = 0; i < programs.size(); ++i) {
    benchmark::RegisterBenchmark(i == 0 ? "BM_HeadlessStartToFirstProbe" : "BM_HeadlessStartToFirstProbe/other",
                                 HeadlessStartToFirstProbe, programs[i])
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  return true;
}();

}  // namespace
