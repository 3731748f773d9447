// Registry store throughput: reads of an existing value and writes of a DWORD, each its
// own transaction as in normal use; and reads from 1, 4 and 8 threads at once, with and
// without one thread writing all the while (items/s: reads of all threads together).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"

namespace {

using namespace platform;

constexpr const char* kKey = "Software\\Corvane\\Halvane\\Heads\\FirstHead\\DebugOptions\\";

// A store in a temporary folder that is removed afterwards.
struct TempStore {
  std::string dir;
  std::shared_ptr<RegistryStore> store;
  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvix-registry-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data())) dir = tmpl;
    store = RegistryStore::Open(dir + "/registry.db");
    // Some neighbours so the indexes are not trivially small.
    for (int k = 0; k < 50 && store; ++k)
      for (int v = 0; v < 20; ++v)
        store->SetValue(Hive::LocalMachine, "Software\\Corvane\\Halvane\\Fill\\K" + std::to_string(k),
                        "Value" + std::to_string(v), REG_DWORD, DwordBytes(v));
  }
  ~TempStore() {
    store.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void BM_RegistryReadValue(benchmark::State& state) {
  TempStore t;
  if (!t.store || !t.store->SetValue(Hive::LocalMachine, kKey, "AdditionalExposureTimeout[ms]", REG_DWORD,
                                     DwordBytes(5000))) {
    state.SkipWithError("cannot set up the store");
    return;
  }
  for (auto _ : state) {
    auto v = t.store->GetValue(Hive::LocalMachine, kKey, "AdditionalExposureTimeout[ms]");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryReadValue);

void BM_RegistryWriteDword(benchmark::State& state) {
  TempStore t;
  if (!t.store) {
    state.SkipWithError("cannot open the store");
    return;
  }
  uint32_t n = 0;
  for (auto _ : state) {
    if (!t.store->SetValue(Hive::LocalMachine, kKey, "Counter", REG_DWORD, DwordBytes(++n))) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryWriteDword);

void BM_RegistryReaderThreads(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const bool writer = state.range(1) != 0;
  // Enough reads that a thread's start and its connection's opening do not weigh in.
  constexpr int kReadsEach = 100000;
  TempStore t;
  if (!t.store || !t.store->SetValue(Hive::LocalMachine, kKey, "AdditionalExposureTimeout[ms]", REG_DWORD,
                                     DwordBytes(5000))) {
    state.SkipWithError("cannot set up the store");
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread writing;
    if (writer) {
      writing = std::thread([&] {
        uint32_t n = 0;
        while (!done.load()) t.store->SetValue(Hive::LocalMachine, kKey, "Counter", REG_DWORD, DwordBytes(++n));
      });
    }
    std::vector<std::thread> reading;
    for (int r = 0; r < readers; ++r) {
      reading.emplace_back([&] {
        for (int i = 0; i < kReadsEach; ++i) {
          auto v = t.store->GetValue(Hive::LocalMachine, kKey, "AdditionalExposureTimeout[ms]");
          benchmark::DoNotOptimize(v);
        }
      });
    }
    for (std::thread& th : reading) th.join();
    done = true;
    if (writing.joinable()) writing.join();
  }
  state.SetItemsProcessed(state.iterations() * readers * kReadsEach);
}
BENCHMARK(BM_RegistryReaderThreads)
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->ArgNames({"readers", "writer"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
