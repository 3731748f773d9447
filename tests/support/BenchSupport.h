// BenchSupport: what several benchmarks of orvix_bench share (header-only, tests only).
//
// The benchmarks run in any order, each any number of times, interleaved at random with
// the others (--benchmark_enable_random_interleaving). So a benchmark keeps nothing of
// the process's between its runs: each run makes its own TestEnvironment (registry store,
// clock, working directory) and undoes it at its end. Only input files that are slow to
// make are shared: BenchFiles makes each once, on first use, in a temporary folder of its
// own that goes with the program's end.
#pragma once
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchsupport {

class BenchFiles {
 public:
  // The one instance of the program; its folder is removed at the program's end.
  static BenchFiles& Instance() {
    static BenchFiles files;
    return files;
  }

  // The path of the file name in the shared folder, written by make(path) the first time
  // it is asked for. make returns false when it could not write the file: then the
  // result is empty, and a later call tries again.
  std::string File(const std::string& name, const std::function<bool(const std::string&)>& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = made_.find(name);
    if (found != made_.end()) return found->second;
    const std::string path = dir_ + "/" + name;
    if (!make(path)) return {};
    return made_[name] = path;
  }

  const std::string& Dir() const { return dir_; }

  BenchFiles(const BenchFiles&) = delete;
  BenchFiles& operator=(const BenchFiles&) = delete;

 private:
  BenchFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~BenchFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::mutex mutex_;
  std::string dir_;
  std::map<std::string, std::string> made_;
};

// The median of values (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

}  // namespace benchsupport
