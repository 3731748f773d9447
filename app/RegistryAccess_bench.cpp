// What a settings read costs when its key may have to be made (create = true), as the GUI
// job path reads its values: a value found is read from the thread's copy, only a miss
// pays the key's write.
#include <benchmark/benchmark.h>

#include <string>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"

namespace {

void BM_RegistryReadDwordCreate(benchmark::State& state) {
  TestEnvironment env;
  const std::string key = std::string(kRegistryRootKey) + "BenchSettings\\";
  RegistryAccess reg;
  reg.WriteDword(key, "Value", 7);
  uint32_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reg.ReadDword(key, "Value", value, true));
  }
  state.counters["value"] = value;
}
BENCHMARK(BM_RegistryReadDwordCreate)->Unit(benchmark::kMicrosecond);

}  // namespace
