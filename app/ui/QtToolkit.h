// QtToolkit: the start-up's toolkit when a display is there: the QApplication (made
// here unless one exists), Qt message boxes, the main window (OrvantaWindow) and the
// diagnostics' output windows (CommandOutputWindow). SIGTERM and SIGINT close the main
// window as a confirmed exit, as in a headless run (the signals must have been blocked
// in the whole process, see platform::TerminationSignals::BlockInProcess).
//
// Main thread only.
#pragma once
#include <QPointer>
#include <memory>
#include <vector>
#include "app/DialogToolkit.h"
#include "app/ui/QtMessageBox.h"

class QApplication;
class CommandOutputWindow;
class OrvantaWindow;

namespace platform {
class TerminationSignals;
}

class QtToolkit : public DialogToolkit {
 public:
  // argc and argv as main got them; Qt takes out its own options (argc, argv change).
  QtToolkit(int& argc, char** argv);
  ~QtToolkit() override;
  QtToolkit(const QtToolkit&) = delete;
  QtToolkit& operator=(const QtToolkit&) = delete;

  MessageBoxInterface& MessageBox() override { return messageBox_; }
  CommandOutputFactory OutputWindows() override;
  bool CreateMainWindow(COrvantaDlg& dialog) override;
  void RunMainWindow() override;
  void DestroyMainWindow() override;
  // MotorTestWindow until it is closed (or SIGTERM / SIGINT, which stand for Cancel).
  bool RunMotorTestDialog(MotorTestDialog& dialog) override;

  OrvantaWindow* Window() const { return window_.get(); }
  // The output windows still open.
  std::vector<CommandOutputWindow*> OutputWindowList() const;

 private:
  std::unique_ptr<QApplication> ownApplication_;
  QtMessageBox messageBox_;
  std::unique_ptr<OrvantaWindow> window_;
  std::vector<QPointer<CommandOutputWindow>> outputs_;
  std::unique_ptr<platform::TerminationSignals> signals_;
};
