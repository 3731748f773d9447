// TerminationSignals: SIGTERM and SIGINT as a readable descriptor (signalfd), so that the
// program can treat them as a confirmed exit on its main thread instead of in a handler.
//
// BlockInProcess() must run in main() before any thread starts: threads inherit the
// blocked mask, so the signals stay pending for the descriptor and never interrupt a
// worker. Child processes started by platform::Process get an empty mask again.
// A TerminationSignals object is used by one thread at a time.
#pragma once
#include <cstdint>

namespace platform {

class TerminationSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it starts
  // later). False (last error set) when the mask cannot be changed.
  static bool BlockInProcess();
  // A write to a closed pipe or socket fails with EPIPE instead of ending the process.
  static void IgnoreBrokenPipe();

  // Opens the descriptor (non-blocking, close-on-exec); Valid() tells whether it worked.
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  bool Valid() const { return fd_ >= 0; }
  // Readable while a signal is pending; for an event loop's notifier.
  int Fd() const { return fd_; }
  // Takes one pending signal: its number, or 0 when none is pending (or on failure).
  int Take();
  // Waits at most timeoutMs (negative: no bound) for a signal and takes it: its number,
  // 0 on time-out, -1 on failure (last error set).
  int Wait(int64_t timeoutMs);
  // Without the descriptor: waits at most timeoutMs (negative: no bound) for one of the
  // two signals, blocked as BlockInProcess blocks them, and takes it: its number, 0 on
  // time-out, -1 on failure or interruption (last error set). Any thread.
  static int WaitBlocked(int64_t timeoutMs);

 private:
  int fd_ = -1;
};

}  // namespace platform
