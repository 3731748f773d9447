// MotorTestHeadless: the motor test dialog without a display. Nobody can press a
// button, so the run opens the dialog (icon 158), presses "&Reinit" at once, then ticks
// the dialog's 500 ms timer until it is told to stop (SIGTERM or SIGINT in the program,
// which stand for Cancel). Every icon change is reported as 2029 INFO "Motor test:
// Machine Status <icon> (<text>)", which a headless run also writes to standard output.
//
// Main thread; the dialog's init thread reports its icon changes from its own thread.
#pragma once
#include <cstdint>
#include <functional>
#include "app/MotorTestDialog.h"

class MotorTestHeadless {
 public:
  // Waits up to waitMs for the stop; true when it came (the run then ends).
  using WaitForStop = std::function<bool(int64_t waitMs)>;

  MotorTestHeadless(MotorTestDialog& dialog, WaitForStop waitForStop);

  // Runs until the stop or the dialog is closed; the init threads have ended when it returns.
  void Run();

  static void ReportIcon(MotorTestDialog::StatusIcon icon);

 private:
  MotorTestDialog& dialog_;
  WaitForStop waitForStop_;
};
