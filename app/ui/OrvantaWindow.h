// OrvantaWindow: the main dialog's window (caption "Orvanta") over the toolkit-free
// COrvantaDlg: the log text in a read-only text field that fills the window, rebuilt by
// a 500 ms timer only after the error list changed and scrolled to its end; the menus
// File (Save Log..., Exit...), Edit (Copy, Select All, Clear Log..., Find...), Extra
// (Ping HeadPC and Telnet HeadPC to the first and second head PC, Show IPConfig, Show
// DHCP Server Log) and Info (About...).
//
// Closing the window (its close button or Exit...) asks the model's exit question;
// CloseConfirmed closes without asking (a termination signal). exitConfirmed() is
// emitted once the window has closed for good.
//
// GUI thread only. The model and the message box outlive the window.
#pragma once
#include <QMainWindow>
#include <functional>
#include <string>
#include "app/COrvantaDlg.h"
#include "app/interfaces/MessageBoxInterface.h"

class QAction;
class QPlainTextEdit;
class QTimer;

class OrvantaWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Asks for the file to save the log to; empty for cancel.
  using SaveFileChooser = std::function<std::string(QWidget* parent)>;

  // chooser empty: a save-file dialog ("Veltrum.log", "Log files (*.log)", overwrite prompt).
  OrvantaWindow(COrvantaDlg& dialog, MessageBoxInterface& messageBox, SaveFileChooser chooser = {},
                QWidget* parent = nullptr);
  ~OrvantaWindow() override;

  QPlainTextEdit* LogControl() const { return log_; }
  // The timer's work, also callable by tests: true when the text was rebuilt.
  bool Tick();

 public slots:
  void CloseConfirmed();

 signals:
  void exitConfirmed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* AddAction(QMenu* menu, const char* text, const char* name, std::function<void()> action);
  void ShowText();
  void SaveLog();
  void ClearLog();
  void About();

  COrvantaDlg& dialog_;
  MessageBoxInterface& messageBox_;
  SaveFileChooser chooser_;
  QPlainTextEdit* log_;
  QTimer* timer_;
  QAction* dhcpLog_ = nullptr;
  bool confirmed_ = false;
};
