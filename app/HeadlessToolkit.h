// HeadlessToolkit: the start-up's toolkit when there is no display (or ORVIX_HEADLESS=1):
// no window; message boxes go to standard error; a diagnostic's output goes to standard
// output, each line led by its title; the main dialog "runs" until SIGTERM or SIGINT,
// which stand for a confirmed Exit.
//
// The signals must have been blocked in the whole process before (see
// platform::TerminationSignals::BlockInProcess), else they end the process at once.
#pragma once
#include <memory>
#include "app/DialogToolkit.h"
#include "platform/TerminationSignals.h"

class HeadlessToolkit : public DialogToolkit {
 public:
  HeadlessToolkit();
  ~HeadlessToolkit() override;

  MessageBoxInterface& MessageBox() override { return messageBox_; }
  CommandOutputFactory OutputWindows() override;
  bool CreateMainWindow(COrvantaDlg& dialog) override;
  // Waits for SIGTERM or SIGINT and reports it (2029 INFO).
  void RunMainWindow() override;
  void DestroyMainWindow() override {}
  // The headless form (MotorTestHeadless) until SIGTERM or SIGINT.
  bool RunMotorTestDialog(MotorTestDialog& dialog) override;

 private:
  StderrMessageBox messageBox_;
  std::unique_ptr<platform::TerminationSignals> signals_;
};
