#include "app/ui/OrvantaWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>

namespace {

QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string AskSaveFileName(QWidget* parent) {
  QFileDialog dialog(parent, "Save Log");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix("log");
  dialog.setNameFilters({"Log files (*.log)", "All files (*)"});
  dialog.selectFile(COrvantaDlg::kSaveLogFileName);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first().toLocal8Bit().toStdString();
}

}  // namespace

OrvantaWindow::OrvantaWindow(COrvantaDlg& dialog, MessageBoxInterface& messageBox, SaveFileChooser chooser,
                             QWidget* parent)
    : QMainWindow(parent),
      dialog_(dialog),
      messageBox_(messageBox),
      chooser_(chooser ? std::move(chooser) : SaveFileChooser(&AskSaveFileName)),
      log_(new QPlainTextEdit(this)),
      timer_(new QTimer(this)) {
  setObjectName("orvantaWindow");
  setWindowTitle(COrvantaDlg::kCaption);
  log_->setObjectName("logControl");
  log_->setReadOnly(true);
  log_->setLineWrapMode(QPlainTextEdit::NoWrap);
  setCentralWidget(log_);

  QMenu* file = menuBar()->addMenu("&File");
  AddAction(file, "&Save Log...", "actionSaveLog", [this] { SaveLog(); });
  AddAction(file, "E&xit...", "actionExit", [this] { close(); });

  QMenu* edit = menuBar()->addMenu("&Edit");
  AddAction(edit, "&Copy", "actionCopy", [this] { log_->copy(); });
  AddAction(edit, "&Select All", "actionSelectAll", [this] {
    log_->selectAll();
    log_->ensureCursorVisible();
  });
  AddAction(edit, "&Clear Log...", "actionClearLog", [this] { ClearLog(); });
  AddAction(edit, "&Find...", "actionFind", [this] { dialog_.Find(); });

  QMenu* extra = menuBar()->addMenu("E&xtra");
  QMenu* ping = extra->addMenu("&Ping HeadPC");
  AddAction(ping, "&First", "actionPingFirst", [this] { dialog_.PingHead(0); });
  AddAction(ping, "&Second", "actionPingSecond", [this] { dialog_.PingHead(1); });
  QMenu* telnet = extra->addMenu("&Telnet HeadPC");
  AddAction(telnet, "&First", "actionTelnetFirst", [this] { dialog_.TelnetHead(0); });
  AddAction(telnet, "&Second", "actionTelnetSecond", [this] { dialog_.TelnetHead(1); });
  AddAction(extra, "Show &IPConfig", "actionIPConfig", [this] { dialog_.ShowIPConfig(); });
  dhcpLog_ = AddAction(extra, "Show &DHCP Server Log", "actionDhcpLog", [this] { dialog_.ShowDhcpServerLog(); });
  dhcpLog_->setEnabled(dialog_.HasDhcpServerLog());
  // The registry may gain or lose the value while the program runs.
  connect(extra, &QMenu::aboutToShow, this, [this] { dhcpLog_->setEnabled(dialog_.HasDhcpServerLog()); });

  QMenu* info = menuBar()->addMenu("&Info");
  AddAction(info, "&About...", "actionAbout", [this] { About(); });

  move(50, 100);
  resize(400, 150);
  ShowText();
  connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
  timer_->start(static_cast<int>(COrvantaDlg::kTimerPeriodMs));
}

OrvantaWindow::~OrvantaWindow() = default;

QAction* OrvantaWindow::AddAction(QMenu* menu, const char* text, const char* name, std::function<void()> action) {
  QAction* item = menu->addAction(text);
  item->setObjectName(name);
  connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
  return item;
}

bool OrvantaWindow::Tick() {
  if (!dialog_.OnTimer()) return false;
  ShowText();
  return true;
}

void OrvantaWindow::ShowText() {
  log_->setPlainText(Latin1(dialog_.LogText()));
  log_->moveCursor(QTextCursor::End);
  log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
  // The text field lays out the new text later and may then grow its range once more.
  QTimer::singleShot(0, log_, [log = log_] { log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum()); });
}

void OrvantaWindow::SaveLog() {
  const std::string path = chooser_(this);
  if (!path.empty()) dialog_.SaveLog(path);
}

void OrvantaWindow::ClearLog() {
  if (!dialog_.ClearLog()) return;
  log_->clear();
}

void OrvantaWindow::About() {
  messageBox_.Show(dialog_.AboutText(), MessageBoxInterface::Buttons::Ok, "About Orvanta");
}

void OrvantaWindow::CloseConfirmed() {
  confirmed_ = true;
  close();
}

void OrvantaWindow::closeEvent(QCloseEvent* event) {
  if (!confirmed_) confirmed_ = dialog_.ConfirmExit();
  if (!confirmed_) {
    event->ignore();
    return;
  }
  timer_->stop();
  event->accept();
  emit exitConfirmed();
}
