// The program's body: builds the process-wide objects in their order, runs the
// application object and ends with its exit code. With a display it shows the main
// dialog; without one, or with ORVIX_HEADLESS=1, it runs headless: every err.log line
// also goes to standard output, and SIGTERM or SIGINT is a confirmed Exit. The windows
// and Qt live in the module liborvix_ui.so beside the program, loaded only for a window:
// a headless machine needs no Qt, and one whose module cannot be loaded runs headless.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/HeadlessToolkit.h"
#include "app/MotorTestDialog.h"
#include "program/ProcessContext.h"
#include "program/ProgramMain.h"
#include "app/ui/UiModuleEntry.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/CanBusManagerHook.h"
#include "platform/DynamicLibrary.h"
#include "platform/Path.h"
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

// The Qt toolkit from the window module; null (why says why) when it cannot be had.
std::unique_ptr<DialogToolkit> LoadWindowToolkit(platform::DynamicLibrary& module, int& argc, char** argv,
                                                 std::string& why) {
  const std::string path = platform::ProgramDirectory() + "/" + kUiModuleName;
  if (!module.Open(path)) {
    why = module.ErrorText();
    return nullptr;
  }
  const auto make = reinterpret_cast<UiToolkitMaker>(module.Lookup(kUiModuleEntry));
  if (make == nullptr) {
    why = module.ErrorText();
    return nullptr;
  }
  return std::unique_ptr<DialogToolkit>(make(&argc, argv));
}

}  // namespace

int RunOrvixProgram(int argc, char** argv, const ProgramHooks& hooks) {
  // Before any thread: every thread inherits the mask, so the two signals reach only the
  // main loop's descriptor.
  platform::TerminationSignals::BlockInProcess();
  // Sends use MSG_NOSIGNAL; this covers any other write to a closed pipe or socket.
  platform::TerminationSignals::IgnoreBrokenPipe();

  bool headless = IsHeadless();
  // Declared before the toolkit, which is code of the module: the toolkit goes first.
  platform::DynamicLibrary windowModule;
  std::unique_ptr<DialogToolkit> toolkit;
  std::string why;
  if (!headless) {
    toolkit = LoadWindowToolkit(windowModule, argc, argv, why);  // Qt takes out its own options
    headless = toolkit == nullptr;
  }
  Error::SetEchoToStdout(headless);
  if (headless) toolkit = std::make_unique<HeadlessToolkit>();
  if (!why.empty())
    Error(Error::WARNING, 2029, -1, "Orvix: no window, the window module cannot be loaded (%s); running headless",
          why.c_str());
  const std::vector<std::string> arguments(argv + 1, argv + argc);

  int exitCode = 0;
  {
    ProcessContext::Options options;
    options.toolkit = toolkit.get();
    options.makeCanBus = [] { return std::make_unique<CanBusManagerHook>(CanBusManager::GetInstance()); };
    options.motorTest = [](COrvantaApp& app) { MotorTestDialog::RunModal(app.GetKommunikator(), app.Toolkit()); };
    if (hooks.adjust) hooks.adjust(options);
    ProcessContext context(std::move(options));
    exitCode = context.App().Run(arguments);
  }
  Error(Error::DEBUG, 2029, -1, "Orvix ended: exit code %d, %d threads left", exitCode,
        platform::Thread::LiveCount());
  return exitCode;
}
