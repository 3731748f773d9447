// What one status pass of the hot-folder manager costs: every GUI status poll runs one
// under the manager lock. Beside 10 files still held by their writer (a lock on each: a
// status read and an access test each), the complete files of the folder (the argument)
// should cost nothing once counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/RegistryAccess.h"
#include "platform/Registry.h"
#include "tests/support/TestEnvironment.h"
#include "workflow/WorkflowManager.h"

namespace {

void BM_WorkflowStatusPass(benchmark::State& state) {
  TestEnvironment env;
  const std::string key = std::string(kRegistryRootKey) + "Workflow\\";
  RegistryAccess reg;
  reg.WriteDword(key, "FileListUpdateIntervall[s]", 5);
  reg.WriteDword(key, "WorkflowDelay[sec]", 0);
  reg.WriteDword(key, "TestExclusiveFileAccess[bool]", 1);
  const std::string hot = env.Dir() + "/hot";
  std::filesystem::create_directories(hot);
  const std::string roots = hot + '\0' + '\0';
  env.Store().SetValue(platform::Hive::LocalMachine, key, "HotFolderRoots", platform::REG_MULTI_SZ, roots);
  for (int64_t i = 0; i < state.range(0); ++i) std::ofstream(hot + "/done" + std::to_string(i) + ".tif") << "x";
  std::vector<int> writers;
  for (int i = 0; i < 10; ++i) {
    const std::string path = hot + "/growing" + std::to_string(i) + ".tif";
    std::ofstream(path) << "x";
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::flock(fd, LOCK_SH);  // the writer still has it: the access test fails
    writers.push_back(fd);
  }
  platform::SteppingDrivePacer pacer(env.Clock());
  WorkflowManager::Options options;
  options.context.pacer = &pacer;
  WorkflowManager manager(std::move(options));
  manager.AddFolder(hot, "tif", "", 2);
  MACHINESTATUSSTRUCT status;
  manager.GetStatus(status);
  manager.GetStatus(status);
  for (auto _ : state) {
    manager.GetStatus(status);
    benchmark::DoNotOptimize(status);
  }
  state.counters["ready"] = status.workflowFileCount;
  state.counters["complete_files"] = static_cast<double>(state.range(0));
  for (int fd : writers) ::close(fd);
}
BENCHMARK(BM_WorkflowStatusPass)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
