#include "app/ui/QtToolkit.h"

#include <QApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include "app/Error.h"
#include "app/ui/CommandOutputWindow.h"
#include "app/ui/MotorTestWindow.h"
#include "app/ui/OrvantaWindow.h"
#include "platform/TerminationSignals.h"

QtToolkit::QtToolkit(int& argc, char** argv) : signals_(std::make_unique<platform::TerminationSignals>()) {
  if (QApplication::instance() == nullptr) ownApplication_ = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
}

QtToolkit::~QtToolkit() {
  DestroyMainWindow();
  ownApplication_.reset();
}

CommandOutputFactory QtToolkit::OutputWindows() {
  return [this](const std::string& title) -> std::shared_ptr<CommandOutput> {
    auto* window = new CommandOutputWindow(QString::fromLatin1(title.data(), static_cast<qsizetype>(title.size())));
    window->setAttribute(Qt::WA_DeleteOnClose);
    std::erase_if(outputs_, [](const QPointer<CommandOutputWindow>& w) { return w.isNull(); });
    outputs_.push_back(window);
    window->show();
    return window->Output();
  };
}

std::vector<CommandOutputWindow*> QtToolkit::OutputWindowList() const {
  std::vector<CommandOutputWindow*> list;
  for (const auto& w : outputs_)
    if (w) list.push_back(w.data());
  return list;
}

bool QtToolkit::CreateMainWindow(COrvantaDlg& dialog) {
  window_ = std::make_unique<OrvantaWindow>(dialog, messageBox_);
  return window_ != nullptr;
}

void QtToolkit::RunMainWindow() {
  if (!window_) return;
  QEventLoop loop;
  QObject::connect(window_.get(), &OrvantaWindow::exitConfirmed, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  std::unique_ptr<QSocketNotifier> notifier;
  if (signals_->Valid()) {
    notifier = std::make_unique<QSocketNotifier>(signals_->Fd(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, window_.get(), [this] {
      const int sig = signals_->Take();
      if (sig == 0) return;
      Error(Error::INFO, 2029, -1, "Main dialog: signal %d received, Exit confirmed", sig);
      window_->CloseConfirmed();
    });
  }
  window_->show();
  loop.exec();
}

void QtToolkit::DestroyMainWindow() {
  for (auto& w : outputs_) delete w.data();
  outputs_.clear();
  window_.reset();
}

bool QtToolkit::RunMotorTestDialog(MotorTestDialog& dialog) {
  {
    MotorTestWindow window(dialog);
    QEventLoop loop;
    QObject::connect(&window, &MotorTestWindow::closed, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    std::unique_ptr<QSocketNotifier> notifier;
    if (signals_->Valid()) {
      notifier = std::make_unique<QSocketNotifier>(signals_->Fd(), QSocketNotifier::Read);
      QObject::connect(notifier.get(), &QSocketNotifier::activated, &window, [this, &window] {
        const int sig = signals_->Take();
        if (sig == 0) return;
        Error(Error::INFO, 2029, -1, "Motor test: signal %d received, dialog closed", sig);
        window.reject();
      });
    }
    window.show();
    loop.exec();
  }
  // Init may still run; it ends before the dialog and the machine go.
  dialog.WaitInitThreads(-1);
  return true;
}
