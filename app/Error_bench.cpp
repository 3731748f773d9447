// What one report costs: every report opens the daily log, runs its clean-up, writes
// the line and closes the file again, so the line is on disk when the constructor returns.
#include <benchmark/benchmark.h>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "tests/support/TestEnvironment.h"

namespace {

void BM_ErrorReportToFileAndList(benchmark::State& state) {
  TestEnvironment env;
  for (auto _ : state) {
    Error(702, "benchmark line", Error::FATAL);
    if (ErrorList::Instance().Count() > ErrorList::kCapacity) ErrorList::Instance().Clear();
  }
}
BENCHMARK(BM_ErrorReportToFileAndList);

void BM_ErrorReportListOnly(benchmark::State& state) {
  TestEnvironment env;
  for (auto _ : state) {
    Error(2030, false, "benchmark entry");
    if (ErrorList::Instance().Count() > ErrorList::kCapacity) ErrorList::Instance().Clear();
  }
}
BENCHMARK(BM_ErrorReportListOnly);

void BM_ErrorOutsideTheLogMask(benchmark::State& state) {
  TestEnvironment env;
  for (auto _ : state) Error(702, "dropped", Error::POS);  // not in the start mask 0xF
}
BENCHMARK(BM_ErrorOutsideTheLogMask);

}  // namespace
