// Child processes, started from an argument vector (execvp, never a shell), and the
// table that maps the Windows programs the system starts to Linux programs.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "platform/Thread.h"

namespace platform {

struct ProcessOptions {
  Priority priority = Priority::Normal;  // Idle maps to nice 19, BelowNormal to nice 10
  std::string workingDirectory;          // empty: inherit
  bool captureOutput = false;            // stdout+stderr into a pipe (ReadOutput)
  bool nullStdin = true;
};

class Process {
 public:
  // Starts argv[0] (searched on PATH) with the arguments. Null on failure (last error set).
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const ProcessOptions& options = {});
  ~Process();  // kills (SIGKILL) and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits at most timeoutMs. True when it ended; exitCode gets the status (128+signal when killed).
  bool Wait(int64_t timeoutMs, int* exitCode = nullptr);
  bool Running();
  void Kill();
  void Terminate();  // SIGTERM
  pid_t Pid() const { return pid_; }
  // With captureOutput: reads what is available (waits at most timeoutMs for the first byte).
  // Returns false at end of output.
  bool ReadOutput(std::string& out, int64_t timeoutMs);

 private:
  Process(pid_t pid, int outFd) : pid_(pid), outFd_(outFd) {}
  pid_t pid_;
  int outFd_;
  bool reaped_ = false;
  int status_ = 0;
};

// Maps a Windows program name ("ping", "telnet", "ipconfig", "notepad", "javaw",
// "shutdown", "regedit") to the Linux argument vector that stands for it; the caller
// appends its own arguments. Unknown names map to themselves.
class ProgramTable {
 public:
  static ProgramTable& Instance();
  std::vector<std::string> Map(const std::string& windowsName) const;
  // Replaces one entry (settings do this at start-up).
  void Set(const std::string& windowsName, std::vector<std::string> argv);

 private:
  ProgramTable();
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> table_;
};

// Raises or lowers the whole process (best effort; false when not permitted).
bool SetProcessPriority(Priority p);

}  // namespace platform
