// What one report costs: the line is written to the open daily log (flushed, so it is on
// disk when the constructor returns) and the entry added to the list. The folder scan runs
// once a day, so a full logs/ folder must not slow a report down.
#include <benchmark/benchmark.h>

#include <string>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "tests/support/TestEnvironment.h"

namespace {

// state.range(0): files in logs/ besides today's (daily names of other days and others).
void BM_ErrorReportToFileAndList(benchmark::State& state) {
  TestEnvironment env;
  for (int64_t i = 1; i < state.range(0); ++i)
    TestEnvironment::WriteFile("logs/" + std::string(i % 2 ? "trace" : "status") + std::to_string(i) + ".log", "x\n");
  for (auto _ : state) {
    Error(702, "benchmark line", Error::FATAL);
    if (ErrorList::Instance().Count() > ErrorList::kCapacity) ErrorList::Instance().Clear();
  }
}
BENCHMARK(BM_ErrorReportToFileAndList)->Arg(1)->Arg(400);

void BM_ErrorReportListOnly(benchmark::State& state) {
  TestEnvironment env;
  for (auto _ : state) {
    Error(2030, false, "benchmark entry");
    if (ErrorList::Instance().Count() > ErrorList::kCapacity) ErrorList::Instance().Clear();
  }
}
BENCHMARK(BM_ErrorReportListOnly);

void BM_ErrorOutsideBothMasks(benchmark::State& state) {
  TestEnvironment env;
  for (auto _ : state) Error(702, "dropped", Error::POS);  // not in the start masks 0xF
}
BENCHMARK(BM_ErrorOutsideBothMasks);

}  // namespace
