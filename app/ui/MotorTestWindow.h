// MotorTestWindow: the motor test dialog's window (caption "Dialog") over the toolkit-free
// MotorTestDialog: the "Machine Status" icon (a coloured disc per icon 156, 157, 158,
// its number in the tool tip), the command list, "&Reinit", "Execute", OK and Cancel.
// A 500 ms timer calls the model's OnTimer; an icon change on the init thread is shown
// through a queued call on the GUI thread. OK, Cancel and closing the window close the
// model and emit closed().
//
// GUI thread only. The model outlives the window.
#pragma once
#include <QDialog>
#include "app/MotorTestDialog.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

class MotorTestWindow : public QDialog {
  Q_OBJECT

 public:
  explicit MotorTestWindow(MotorTestDialog& dialog, QWidget* parent = nullptr);
  ~MotorTestWindow() override;

  QComboBox* CommandList() const { return commands_; }
  QLabel* StatusIcon() const { return icon_; }
  QPushButton* ReinitButton() const { return reinit_; }
  QPushButton* ExecuteButton() const { return execute_; }
  // The icon the window shows now.
  MotorTestDialog::StatusIcon ShownIcon() const { return shown_; }
  // The timer's work, also callable by tests.
  void Tick();

 signals:
  void closed();

 protected:
  void done(int result) override;

 private:
  void ShowIcon();

  MotorTestDialog& dialog_;
  QComboBox* commands_ = nullptr;
  QLabel* icon_ = nullptr;
  QPushButton* reinit_ = nullptr;
  QPushButton* execute_ = nullptr;
  QTimer* timer_ = nullptr;
  MotorTestDialog::StatusIcon shown_ = MotorTestDialog::StatusIcon::NotInitialised;
};
