// ProgramProcess: one of our programs (orvix, orvix-sim, or a script that ends in one) as
// a real process for end-to-end tests: started through `env` with extra environment
// variables, its standard output and error read together, its GUI ports taken from its
// "listening on ports" line, ended by a signal with a bound (header-only, tests only).
#pragma once
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"

namespace programtest {

constexpr int64_t kStartBoundMs = 30000;  // generous: sanitizer builds start slowly
constexpr int64_t kEndBoundMs = 30000;

// One running program and everything it printed (standard output and error together).
class ProgramProcess {
 public:
  static std::unique_ptr<ProgramProcess> Start(const std::vector<std::string>& environment,
                                               const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               const std::string& workDir) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessOptions options;
    options.captureOutput = true;
    options.workingDirectory = workDir;
    std::unique_ptr<platform::Process> process = platform::Process::Start(argv, options);
    if (!process) return nullptr;
    return std::unique_ptr<ProgramProcess>(new ProgramProcess(std::move(process)));
  }

  ~ProgramProcess() {
    if (process_->Running()) {
      process_->Kill();
      process_->Wait(platform::kInfinite);
    }
  }

  // Reads output until it contains part; false when the bound passed or the output ended.
  bool WaitFor(const std::string& part, int64_t boundMs = kStartBoundMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (output_.find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!process_->ReadOutput(output_, 100)) return output_.find(part) != std::string::npos;
    }
    return true;
  }

  // Reads output for about ms: a program whose output pipe is not read stops at its next
  // write, so a test that waits on something else reads on meanwhile.
  void Pump(int64_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      if (!process_->ReadOutput(output_, left)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(left));  // ended: only the pause
        return;
      }
    }
  }

  // The two ports of "listening on ports A and B".
  std::array<uint16_t, 2> Ports() {
    if (!WaitFor("GUI-Communication: listening on ports")) return {0, 0};
    WaitFor("\n", 1000);
    std::smatch m;
    static const std::regex pattern("listening on ports (\\d+) and (\\d+)");
    if (!std::regex_search(output_, m, pattern)) return {0, 0};
    return {static_cast<uint16_t>(std::stoi(m[1])), static_cast<uint16_t>(std::stoi(m[2]))};
  }

  // Sends the signal (0: none), reads the rest of the output and waits for the end.
  // The exit code, or -1000 when it did not end within the bound.
  int End(int signal = SIGTERM, int64_t boundMs = kEndBoundMs) {
    if (signal != 0) ::kill(process_->Pid(), signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < deadline && process_->ReadOutput(output_, 100)) {
    }
    int code = -1000;
    const int64_t left = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (!process_->Wait(left, &code)) return -1000;
    return code;
  }

  const std::string& Output() const { return output_; }
  // The process id (a script that execs its program keeps it).
  pid_t Pid() const { return process_->Pid(); }
  // Index of the first line that contains part (npos when none).
  size_t LineOf(const std::string& part) const {
    size_t line = 0;
    size_t start = 0;
    while (start < output_.size()) {
      size_t end = output_.find('\n', start);
      if (end == std::string::npos) end = output_.size();
      if (output_.substr(start, end - start).find(part) != std::string::npos) return line;
      ++line;
      start = end + 1;
    }
    return std::string::npos;
  }

 private:
  explicit ProgramProcess(std::unique_ptr<platform::Process> process) : process_(std::move(process)) {}
  std::unique_ptr<platform::Process> process_;
  std::string output_;
};

}  // namespace programtest
