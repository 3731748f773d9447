// ResidentMemory: the resident set size of a running process, read from its
// /proc/<pid>/status ("VmRSS"), for tests that watch a program's memory over a run
// (header-only, tests only); its open descriptors and threads likewise.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace residentmemory {

// The process's resident size in kB; nullopt when it has ended or the line is missing.
inline std::optional<uint64_t> ResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    uint64_t kilobytes = 0;
    if (fields >> kilobytes) return kilobytes;
    return std::nullopt;
  }
  return std::nullopt;
}

// The entries of folder /proc/<pid>/<what>; nullopt when it cannot be read (the process ended).
inline std::optional<uint64_t> ProcEntries(pid_t pid, const char* what) {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, error);
  if (error) return std::nullopt;
  uint64_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    ++n;
  }
  return n;
}

// The process's open file descriptors and its threads.
inline std::optional<uint64_t> OpenDescriptors(pid_t pid) { return ProcEntries(pid, "fd"); }
inline std::optional<uint64_t> Threads(pid_t pid) { return ProcEntries(pid, "task"); }

}  // namespace residentmemory
