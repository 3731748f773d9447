// What queueing a GUI job costs (counter "per_job": time per job). BM_GuiJobQueueCommand
// sends a 1550 with state.range(0) jobs in the GUI's full job text through the real
// listener and waits for its acknowledgement, which comes once every job is queued (the
// command runs on a command thread of its own). BM_GuiJobParseAndAdd is the part below the
// link: the job text parsed and the job queued. "median_us" and "max_us": of the single
// commands. The queue is emptied, outside the timing,
// before it reaches "MaxQueuedJobs".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/guilink/MessageProcessor.h"
#include "tests/support/BenchSupport.h"
#include "tests/support/LinkHarness.h"
#include "tests/support/SimJobRun.h"

namespace {

std::string JobTextOf(int32_t id) {
  simjob::JobText job;
  job.file = "C:\\jobs\\bench" + std::to_string(id) + ".tif";
  job.id = id;
  job.doneFolder = "C:\\done";
  job.failedFolder = "C:\\failed";
  return simjob::Text(job);
}

// The fake machine takes the queue as an exposure start does, and lets the jobs go.
void DrainQueue(LinkHarness& harness) {
  const auto machine = harness.Machine();
  machine->StartExposure();
  machine->jobList.RemoveAll();
  machine->exposureRunning = false;
  harness.MachineLogs().back()->Clear();  // the fake records every call
}

constexpr int kDrainEvery = 400;  // jobs; below the default MaxQueuedJobs

void BM_GuiJobQueueCommand(benchmark::State& state) {
  LinkHarness harness;
  if (!harness.K().Init()) {
    state.SkipWithError("Init failed");
    return;
  }
  auto client = harness.Connect();
  guiclient::Message command;
  command.code = 1550;
  for (int64_t i = 0; i < state.range(0); ++i) command.elements.push_back(JobTextOf(static_cast<int32_t>(i + 1)));
  int32_t id = 100;
  int64_t queued = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    command.msgID = ++id;
    const auto start = std::chrono::steady_clock::now();
    auto reply = client->Request(command);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!reply || reply->code != 1550) {
      state.SkipWithError("job command failed");
      break;
    }
    queued += state.range(0);
    if (queued >= kDrainEvery) {
      state.PauseTiming();
      DrainQueue(harness);
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.counters["per_job"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (!micros.empty()) {
    state.counters["median_us"] = benchsupport::Median(micros);
    state.counters["max_us"] = *std::max_element(micros.begin(), micros.end());
  }
}
BENCHMARK(BM_GuiJobQueueCommand)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GuiJobParseAndAdd(benchmark::State& state) {
  LinkHarness harness;
  if (!harness.K().Init()) {
    state.SkipWithError("Init failed");
    return;
  }
  const std::string text = JobTextOf(1);
  int64_t queued = 0;
  for (auto _ : state) {
    if (!harness.K().AddJob(MessageProcessor::ParseJob(text, std::string(), 0))) {
      state.SkipWithError("job refused");
      break;
    }
    if (++queued >= kDrainEvery) {
      state.PauseTiming();
      DrainQueue(harness);
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.counters["per_job"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GuiJobParseAndAdd)->Unit(benchmark::kMicrosecond);

}  // namespace
