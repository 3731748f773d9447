// CommandRunner: the real ProcessStarter. Each command runs on a tracked thread of its
// own (named after the request's title, at the request's priority), which starts the
// program as a child process (platform::Process: argument vector, no shell, child at the
// same priority), passes its output to the command's output window as it arrives and
// reports the exit code there.
//
// Ending: EndAll (also run by the destructor) asks every command thread to end; a thread
// that is asked terminates its program (SIGTERM, after 500 ms SIGKILL) and ends. Threads
// are joined within the runner's bound altogether; one that does not end in time is
// reported (736 WARNING with its name) and detached, never freed under its feet. The
// start-up calls EndAll before the machine is shut down.
//
// Start and EndAll are called from one thread (the dialog's); command threads only touch
// their own state and their output window.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include "app/ProcessStarter.h"
#include "platform/Thread.h"

class CommandRunner : public ProcessStarter {
 public:
  static constexpr int64_t kDefaultEndBoundMs = 3000;
  static constexpr int64_t kTerminateGraceMs = 500;

  explicit CommandRunner(CommandOutputFactory outputFactory, int64_t endBoundMs = kDefaultEndBoundMs);
  ~CommandRunner() override;
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  bool Start(const CommandRequest& request) override;
  void EndAll() override;

  // Command threads not yet ended (ended ones are dropped at the next Start or EndAll).
  size_t Running();

 private:
  void DropEnded();

  CommandOutputFactory outputFactory_;
  const int64_t endBoundMs_;
  std::mutex mutex_;
  bool ending_ = false;
  std::vector<std::unique_ptr<platform::Thread>> threads_;
};
