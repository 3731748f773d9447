#include "app/MotorTestHeadless.h"

#include "app/Error.h"

MotorTestHeadless::MotorTestHeadless(MotorTestDialog& dialog, WaitForStop waitForStop)
    : dialog_(dialog), waitForStop_(std::move(waitForStop)) {}

void MotorTestHeadless::ReportIcon(MotorTestDialog::StatusIcon icon) {
  Error(Error::INFO, 2029, -1, "Motor test: Machine Status %d (%s)", static_cast<int>(icon),
        MotorTestDialog::IconText(icon));
}

void MotorTestHeadless::Run() {
  dialog_.SetListener(&MotorTestHeadless::ReportIcon);
  dialog_.OnInitDialog();
  ReportIcon(dialog_.GetStatusIcon());
  dialog_.OnReinit();
  while (!dialog_.IsClosed()) {
    if (waitForStop_(MotorTestDialog::kTimerMs)) {
      dialog_.OnCancel();
      break;
    }
    dialog_.OnTimer();
  }
  Error(Error::INFO, 2029, -1, "Motor test: closed with Machine Status %d",
        static_cast<int>(dialog_.GetStatusIcon()));
  // Init may still run; it must end before the dialog and the machine go.
  dialog_.WaitInitThreads(-1);
  dialog_.SetListener(nullptr);
}
