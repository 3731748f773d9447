// The Qt main window over its model: offscreen (QT_QPA_PLATFORM=offscreen) it shows a
// reported line, runs its menus and its confirmations; the Qt toolkit shows a
// diagnostic's real output and ends on SIGTERM; under Xvfb the window is drawn on a real
// X server and a screenshot of it is written into the build folder.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <deque>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/COrvantaDlg.h"
#include "app/CommandRunner.h"
#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "app/ui/CommandOutputWindow.h"
#include "app/ui/OrvantaWindow.h"
#include "app/ui/QtToolkit.h"
#include "platform/Process.h"
#include "platform/TerminationSignals.h"

// The X platform plugin's session bus library keeps a buffer until exit; not ours, and
// LeakSanitizer (ASan builds) would end the child run with it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kShotVariable = "ORVIX_XVFB_SHOT";

QApplication& App() {
  // The Xvfb child draws on the X server it was given; every other run offscreen.
  if (std::getenv(kShotVariable) == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "OrvantaWindow_test";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

// Runs the event loop until done() or the bound passed.
bool ProcessUntil(const std::function<bool()>& done, int64_t boundMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class ScriptedMessageBox : public MessageBoxInterface {
 public:
  Answer Show(const std::string& text, Buttons, const std::string& caption) override {
    texts.push_back(text);
    captions.push_back(caption);
    if (answers.empty()) return Answer::Ok;
    const Answer a = answers.front();
    answers.pop_front();
    return a;
  }
  std::vector<std::string> texts;
  std::vector<std::string> captions;
  std::deque<Answer> answers;
};

class RecordingStarter : public ProcessStarter {
 public:
  bool Start(const CommandRequest& request) override {
    requests.push_back(request);
    return true;
  }
  void EndAll() override {}
  std::vector<CommandRequest> requests;
};

QString Plain(const QPlainTextEdit* edit) { return edit->toPlainText(); }

class WindowTest : public ::testing::Test {
 protected:
  QAction* Action(const char* name) {
    QAction* action = window.findChild<QAction*>(name);
    EXPECT_NE(action, nullptr) << name;
    return action;
  }

  QApplication& app = App();  // before any widget
  TestEnvironment env;
  ScriptedMessageBox box;
  RecordingStarter starter;
  COrvantaDlg dialog{box, starter};
  std::string savePath;
  OrvantaWindow window{dialog, box, [this](QWidget*) { return savePath; }};
};

TEST_F(WindowTest, ShowsAReportedLineAfterTheTimerAndScrollsToTheEnd) {
  dialog.AppendText(dialog.StartupText());
  window.show();
  EXPECT_EQ(window.windowTitle(), "Orvanta");
  EXPECT_EQ(window.geometry().size(), QSize(400, 150));
  for (int i = 0; i < 40; ++i) Error(Error::WARNING, 702, -1, "line %d in the log window", i);
  // The window's own 500 ms timer brings the lines in.
  ASSERT_TRUE(ProcessUntil([&] { return Plain(window.LogControl()).contains("line 39 in the log window"); }));
  EXPECT_TRUE(Plain(window.LogControl()).contains("line 0 in the log window"));
  EXPECT_EQ(dialog.RebuildCount(), 1);
  QScrollBar* bar = window.LogControl()->verticalScrollBar();
  EXPECT_TRUE(ProcessUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }))
      << bar->value() << " of " << bar->maximum();
  EXPECT_FALSE(window.Tick()) << "no change, no rebuild";
}

TEST_F(WindowTest, MenusAsTheDialogHasThem) {
  std::vector<std::string> titles;
  for (QAction* menu : window.menuBar()->actions()) titles.push_back(menu->text().toStdString());
  EXPECT_THAT(titles, ElementsAre("&File", "&Edit", "E&xtra", "&Info"));
  auto items = [](QMenu* menu) {
    std::vector<std::string> texts;
    for (QAction* a : menu->actions()) texts.push_back(a->text().toStdString());
    return texts;
  };
  const QList<QAction*> menus = window.menuBar()->actions();
  EXPECT_THAT(items(menus[0]->menu()), ElementsAre("&Save Log...", "E&xit..."));
  EXPECT_THAT(items(menus[1]->menu()), ElementsAre("&Copy", "&Select All", "&Clear Log...", "&Find..."));
  EXPECT_THAT(items(menus[2]->menu()),
              ElementsAre("&Ping HeadPC", "&Telnet HeadPC", "Show &IPConfig", "Show &DHCP Server Log"));
  EXPECT_THAT(items(menus[2]->menu()->actions()[0]->menu()), ElementsAre("&First", "&Second"));
  EXPECT_THAT(items(menus[3]->menu()), ElementsAre("&About..."));
}

TEST_F(WindowTest, ClearLogCancelKeepsTheTextOkClearsTheControl) {
  Error(702, "to be cleared", Error::WARNING);
  ASSERT_TRUE(window.Tick());
  box.answers = {MessageBoxInterface::Answer::Cancel};
  Action("actionClearLog")->trigger();
  EXPECT_TRUE(Plain(window.LogControl()).contains("to be cleared"));
  box.answers = {MessageBoxInterface::Answer::Ok};
  Action("actionClearLog")->trigger();
  EXPECT_TRUE(Plain(window.LogControl()).isEmpty());
  EXPECT_THAT(box.texts, ElementsAre(COrvantaDlg::kClearLogQuestion, COrvantaDlg::kClearLogQuestion));
}

TEST_F(WindowTest, ExitAsksAndCancelKeepsTheWindow) {
  int confirmed = 0;
  QObject::connect(&window, &OrvantaWindow::exitConfirmed, [&] { ++confirmed; });
  window.show();
  box.answers = {MessageBoxInterface::Answer::Cancel};
  Action("actionExit")->trigger();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(confirmed, 0);
  box.answers = {MessageBoxInterface::Answer::Ok};
  window.close();  // the window's close button takes the same way
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(box.texts.size(), 2u);

  // A termination signal closes without asking.
  window.show();
  window.CloseConfirmed();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(box.texts.size(), 2u);
}

TEST_F(WindowTest, PingFirstWithoutAddressReports601AndStartsNothing) {
  Action("actionPingFirst")->trigger();
  EXPECT_TRUE(starter.requests.empty());
  const std::vector<Error> reports = TestEnvironment::ListEntries(601);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Heads\\FirstHead\\HeadPC\\IP-Address");

  RegistryAccess().WriteString(std::string(kRegistryRootKey) + "Heads\\SecondHead\\HeadPC\\", "IP-Address",
                               "127.0.0.12");
  Action("actionTelnetSecond")->trigger();
  ASSERT_EQ(starter.requests.size(), 1u);
  EXPECT_THAT(starter.requests[0].argv, ElementsAre("telnet", "--", "127.0.0.12"));
}

TEST_F(WindowTest, DhcpLogItemFollowsTheRegistry) {
  QAction* item = Action("actionDhcpLog");
  EXPECT_FALSE(item->isEnabled());
  RegistryAccess().WriteString(kRegistryRootKey, COrvantaDlg::kDhcpLogValue, "/var/log/dhcpd.log");
  QMenu* extra = window.menuBar()->actions()[2]->menu();
  emit extra->aboutToShow();
  EXPECT_TRUE(item->isEnabled());
  item->trigger();
  ASSERT_EQ(starter.requests.size(), 1u);
  EXPECT_EQ(starter.requests[0].argv.back(), "/var/log/dhcpd.log");
}

TEST_F(WindowTest, SaveLogWritesTheChosenFileAndCancelWritesNothing) {
  dialog.AppendText("saved text\n");
  savePath = "";
  Action("actionSaveLog")->trigger();
  EXPECT_TRUE(std::filesystem::is_empty(env.Dir()) || !std::filesystem::exists("Veltrum.log"));
  savePath = env.Dir() + "/Veltrum.log";
  Action("actionSaveLog")->trigger();
  EXPECT_EQ(TestEnvironment::ReadFile(savePath), "saved text\n");
}

TEST_F(WindowTest, AboutShowsTheReleaseText) {
  Action("actionAbout")->trigger();
  ASSERT_EQ(box.texts.size(), 1u);
  EXPECT_EQ(box.texts[0], dialog.AboutText());
  EXPECT_EQ(box.captions[0], "About Orvanta");
  Action("actionFind")->trigger();
  EXPECT_EQ(box.texts.back(), "Not implemented yet!");
}

// The Qt toolkit with the real command runner: a diagnostic's output in its own window.
TEST(QtToolkitTest, IPConfigOutputAppearsInItsWindow) {
  App();
  TestEnvironment env;
  platform::ProgramTable::Instance().Set("ipconfig", {"printf", "inet 127.0.0.1/8 scope host lo\\n"});
  int argc = 1;
  char name[] = "x";
  char* argv[] = {name, nullptr};
  QtToolkit toolkit(argc, argv);
  CommandRunner runner(toolkit.OutputWindows());
  COrvantaDlg dialog(toolkit.MessageBox(), runner);
  ASSERT_TRUE(toolkit.CreateMainWindow(dialog));
  QAction* ipconfig = toolkit.Window()->findChild<QAction*>("actionIPConfig");
  ASSERT_NE(ipconfig, nullptr);
  ipconfig->trigger();
  ASSERT_EQ(toolkit.OutputWindowList().size(), 1u);
  CommandOutputWindow* output = toolkit.OutputWindowList()[0];
  EXPECT_EQ(output->windowTitle(), "IPConfig");
  EXPECT_TRUE(ProcessUntil([&] { return output->IsFinished(); }));
  EXPECT_TRUE(output->Text().contains("inet 127.0.0.1/8 scope host lo"));
  EXPECT_TRUE(output->Text().contains("[ended with exit code 0]"));
  runner.EndAll();
  toolkit.DestroyMainWindow();
  EXPECT_TRUE(toolkit.OutputWindowList().empty());
  platform::ProgramTable::Instance().Set("ipconfig", {"ip", "address", "show"});
}

TEST(QtToolkitTest, SigtermIsAConfirmedExit) {
  App();
  ASSERT_TRUE(platform::TerminationSignals::BlockInProcess());
  TestEnvironment env;
  int argc = 1;
  char name[] = "x";
  char* argv[] = {name, nullptr};
  QtToolkit toolkit(argc, argv);
  RecordingStarter starter;
  COrvantaDlg dialog(toolkit.MessageBox(), starter);
  ASSERT_TRUE(toolkit.CreateMainWindow(dialog));
  bool fallback = false;
  QTimer::singleShot(0, [] { ::raise(SIGTERM); });
  // Should the signal not arrive, end the loop all the same so that the test fails, not hangs.
  QTimer::singleShot(10000, toolkit.Window(), [&] {
    fallback = true;
    toolkit.Window()->CloseConfirmed();
  });
  toolkit.RunMainWindow();
  EXPECT_FALSE(fallback);
  EXPECT_FALSE(toolkit.Window()->isVisible());
  EXPECT_FALSE(TestEnvironment::ListEntries(2029).empty());
}

// Under Xvfb: the test program runs itself (the disabled case below) inside xvfb-run,
// which draws the window on a real X server and writes a screenshot of the screen.
TEST(OrvantaWindowXvfb, ScreenshotUnderXvfb) {
  bool found = false;
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    size_t start = 0;
    while (start <= dirs.size() && !found) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string dir = dirs.substr(start, end - start);
      found = !dir.empty() && ::access((dir + "/xvfb-run").c_str(), X_OK) == 0;
      start = end + 1;
    }
  }
  if (!found) GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh installs it)";

  const std::string shot = ORVIX_BINARY_DIR "/orvanta-window-xvfb.png";
  std::filesystem::remove(shot);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  platform::ProcessOptions options;
  options.captureOutput = true;
  std::unique_ptr<platform::Process> child = platform::Process::Start(
      {"xvfb-run", "-a", "-s", "-screen 0 800x600x24", "env", "QT_QPA_PLATFORM=xcb",
       std::string(kShotVariable) + "=" + shot, self, "--gtest_also_run_disabled_tests",
       "--gtest_filter=OrvantaWindowXvfb.DISABLED_ChildDrawsTheWindow"},
      options);
  ASSERT_NE(child, nullptr);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && child->ReadOutput(output, 200)) {
  }
  int code = -1;
  ASSERT_TRUE(child->Wait(5000, &code)) << output;
  ASSERT_EQ(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test"));

  QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull()) << shot;
  EXPECT_EQ(image.size(), QSize(800, 600));
  // Not a blank screen: the window and its text are there.
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 3u);
}

TEST(OrvantaWindowXvfb, DISABLED_ChildDrawsTheWindow) {
  const char* shot = std::getenv(kShotVariable);
  ASSERT_NE(shot, nullptr);
  App();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  TestEnvironment env;
  ScriptedMessageBox box;
  RecordingStarter starter;
  COrvantaDlg dialog(box, starter);
  OrvantaWindow window(dialog, box);
  window.resize(700, 300);
  window.show();
  Error(Error::WARNING, 702, -1, "reported line under Xvfb");
  ASSERT_TRUE(ProcessUntil([&] { return Plain(window.LogControl()).contains("reported line under Xvfb"); }));
  ASSERT_TRUE(ProcessUntil([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }));
  // A few more rounds so that the text is painted before the screen is read.
  ProcessUntil([] { return false; }, 300);
  const QPixmap screen = window.screen()->grabWindow(0);
  ASSERT_FALSE(screen.isNull());
  ASSERT_TRUE(screen.save(QString::fromUtf8(shot), "PNG"));
}

}  // namespace
