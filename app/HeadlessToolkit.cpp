#include "app/HeadlessToolkit.h"

#include <csignal>

#include <mutex>

#include "app/Error.h"
#include "app/MotorTestHeadless.h"
#include "platform/FileOps.h"
#include "platform/TerminationSignals.h"

namespace {

// Output lines of a diagnostic on standard output, each led by "<title>: ".
class StdoutOutput : public CommandOutput {
 public:
  explicit StdoutOutput(std::string title) : title_(std::move(title)) {}
  void Append(const std::string& text) override {
    std::lock_guard guard(mutex_);
    for (char c : text) {
      if (c == '\n') {
        Write(title_ + ": " + pending_ + "\n");
        pending_.clear();
      } else {
        pending_ += c;
      }
    }
  }
  void Finished(int exitCode) override {
    std::lock_guard guard(mutex_);
    if (!pending_.empty()) Write(title_ + ": " + pending_ + "\n");
    pending_.clear();
    Write(title_ + ": ended with exit code " + std::to_string(exitCode) + "\n");
  }

 private:
  static void Write(const std::string& line) { platform::WriteAllToStandardOutput(line); }
  std::mutex mutex_;
  std::string title_;
  std::string pending_;
};

}  // namespace

HeadlessToolkit::HeadlessToolkit() : signals_(std::make_unique<platform::TerminationSignals>()) {}

HeadlessToolkit::~HeadlessToolkit() = default;

CommandOutputFactory HeadlessToolkit::OutputWindows() {
  return [](const std::string& title) { return std::make_shared<StdoutOutput>(title); };
}

bool HeadlessToolkit::CreateMainWindow(COrvantaDlg& dialog) {
  (void)dialog;
  return true;
}

void HeadlessToolkit::RunMainWindow() {
  int sig = 0;
  while (sig <= 0) {
    sig = signals_->Valid() ? signals_->Wait(-1) : -1;
    if (sig < 0) {
      // Without the descriptor, wait for the blocked signals directly.
      sig = platform::TerminationSignals::WaitBlocked(-1);
      if (sig < 0) sig = 0;
    }
  }
  Error(Error::INFO, 2029, -1, "Headless run: %s received, Exit confirmed", sig == SIGINT ? "SIGINT" : "SIGTERM");
}

bool HeadlessToolkit::RunMotorTestDialog(MotorTestDialog& dialog) {
  MotorTestHeadless run(dialog, [this](int64_t waitMs) {
    if (!signals_->Valid()) {
      // Without the descriptor, poll the blocked signals.
      return platform::TerminationSignals::WaitBlocked(waitMs) > 0;
    }
    const int sig = signals_->Wait(waitMs);
    if (sig <= 0) return false;
    Error(Error::INFO, 2029, -1, "Headless run: %s received, motor test closed", sig == SIGINT ? "SIGINT" : "SIGTERM");
    return true;
  });
  run.Run();
  return true;
}
