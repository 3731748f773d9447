// ProcessStarter: how the main dialog's diagnostics (ping and telnet to a head PC, the
// network configuration, the DHCP server log) start their programs. The dialog builds
// the argument vector (never a command line for a shell) and hands it over; the starter
// runs it on a thread of its own, so the dialog never waits, and shows its output in a
// window (CommandOutput) that the window toolkit provides.
//
// CommandRunner is the real starter; tests give the dialog a recording fake.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "platform/Thread.h"

struct CommandRequest {
  std::string title;                 // the output window's caption and the thread's name
  std::vector<std::string> argv;     // program and arguments, passed unchanged
  platform::Priority priority = platform::Priority::Normal;  // thread and child process
  bool showOutput = true;            // false: the program opens its own window (text viewer)
};

// A window that shows one command's output. Append and Finished are called on the
// command's thread; implementations hand the text to their window thread themselves.
class CommandOutput {
 public:
  virtual ~CommandOutput() = default;
  // A piece of the program's standard output and standard error, as it came.
  virtual void Append(const std::string& text) = 0;
  // Called once at the end: the exit code (128 + signal when killed), or -1 when the
  // program could not be started (Append has said why).
  virtual void Finished(int exitCode) = 0;
};

// Opens the output window of a command; called on the thread that starts the command
// (the dialog's). May return null: the output is then read and dropped.
using CommandOutputFactory = std::function<std::shared_ptr<CommandOutput>(const std::string& title)>;

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Starts the command on a thread of its own. False when it was not started (the
  // starter is ending, or no thread could be made); a program that cannot be executed
  // shows up in its output window instead.
  virtual bool Start(const CommandRequest& request) = 0;
  // Ends every command still running (terminated, then killed) and joins their threads
  // within the starter's bound; later Starts are refused.
  virtual void EndAll() = 0;
};
