// The motor test window over its model, offscreen: the list with "Homing" selected, the
// status icon following "&Reinit" through a real Kommunikator that builds a fake
// machine, and Cancel closing the model.
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "app/MotorTestDialog.h"
#include "app/ui/MotorTestWindow.h"
#include "tests/support/LinkHarness.h"

namespace {

using Icon = MotorTestDialog::StatusIcon;

QApplication& App() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "MotorTestWindow_test";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

bool ProcessUntil(const std::function<bool()>& done, int64_t boundMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

LinkHarness::Config Config(int32_t machineType) {
  LinkHarness::Config config;
  config.startListeners = false;
  config.machineType = machineType;
  return config;
}

TEST(MotorTestWindowTest, ShowsTheListAndFollowsReinitToReady) {
  App();
  LinkHarness harness(Config(777));
  MotorTestDialog dialog(harness.K());
  MotorTestWindow window(dialog);
  window.show();
  EXPECT_EQ(window.windowTitle(), "Dialog");
  ASSERT_EQ(window.CommandList()->count(), 6);
  EXPECT_EQ(window.CommandList()->currentText(), "Homing");
  EXPECT_EQ(window.ReinitButton()->text(), "&Reinit");
  EXPECT_EQ(window.ShownIcon(), Icon::NotInitialised);
  EXPECT_TRUE(window.StatusIcon()->isVisible());
  EXPECT_EQ(window.StatusIcon()->toolTip(), "158 (not initialised)");

  window.CommandList()->setCurrentIndex(1);
  EXPECT_EQ(dialog.GetSelection(), 1);

  window.ReinitButton()->click();
  EXPECT_NE(window.ShownIcon(), Icon::NotInitialised);
  ASSERT_TRUE(dialog.WaitInitThreads(10000));
  // The window's own 500 ms timer asks the automation.
  EXPECT_TRUE(ProcessUntil([&] { return window.ShownIcon() == Icon::AutomationReady; }));
  EXPECT_EQ(window.StatusIcon()->toolTip(), "157 (automation ready)");
  EXPECT_EQ(harness.MachinesBuilt(), 1);

  bool closed = false;
  QObject::connect(&window, &MotorTestWindow::closed, [&] { closed = true; });
  window.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(dialog.IsClosed());
}

TEST(MotorTestWindowTest, AFailedInitShowsNotInitialisedThroughTheGuiThread) {
  App();
  LinkHarness harness(Config(-1));  // no "MachineType": Init fails with 702
  MotorTestDialog dialog(harness.K());
  MotorTestWindow window(dialog);
  window.show();
  window.ReinitButton()->click();
  ASSERT_TRUE(dialog.WaitInitThreads(10000));
  EXPECT_TRUE(ProcessUntil([&] { return window.ShownIcon() == Icon::NotInitialised; }));
  window.close();
  EXPECT_TRUE(dialog.IsClosed());
}

}  // namespace
