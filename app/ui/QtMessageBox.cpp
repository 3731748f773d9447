#include "app/ui/QtMessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

MessageBoxInterface::Answer QtMessageBox::Show(const std::string& text, Buttons buttons, const std::string& caption) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) return fallback_.Show(text, buttons, caption);
  QMessageBox box;
  box.setWindowTitle(QString::fromLatin1(caption.data(), static_cast<qsizetype>(caption.size())));
  box.setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
  if (buttons == Buttons::OkCancel) {
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Cancel);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  return box.exec() == QMessageBox::Ok ? Answer::Ok : Answer::Cancel;
}
