// The program Orvix: builds the process-wide objects in their order, runs the
// application object and ends with its exit code. With a display it shows the main
// dialog; without one, or with ORVIX_HEADLESS=1, it runs headless: every err.log line
// also goes to standard output, and SIGTERM or SIGINT is a confirmed Exit.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/HeadlessToolkit.h"
#include "app/MotorTestDialog.h"
#include "program/ProcessContext.h"
#include "app/ui/QtToolkit.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/CanBusManagerHook.h"
#include "platform/TerminationSignals.h"
#include "platform/Thread.h"

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// ORVIX_HEADLESS=1 forces the headless run, =0 the window; otherwise a run without a
// display (and without a Qt platform chosen by hand) is headless.
bool IsHeadless() {
  if (const char* forced = std::getenv("ORVIX_HEADLESS"); forced != nullptr && forced[0] != '\0')
    return std::strcmp(forced, "0") != 0;
  return !Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: every thread inherits the mask, so the two signals reach only the
  // main loop's descriptor.
  platform::TerminationSignals::BlockInProcess();
  // Sends use MSG_NOSIGNAL; this covers any other write to a closed pipe or socket.
  ::signal(SIGPIPE, SIG_IGN);

  const bool headless = IsHeadless();
  Error::SetEchoToStdout(headless);
  std::unique_ptr<DialogToolkit> toolkit;
  if (headless)
    toolkit = std::make_unique<HeadlessToolkit>();
  else
    toolkit = std::make_unique<QtToolkit>(argc, argv);  // takes out Qt's own options
  const std::vector<std::string> arguments(argv + 1, argv + argc);

  int exitCode = 0;
  {
    ProcessContext::Options options;
    options.toolkit = toolkit.get();
    options.makeCanBus = [] { return std::make_unique<CanBusManagerHook>(CanBusManager::GetInstance()); };
    options.motorTest = [](COrvantaApp& app) { MotorTestDialog::RunModal(app.GetKommunikator(), app.Toolkit()); };
    ProcessContext context(std::move(options));
    exitCode = context.App().Run(arguments);
  }
  Error(Error::DEBUG, 2029, -1, "Orvix ended: exit code %d, %d threads left", exitCode,
        platform::Thread::LiveCount());
  return exitCode;
}
