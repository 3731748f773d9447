// What one report costs: the line is written to the open daily log (flushed, so it is on
// disk when the constructor returns) and the entry added to the list. The folder scan runs
// once a day, so a full logs/ folder must not slow a report down. Every report looks up
// its code's level override in the registry first, also one that both masks then drop;
// with several reporting threads (Threads(n)) none may wait for another on that look-up.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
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
BENCHMARK(BM_ErrorReportToFileAndList)->Arg(1)->Arg(10)->Arg(400);

void BM_ErrorReportListOnly(benchmark::State& state) {
  TestEnvironment env;
  for (auto _ : state) {
    Error(2030, false, "benchmark entry");
    if (ErrorList::Instance().Count() > ErrorList::kCapacity) ErrorList::Instance().Clear();
  }
}
BENCHMARK(BM_ErrorReportListOnly);

// The first thread makes the environment before the threads start their loops together
// and removes it after they all ended theirs. state.range(0) 1: code 702 has an override
// (SOCKET, outside the masks as well), 0: it has none.
void BM_ErrorOutsideBothMasks(benchmark::State& state) {
  static std::unique_ptr<TestEnvironment> env;
  if (state.thread_index() == 0) {
    env = std::make_unique<TestEnvironment>();
    if (state.range(0) != 0)
      RegistryAccess().WriteDword(std::string(kRegistryRootKey) + "Error\\702\\", "Level", Error::SOCKET);
  }
  for (auto _ : state) Error(702, "dropped", Error::POS);  // not in the start masks 0xF
  if (state.thread_index() == 0) env.reset();
}
BENCHMARK(BM_ErrorOutsideBothMasks)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
