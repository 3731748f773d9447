// The motor test dialog's model and its headless run over a real Kommunikator whose
// factory builds FakeMachines: "&Reinit" builds the configured machine through
// Kommunikator::Init on the dialog's init thread, and the status icon follows.
// ORVIX_CONCURRENCY_TEST: the init thread sets the icon beside the dialog's thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/DialogToolkit.h"
#include "app/MotorTestDialog.h"
#include "app/MotorTestHeadless.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/LinkHarness.h"
#include "platform/Thread.h"

namespace {

using Icon = MotorTestDialog::StatusIcon;
using ::testing::ElementsAre;

// The icons a dialog went through, in order.
class IconLog {
 public:
  explicit IconLog(MotorTestDialog& dialog) {
    dialog.SetListener([this](Icon icon) {
      std::lock_guard lock(mutex_);
      icons_.push_back(icon);
    });
  }
  std::vector<Icon> Icons() const {
    std::lock_guard lock(mutex_);
    return icons_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Icon> icons_;
};

LinkHarness::Config NoListeners(int32_t machineType = 777) {
  LinkHarness::Config config;
  config.startListeners = false;
  config.machineType = machineType;
  return config;
}

TEST(MotorTestDialogTest, OpensWithHomingSelectedAndNothingInitialised) {
  LinkHarness harness(NoListeners());
  MotorTestDialog dialog(harness.K());
  EXPECT_FALSE(dialog.IsStatusVisible());
  dialog.OnInitDialog();
  EXPECT_THAT(dialog.GetCommands(), ElementsAre("Choose Command", "Move to Paper Wagon", "Move to Plate Wagon",
                                                "Move to Veltrum", "Move to Pins", "Homing"));
  EXPECT_EQ(dialog.GetSelection(), MotorTestDialog::kHomingIndex);
  EXPECT_TRUE(dialog.IsStatusVisible());
  // Without "&Reinit" there is no machine: the timer never shows ready.
  for (int i = 0; i < 3; ++i) dialog.OnTimer();
  EXPECT_EQ(dialog.GetStatusIcon(), Icon::NotInitialised);
  EXPECT_EQ(harness.MachinesBuilt(), 0);

  // "Execute" only reads the index; no command reaches a machine.
  dialog.SetSelection(2);
  EXPECT_EQ(dialog.OnExecute(), 2);
  dialog.SetSelection(6);
  dialog.SetSelection(-1);
  EXPECT_EQ(dialog.GetSelection(), 2);
  dialog.OnCancel();
  EXPECT_TRUE(dialog.IsClosed());
}

TEST(MotorTestDialogTest, ReinitBuildsTheMachineThenTheAutomationIsReady) {
  LinkHarness harness(NoListeners());
  harness.HoldBuilds();
  MotorTestDialog dialog(harness.K());
  dialog.OnInitDialog();
  IconLog log(dialog);
  dialog.OnReinit();
  // Init runs on its own thread while the dialog's thread goes on.
  ASSERT_TRUE(harness.WaitBuildHeld());
  EXPECT_EQ(dialog.GetStatusIcon(), Icon::InitRunning);
  dialog.OnTimer();
  EXPECT_EQ(dialog.GetStatusIcon(), Icon::InitRunning);
  harness.ReleaseBuilds();
  ASSERT_TRUE(dialog.WaitInitThreads(10000));
  ASSERT_NE(harness.Machine(), nullptr);
  dialog.OnTimer();
  EXPECT_EQ(dialog.GetStatusIcon(), Icon::AutomationReady);
  EXPECT_THAT(log.Icons(), ElementsAre(Icon::InitRunning, Icon::AutomationReady));
}

TEST(MotorTestDialogTest, ABusyAutomationIsReadyAfterThirtySeconds) {
  LinkHarness harness(NoListeners());
  harness.OnMachine([](FakeMachine& machine) { machine.automationIdle = false; });
  MotorTestDialog dialog(harness.K());
  dialog.OnInitDialog();
  dialog.OnReinit();
  ASSERT_TRUE(dialog.WaitInitThreads(10000));
  dialog.OnTimer();  // the first busy answer starts the time
  EXPECT_EQ(dialog.GetStatusIcon(), Icon::InitRunning);
  harness.Env().Clock().Advance(Kommunikator::kAutomationBusyLongMs);
  dialog.OnTimer();
  EXPECT_EQ(dialog.GetStatusIcon(), Icon::AutomationReady);
}

TEST(MotorTestDialogTest, AFailedInitShowsNotInitialisedAgain) {
  struct Case {
    const char* what;
    int32_t machineType;
    int32_t code;
  };
  // 702: "MachineType" missing; 700: a type no machine class is built for.
  for (const Case& c : {Case{"no type", -1, 702}, Case{"unknown type", 4242, 700}}) {
    SCOPED_TRACE(c.what);
    LinkHarness harness(NoListeners(c.machineType));
    MotorTestDialog dialog(harness.K());
    dialog.OnInitDialog();
    IconLog log(dialog);
    dialog.OnReinit();
    ASSERT_TRUE(dialog.WaitInitThreads(10000));
    dialog.OnTimer();
    EXPECT_EQ(dialog.GetStatusIcon(), Icon::NotInitialised);
    EXPECT_THAT(log.Icons(), ElementsAre(Icon::InitRunning, Icon::NotInitialised));
    EXPECT_GE(LinkHarness::CountReports(c.code), 1);
  }
}

TEST(MotorTestDialogTest, SecondReinitWhileInitRunsGivesUpWith750) {
  LinkHarness harness(NoListeners());
  harness.HoldBuilds();
  MotorTestDialog dialog(harness.K());
  dialog.OnInitDialog();
  dialog.OnReinit();
  ASSERT_TRUE(harness.WaitBuildHeld());
  dialog.OnReinit();
  EXPECT_EQ(dialog.InitThreadsStarted(), 2);
  // The second Init waits 1000 ms on the program clock for the first, then reports 750.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LinkHarness::CountReports(750) == 0 && std::chrono::steady_clock::now() < deadline) {
    harness.Env().Clock().Advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(LinkHarness::CountReports(750), 1);
  harness.ReleaseBuilds();
  ASSERT_TRUE(dialog.WaitInitThreads(10000));
  EXPECT_EQ(harness.MachinesBuilt(), 1);
}

TEST(MotorTestDialogTest, AnInitThreadThatCannotStartShows158And706) {
  LinkHarness harness(NoListeners());
  MotorTestDialog::Options options;
  std::vector<std::string> asked;
  options.makeThread = [&](std::string name, std::function<int()>) -> std::unique_ptr<platform::Thread> {
    asked.push_back(std::move(name));
    return nullptr;  // the system could not make it
  };
  MotorTestDialog dialog(harness.K(), options);
  dialog.OnInitDialog();
  IconLog log(dialog);
  dialog.OnReinit();
  EXPECT_THAT(asked, ElementsAre("MotorTestThread"));
  EXPECT_EQ(dialog.GetStatusIcon(), Icon::NotInitialised);
  EXPECT_THAT(log.Icons(), ElementsAre(Icon::InitRunning, Icon::NotInitialised));
  const auto reports = TestEnvironment::ListEntries(706);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "MotorTestThread");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(dialog.InitThreadsStarted(), 0);
  EXPECT_EQ(harness.MachinesBuilt(), 0);
}

// The dialog's end is bounded: an Init held up past the bounds is let go with a report
// and finishes on its own shares of the icon and the Kommunikator.
TEST(MotorTestDialogTest, AnInitThreadThatOutlivesTheDialogIsLetGoWith736) {
  LinkHarness harness(NoListeners());
  harness.HoldBuilds();
  MotorTestDialog::Options options;
  options.initEndBoundMs = 50;
  options.exitGraceMs = 50;
  auto dialog = std::make_unique<MotorTestDialog>(harness.K(), options);
  dialog->OnInitDialog();
  dialog->OnReinit();
  ASSERT_TRUE(harness.WaitBuildHeld());
  const auto start = std::chrono::steady_clock::now();
  dialog.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const auto reports = TestEnvironment::ListEntries(736);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "MotorTestThread");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  harness.ReleaseBuilds();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((harness.Machine() == nullptr || harness.K().IsInitRunning()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_NE(harness.Machine(), nullptr) << "the let-go Init built the machine";
  EXPECT_FALSE(harness.K().IsInitRunning());
}

TEST(MotorTestHeadlessTest, RunsReinitAndReportsRunningThenReady) {
  LinkHarness harness(NoListeners());
  MotorTestDialog dialog(harness.K());
  int waits = 0;
  MotorTestHeadless run(dialog, [&](int64_t waitMs) {
    EXPECT_EQ(waitMs, MotorTestDialog::kTimerMs);
    ++waits;
    // Stop once ready (or after a generous number of ticks); a short real wait lets Init run.
    if (dialog.GetStatusIcon() == Icon::AutomationReady || waits > 2000) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  });
  run.Run();
  EXPECT_TRUE(dialog.IsClosed());
  EXPECT_EQ(dialog.GetStatusIcon(), Icon::AutomationReady);
  EXPECT_EQ(harness.MachinesBuilt(), 1);
  std::vector<std::string> lines;
  for (const Error& e : TestEnvironment::ListEntries(2029))
    if (e.GetInfo().rfind("Motor test: ", 0) == 0) lines.push_back(e.GetInfo());
  EXPECT_THAT(lines, ElementsAre("Motor test: Machine Status 158 (not initialised)",
                                 "Motor test: Machine Status 156 (initialisation running)",
                                 "Motor test: Machine Status 157 (automation ready)",
                                 "Motor test: closed with Machine Status 157"));
}

// A toolkit that cannot show the dialog.
class NoWindowToolkit : public DialogToolkit {
 public:
  MessageBoxInterface& MessageBox() override { return box; }
  CommandOutputFactory OutputWindows() override { return {}; }
  bool CreateMainWindow(COrvantaDlg&) override { return false; }
  void RunMainWindow() override {}
  void DestroyMainWindow() override {}
  StderrMessageBox box;
};

TEST(MotorTestDialogTest, AToolkitWithoutTheDialogReportsNoDialog) {
  LinkHarness harness(NoListeners());
  NoWindowToolkit toolkit;
  MotorTestDialog::RunModal(harness.K(), toolkit);
  EXPECT_EQ(LinkHarness::CountReports(10001, "No Dialog!"), 1);
  EXPECT_EQ(harness.MachinesBuilt(), 0);
}

}  // namespace
