// Child processes, started from an argument vector (PATH search + execve, never a shell), and the
// table that maps the Windows programs the system starts to Linux programs.
//
// The child gets stdin from /dev/null (unless nullStdin is false), stdout and stderr in
// one pipe when captureOutput is set, default signal dispositions and an empty signal
// mask, and no other descriptor of ours: everything from 3 up is closed on exec, even
// descriptors that someone opened without O_CLOEXEC.
//
// Threads: Wait, Running, Kill and Terminate may be called from any thread at the same
// time (Kill never hits a recycled pid); ReadOutput from one thread at a time.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "platform/Thread.h"

namespace platform {

struct ProcessOptions {
  // Idle maps to nice 19, BelowNormal to nice 10, set in the child before exec; Normal
  // inherits; AboveNormal -5, Highest -10, TimeCritical -15 only where permitted
  // (otherwise the child runs at the inherited level).
  Priority priority = Priority::Normal;
  std::string workingDirectory;          // empty: inherit
  bool captureOutput = false;            // stdout+stderr into a pipe (ReadOutput)
  bool nullStdin = true;
};

class Process {
 public:
  // Starts argv[0] (searched on PATH, empty PATH elements skipped; a name with '/' is
  // used as it is) with the arguments, each passed to the program unchanged.
  // Null on failure (last error set): program not found or not executable, working
  // directory missing, empty argv, no resources. A null result never leaves a child.
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const ProcessOptions& options = {});
  ~Process();  // kills (SIGKILL) and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits at most timeoutMs (kInfinite: no bound). True when it ended; exitCode gets the
  // exit status (128+signal when killed; -1 when someone else reaped the child).
  bool Wait(int64_t timeoutMs, int* exitCode = nullptr);
  bool Running();
  void Kill();
  void Terminate();  // SIGTERM
  pid_t Pid() const { return pid_; }
  // With captureOutput: appends what is available to out (waits at most timeoutMs for
  // the first byte). True when it read something or the time ran out; false at end of
  // output (every writer closed it), on a read error, or without captureOutput.
  bool ReadOutput(std::string& out, int64_t timeoutMs);

 private:
  Process(pid_t pid, int pidFd, int outFd) : pid_(pid), pidFd_(pidFd), outFd_(outFd) {}
  bool TryReapLocked();
  void SignalLocked(int sig);
  pid_t pid_;
  int pidFd_;  // -1 where pidfd_open is not available: Wait then polls waitpid
  int outFd_;
  bool outEof_ = false;
  std::mutex mutex_;  // guards reaped_, exitCode_ and every signal sent
  bool reaped_ = false;
  int exitCode_ = 0;
};

// Maps a Windows program name ("ping", "telnet", "ipconfig", "notepad", "javaw",
// "shutdown", "regedit"; compared ASCII-case-insensitively) to the Linux argument vector
// that stands for it; the caller appends its own arguments. Unknown names map to themselves.
// Defaults:
//   ping     -> ping -c 4 --        (the caller appends the address)
//   telnet   -> telnet --           (the caller appends the address)
//   ipconfig -> ip address show
//   notepad  -> xdg-open            (no "--": pass an absolute path or one starting "./")
//   javaw    -> java                (the caller's options follow)
//   shutdown -> systemctl poweroff
//   regedit  -> orvix-regedit       (callers that know the installed path pass it instead)
// Entries end with "--" where the program takes one, so an operand from outside can never
// read as an option. Thread-safe.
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

// Raises or lowers the whole process: Idle nice 19, BelowNormal 10, Normal 0, AboveNormal
// -5, Highest -10, TimeCritical -15. Linux keeps a nice value per thread: the calling
// thread and every thread at the caller's former level move; threads that chose their own
// level keep it; threads started later inherit from their creator. False when the system
// refuses (raising without the privilege; last error set), and then nothing changed.
bool SetProcessPriority(Priority p);

namespace process_testing {
// Makes Start skip pidfd_open, so Wait takes the waitpid polling path of older kernels.
void ForcePolledWait(bool on);
}  // namespace process_testing

}  // namespace platform
