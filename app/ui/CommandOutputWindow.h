// CommandOutputWindow: the window of one diagnostic command (ping, telnet, the network
// configuration): its output as it comes, then the exit code. It stays open after the
// program ended, until the user closes it or the main dialog ends.
//
// The window lives on the GUI thread; Output() gives the command thread an adapter that
// posts each piece to the GUI thread and drops it when the window is gone.
#pragma once
#include <QDialog>
#include <memory>
#include "app/ProcessStarter.h"

class QPlainTextEdit;

class CommandOutputWindow : public QDialog {
  Q_OBJECT

 public:
  explicit CommandOutputWindow(const QString& title, QWidget* parent = nullptr);

  // The adapter for the command's thread.
  std::shared_ptr<CommandOutput> Output();
  QString Text() const;
  bool IsFinished() const { return finished_; }

 public slots:
  void AppendText(const QString& text);
  void ShowFinished(int exitCode);

 signals:
  void commandFinished(int exitCode);

 private:
  QPlainTextEdit* text_;
  bool finished_ = false;
};
