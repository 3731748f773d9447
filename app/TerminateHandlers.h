// The two terminate handlers of the program (std::set_terminate), for exceptions that
// nobody catches:
// - the first, installed with the process-wide objects (ProcessContext): reports 2029
//   FATAL "\nFatal Error.\nStop.\n" and aborts;
// - the second, installed by COrvantaApp::InitInstance: shows "Unknown Error. Orvanta
//   will be shut down." in the message box given to SetTerminateMessageBox (standard
//   error without one) and ends the process with exit code -1 (255).
// TerminateHandlerScope installs one for its lifetime and puts the previous one back.
#pragma once
#include <exception>

class MessageBoxInterface;

[[noreturn]] void FirstTerminateHandler();
[[noreturn]] void SecondTerminateHandler();
// The box of the second handler (null: standard error). Any thread.
void SetTerminateMessageBox(MessageBoxInterface* messageBox);

class TerminateHandlerScope {
 public:
  explicit TerminateHandlerScope(std::terminate_handler handler) : previous_(std::set_terminate(handler)) {}
  ~TerminateHandlerScope() { std::set_terminate(previous_); }
  TerminateHandlerScope(const TerminateHandlerScope&) = delete;
  TerminateHandlerScope& operator=(const TerminateHandlerScope&) = delete;

 private:
  std::terminate_handler previous_;
};
