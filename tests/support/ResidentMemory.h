// ResidentMemory: the resident set size of a running process, read from its
// /proc/<pid>/status ("VmRSS"), for tests that watch a program's memory over a run
// (header-only, tests only).
#pragma once
#include <sys/types.h>

#include <cstdint>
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

}  // namespace residentmemory
