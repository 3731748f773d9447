// What access by handle costs: the record lookup under the engine's reader lock plus the
// bus module (here the in-memory bus, whose input read is one refresh of the image).
#include <benchmark/benchmark.h>

#include "tests/support/TestEnvironment.h"
#include "fieldio/IOEngine.h"
#include "tests/support/IOTestPoints.h"
#include "fieldio/MemoryFieldBus.h"

namespace {

int InstallInput(IOEngine& engine) {
  PointShape p;
  p.name = "BenchIn";
  p.node = 1;
  p.bit = 1;
  p.defaultVal = 1;
  WritePoint(p);
  return engine.InstallIOModule(p.name, p.path);
}

void BM_GetDigitalSimulated(benchmark::State& state) {
  TestEnvironment env;
  IOEngine engine;
  const int handle = InstallInput(engine);
  for (auto _ : state) benchmark::DoNotOptimize(engine.GetDigital(handle));
}
BENCHMARK(BM_GetDigitalSimulated);

// Shared by the benchmark's threads: the first makes it before the timed loop starts
// (all threads enter the loop together) and removes it after they all left it.
struct BusBench {
  TestEnvironment env;
  std::unique_ptr<IOEngine> engine;
  int handle = -1;
};
std::unique_ptr<BusBench> g_bench;

void BM_GetDigitalOnMemoryBus(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_bench = std::make_unique<BusBench>();
    ConfigureInterbus();
    g_bench->engine = std::make_unique<IOEngine>(
        FieldBuses{std::make_shared<MemoryFieldBus>("Interbus"), nullptr});
    g_bench->handle = InstallInput(*g_bench->engine);
  }
  for (auto _ : state) benchmark::DoNotOptimize(g_bench->engine->GetDigital(g_bench->handle));
  if (state.thread_index() == 0) g_bench.reset();
}
BENCHMARK(BM_GetDigitalOnMemoryBus)->Threads(1)->Threads(4);

}  // namespace
