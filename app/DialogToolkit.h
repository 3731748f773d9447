// DialogToolkit: what the start-up needs of a window toolkit. The Qt toolkit (app/ui/)
// shows the main dialog as a window; the headless toolkit (HeadlessToolkit) has no
// window and treats SIGTERM or SIGINT as the confirmed exit.
//
// All calls come from the main thread, in this order: CreateMainWindow, RunMainWindow,
// DestroyMainWindow. MessageBox and OutputWindows may be used at any time in between.
#pragma once
#include "app/interfaces/MessageBoxInterface.h"
#include "app/ProcessStarter.h"

class COrvantaDlg;
class MotorTestDialog;

class DialogToolkit {
 public:
  virtual ~DialogToolkit() = default;

  virtual MessageBoxInterface& MessageBox() = 0;
  // Opens the output window of a diagnostic command (see ProcessStarter.h).
  virtual CommandOutputFactory OutputWindows() = 0;

  // Builds the main window over the dialog model (not shown yet). False when it cannot
  // be made. The model outlives the window.
  virtual bool CreateMainWindow(COrvantaDlg& dialog) = 0;
  // Shows the main window and returns after a confirmed exit: the window closed after
  // the user confirmed, or a termination signal arrived.
  virtual void RunMainWindow() = 0;
  // Deletes the main window and the diagnostics' output windows.
  virtual void DestroyMainWindow() = 0;

  // Runs the motor test dialog (opened over its model) until it is closed. False when
  // this toolkit cannot show it.
  virtual bool RunMotorTestDialog(MotorTestDialog& dialog) {
    (void)dialog;
    return false;
  }
};
