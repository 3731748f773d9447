#include "app/HeadlessToolkit.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "app/Error.h"
#include "app/MotorTestHeadless.h"
#include "platform/LastError.h"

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
  static void Write(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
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
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      if (::sigwait(&set, &sig) != 0) sig = 0;
    }
  }
  Error(Error::INFO, 2029, -1, "Headless run: %s received, Exit confirmed", sig == SIGINT ? "SIGINT" : "SIGTERM");
}

bool HeadlessToolkit::RunMotorTestDialog(MotorTestDialog& dialog) {
  MotorTestHeadless run(dialog, [this](int64_t waitMs) {
    if (!signals_->Valid()) {
      // Without the descriptor, poll the blocked signals.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      struct timespec wait = {static_cast<time_t>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1000000)};
      return ::sigtimedwait(&set, nullptr, &wait) > 0;
    }
    const int sig = signals_->Wait(waitMs);
    if (sig <= 0) return false;
    Error(Error::INFO, 2029, -1, "Headless run: %s received, motor test closed", sig == SIGINT ? "SIGINT" : "SIGTERM");
    return true;
  });
  run.Run();
  return true;
}
