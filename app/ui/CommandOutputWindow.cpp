#include "app/ui/CommandOutputWindow.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

class PostingOutput : public CommandOutput {
 public:
  explicit PostingOutput(CommandOutputWindow* window) : window_(window) {}

  void Append(const std::string& text) override {
    // Program output is bytes; the system's texts are ISO-8859-1.
    const QString piece = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    QPointer<CommandOutputWindow> window = window_;
    // Posted to the application object, which outlives every command thread; the window
    // may be gone by the time the GUI thread runs it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [window, piece] {
          if (window) window->AppendText(piece);
        },
        Qt::QueuedConnection);
  }

  void Finished(int exitCode) override {
    QPointer<CommandOutputWindow> window = window_;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [window, exitCode] {
          if (window) window->ShowFinished(exitCode);
        },
        Qt::QueuedConnection);
  }

 private:
  QPointer<CommandOutputWindow> window_;
};

}  // namespace

CommandOutputWindow::CommandOutputWindow(const QString& title, QWidget* parent)
    : QDialog(parent), text_(new QPlainTextEdit(this)) {
  setWindowTitle(title);
  setObjectName("commandOutput");
  text_->setObjectName("commandOutputText");
  text_->setReadOnly(true);
  text_->setFont(QFont("Monospace"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(text_);
  resize(600, 300);
}

std::shared_ptr<CommandOutput> CommandOutputWindow::Output() { return std::make_shared<PostingOutput>(this); }

QString CommandOutputWindow::Text() const { return text_->toPlainText(); }

void CommandOutputWindow::AppendText(const QString& text) {
  text_->moveCursor(QTextCursor::End);
  text_->insertPlainText(text);
  text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

void CommandOutputWindow::ShowFinished(int exitCode) {
  AppendText(QString("\n[ended with exit code %1]\n").arg(exitCode));
  finished_ = true;
  emit commandFinished(exitCode);
}
