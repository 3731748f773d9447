// ORVIX_CONCURRENCY_TEST: connection threads, command threads and the init mutex also run under ThreadSanitizer.
// The coordinator core: Init, shut-down, jobs, status, and the machine's shared owner.
// Machines are FakeMachines built by the harness's factory for MachineType 777.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/Kommunikator.h"
#include "app/interfaces/MachineInterface.h"
#include "app/RegistryAccess.h"
#include "app/UserLogin.h"
#include "platform/Process.h"
#include "tests/support/LinkHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& condition, int64_t timeoutMs = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

LinkHarness::Config NoListeners() {
  LinkHarness::Config config;
  config.startListeners = false;
  return config;
}

// The power-off command replaced by one that appends a line to a file, for the test's life.
class FakePowerOff {
 public:
  explicit FakePowerOff(const std::string& dir, int exitCode = 0)
      : file_(dir + "/poweroff.log"), saved_(platform::ProgramTable::Instance().Map("shutdown")) {
    platform::ProgramTable::Instance().Set(
        "shutdown", {"/bin/sh", "-c", "echo off >> \"$0\"; exit " + std::to_string(exitCode), file_});
  }
  ~FakePowerOff() { platform::ProgramTable::Instance().Set("shutdown", saved_); }
  int Runs() const {
    std::ifstream in(file_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  std::string file_;
  std::vector<std::string> saved_;
};

TEST(KommunikatorInit, BuildsTheConfiguredMachineAndReportsVersionAndComputer) {
  LinkHarness h(NoListeners());
  EXPECT_EQ(h.K().GetMachineHolder().GetMachineType(), MachineHolder::kNoMachineType);
  ASSERT_TRUE(h.K().Init());
  ASSERT_TRUE(h.Machine());
  EXPECT_EQ(h.Machine()->SharedLog(), h.MachineLogs().back()) << "the coordinator holds the machine it built";
  EXPECT_EQ(h.K().GetMachineHolder().GetMachineType(), 777);
  EXPECT_EQ(h.K().GetMachineHolder().GetAutomationType(), 0);
  EXPECT_EQ(h.K().GetMachineHolder().GetHeadCount(), 2);
  EXPECT_TRUE(h.K().GetWorkflowManager());
  EXPECT_EQ(LinkHarness::CountReports(2024), 1);
  EXPECT_EQ(LinkHarness::CountReports(1003, h.K().GetVersionText()), 1);
  EXPECT_EQ(LinkHarness::CountReports(2025, h.K().GetComputerName()), 1);
  const auto log = h.MachineLogs().at(0);
  EXPECT_TRUE(log->Contains("Machine.SetAutoStartReadyOutput(true)"));
  EXPECT_TRUE(log->Contains("Machine.ResetAutoStartOutputs()"));
}

TEST(KommunikatorInit, UnknownMachineTypeReports700AndBuildsNothing) {
  for (int32_t type : {2, 15}) {  // 2 is outside the table; 15 names a class this build lacks
    SCOPED_TRACE(type);
    LinkHarness::Config config = NoListeners();
    config.machineType = type;
    LinkHarness h(config);
    EXPECT_FALSE(h.K().Init());
    EXPECT_FALSE(h.K().GetMachine());
    EXPECT_EQ(h.MachinesBuilt(), 0);
    EXPECT_EQ(LinkHarness::CountReports(700, "Init aborted."), 1);
    EXPECT_TRUE(h.K().GetWorkflowManager()) << "the new workflow manager stays";
    EXPECT_EQ(h.K().GetMachineHolder().GetMachineType(), MachineHolder::kNoMachineType);
  }
  EXPECT_STREQ(MachineFactory::ClassName(15, 1), "Machine66X6");
  EXPECT_STREQ(MachineFactory::ClassName(15, 3), "Machine66X8");
  EXPECT_STREQ(MachineFactory::ClassName(5, 3), "Machine66X3");
  EXPECT_EQ(MachineFactory::ClassName(2, 0), nullptr);
}

TEST(KommunikatorInit, MissingTypeValueReports702) {
  LinkHarness::Config config = NoListeners();
  config.machineType = -1;
  LinkHarness h(config);
  EXPECT_FALSE(h.K().Init());
  EXPECT_EQ(LinkHarness::CountReports(702, "MachineType"), 1);
  EXPECT_EQ(LinkHarness::CountReports(702, "Init aborted."), 1);
  EXPECT_FALSE(h.K().GetMachine());
}

TEST(KommunikatorInit, ConstructorFailureLeavesNoMachine) {
  LinkHarness h(NoListeners());
  h.OnMachine([](FakeMachine&) { throw Error(4500, "machine construction", Error::FATAL); });
  EXPECT_FALSE(h.K().Init());
  EXPECT_FALSE(h.K().GetMachine());
  EXPECT_EQ(LinkHarness::CountReports(4500, "Init aborted."), 1);
  EXPECT_FALSE(h.K().IsInitRunning());
}

TEST(KommunikatorInit, ReplacingAMachineKeepsPoweredHeadsAndServiceFlags) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  {
    auto first = h.Machine();
    first->heads[0]->electronicsOn = true;  // only the first head is powered
    first->heads[1]->lightSourceHold = true;
    first->heads[0]->shutterHold = true;
  }
  ASSERT_TRUE(h.K().Init());
  const auto logs = h.MachineLogs();
  ASSERT_EQ(logs.size(), 2u);
  const auto& old = *logs[0];
  EXPECT_TRUE(old.Contains("Machine.SetAutoStartReadyOutput(false)"));
  EXPECT_TRUE(old.Contains("Machine.Shutdown()"));
  EXPECT_TRUE(old.Contains("Head0.SwitchHeadLogic(false)"));
  EXPECT_TRUE(old.Contains("Head0.SwitchHeadElectronics(true)"));
  EXPECT_FALSE(old.Contains("Head1.SwitchHeadElectronics(true)"));
  EXPECT_TRUE(old.Contains("Machine.Destroyed()"));
  EXPECT_EQ(h.WorkflowLogs().at(0)->Count("WorkflowManager.Destroyed()"), 1);

  auto second = h.Machine();
  ASSERT_TRUE(second);
  const auto& now = *logs[1];
  EXPECT_TRUE(now.Contains("Head0.SwitchHeadLogic(true)"));
  EXPECT_TRUE(now.Contains("Head1.SwitchHeadLogic(false)"));
  EXPECT_TRUE(second->heads[1]->lightSourceHold);
  EXPECT_TRUE(second->heads[0]->shutterHold);
  EXPECT_FALSE(second->heads[0]->lightSourceHold);
}

TEST(KommunikatorInit, SecondConcurrentInitGivesUpAfterAboutOneSecond) {
  LinkHarness h(NoListeners());
  h.HoldBuilds();
  std::atomic<bool> firstResult{false};
  std::thread first([&] { firstResult = h.K().Init(); });
  ASSERT_TRUE(h.WaitBuildHeld());
  EXPECT_TRUE(h.K().IsInitRunning());
  MACHINESTATUSSTRUCT status;
  status.plateTemperature = 42.0f;
  EXPECT_FALSE(h.K().GetStatus(status, MessageHeader{}, true)) << "no status while Init runs";
  EXPECT_EQ(status.plateTemperature, 42.0f) << "the record stays untouched";

  const auto before = Clock::now();
  EXPECT_FALSE(h.K().Init());
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
  EXPECT_GE(waited, 900);
  EXPECT_LT(waited, 3000);
  EXPECT_EQ(LinkHarness::CountReports(750, "Previous initialization is still running."), 1);
  EXPECT_TRUE(h.K().IsInitRunning()) << "the waiting Init leaves the running one's flag alone";

  h.ReleaseBuilds();
  first.join();
  EXPECT_TRUE(firstResult);
  EXPECT_FALSE(h.K().IsInitRunning());
  EXPECT_EQ(h.MachinesBuilt(), 1);
}

TEST(KommunikatorShutdown, SystemShutdownTwicePowersOffOnce) {
  LinkHarness h(NoListeners());
  FakePowerOff powerOff(h.Env().Dir());
  ASSERT_TRUE(h.K().Init());
  EXPECT_TRUE(h.K().Shutdown(true));
  const auto log = h.MachineLogs().at(0);
  EXPECT_TRUE(log->Contains("Machine.MoveHeadsToPark()"));
  EXPECT_TRUE(log->Contains("Machine.ParkAutomation()"));
  EXPECT_TRUE(log->Contains("Machine.Destroyed()"));
  EXPECT_FALSE(h.K().GetMachine());
  EXPECT_FALSE(h.K().GetWorkflowManager());
  EXPECT_EQ(powerOff.Runs(), 1);

  EXPECT_TRUE(h.K().Shutdown(true));
  EXPECT_EQ(powerOff.Runs(), 1) << "the computer is powered off once per run";
  EXPECT_EQ(LinkHarness::CountReports(2029, "Starting system shutdown"), 1);
}

TEST(KommunikatorShutdown, FailedPowerOffIsReportedAndNotRepeated) {
  LinkHarness h(NoListeners());
  FakePowerOff powerOff(h.Env().Dir(), 1);
  EXPECT_FALSE(h.K().ShutdownSystem());
  EXPECT_EQ(LinkHarness::CountReports(10001, "Error while starting the system shutdown."), 1);
  EXPECT_EQ(LinkHarness::CountReports(2029, "catch(...) in Kommunikator::Shutdown()"), 1);
  EXPECT_TRUE(h.K().ShutdownSystem());
  EXPECT_EQ(powerOff.Runs(), 1);
}

TEST(KommunikatorShutdown, ShutdownWithoutSystemKeepsTheProgramAndInitBuildsAgain) {
  LinkHarness h(NoListeners());
  FakePowerOff powerOff(h.Env().Dir());
  EXPECT_FALSE(h.K().ShutdownMachine()) << "false without a machine";
  ASSERT_TRUE(h.K().Init());
  h.Machine()->ThrowOn("Shutdown", 4500);
  EXPECT_TRUE(h.K().Shutdown(false));
  EXPECT_EQ(LinkHarness::CountReports(2029, "Exception while machine shutdown running"), 1);
  EXPECT_FALSE(h.MachineLogs().at(0)->Contains("Machine.MoveHeadsToPark()"));
  EXPECT_FALSE(h.K().GetMachine());
  EXPECT_EQ(powerOff.Runs(), 0);
  ASSERT_TRUE(h.K().Init());
  EXPECT_TRUE(h.K().GetMachine());
}

TEST(KommunikatorMachineOwner, DeleteWaitsForARunningOperation) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  std::shared_ptr<MachineInterface> inUse = h.K().GetMachine();
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    h.K().DeleteMachine();
    deleted = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return h.K().GetMachine() == nullptr; })) << "the owner lets go at once";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a chance to delete too early
  EXPECT_FALSE(deleted);
  EXPECT_FALSE(h.MachineLogs().at(0)->Contains("Machine.Destroyed()"));
  inUse->GetHeadCount();  // still usable
  inUse.reset();
  deleter.join();
  EXPECT_TRUE(h.MachineLogs().at(0)->Contains("Machine.Destroyed()"));
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
}

TEST(KommunikatorMachineOwner, MachineStillInUseAfterTheBoundGoesWithItsLastUser) {
  LinkHarness::Config config = NoListeners();
  config.machineReleaseBoundMs = 50;
  LinkHarness h(config);
  ASSERT_TRUE(h.K().Init());
  std::shared_ptr<MachineInterface> inUse = h.K().GetMachine();
  h.K().DeleteMachine();
  EXPECT_EQ(LinkHarness::CountReports(736, "still in use"), 1);
  EXPECT_FALSE(h.MachineLogs().at(0)->Contains("Machine.Destroyed()"));
  inUse.reset();
  EXPECT_TRUE(h.MachineLogs().at(0)->Contains("Machine.Destroyed()"));
}

// What escapes a machine's destructor is reported as the deletion's failure, and Init
// goes on to build the next machine.
TEST(KommunikatorMachineOwner, FailingMachineDestructorIsReportedAndInitContinues) {
  struct Case {
    const char* name;
    bool error;  // an Error escapes; else another exception
    int32_t code;
    const char* info;
  };
  const Case cases[] = {
      {"Error", true, 4711, "Error in \"Kommunikator::DeleteMachine\". Init will continue."},
      {"other", false, 10001, "System Error in \"Kommunikator::DeleteMachine\". Init will continue."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h(NoListeners());
    int built = 0;
    h.OnMachine([&](FakeMachine& machine) {
      if (++built != 1) return;  // only the first one fails
      if (c.error)
        machine.ThrowOn("Destroyed", 4711);
      else
        machine.throwOtherWhenDestroyed = true;
    });
    ASSERT_TRUE(h.K().Init());
    ASSERT_TRUE(h.K().Init());  // replaces (and so deletes) the first machine
    EXPECT_TRUE(h.MachineLogs().at(0)->Contains("Machine.Destroyed()"));
    ASSERT_EQ(h.MachinesBuilt(), 2);
    ASSERT_TRUE(h.Machine());
    EXPECT_EQ(h.Machine()->SharedLog(), h.MachineLogs().at(1)) << "the coordinator holds the second machine";
    std::vector<Error> reports;
    for (const Error& e : TestEnvironment::ListEntries(c.code))
      if (e.GetInfo() == c.info) reports.push_back(e);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetLevel(), Error::DEBUG);
    EXPECT_EQ(LinkHarness::CountReports(736), 0) << "the deletion completed";
    EXPECT_EQ(LinkHarness::CountReports(700) + LinkHarness::CountReports(10001, "Init aborted."), 0);
  }
}

// A command that does not end within the bound is let go with a report. It runs on its
// own share of the Kommunikator, which its owner has closed (no machine, no new Init) and
// which goes with the command's end. ASan and TSan watch the late command's touches.
TEST(KommunikatorCommands, CommandThreadThatOutlivesItsOwnerTouchesNothingFreed) {
  struct Seen {
    std::atomic<bool> machine{true};
    std::atomic<bool> init{true};
    std::string version;  // written before done is set
  };
  auto seen = std::make_shared<Seen>();
  auto gate = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
  auto done = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
  auto table = std::make_shared<DispatchTable>();
  table->AddCommand(1234, DispatchTable::Signal::BeforeWork, [seen, gate, done](CommandContext& c) {
    platform::WaitOne(*gate, 10000, false);  // deaf to the exit request
    Kommunikator& k = c.GetKommunikator();
    seen->machine = k.GetMachine() != nullptr;
    seen->init = k.Init();
    seen->version = k.GetVersionText();
    done->Set();
  });
  LinkHarness::Config config = NoListeners();
  config.dispatch = table;
  config.commandEndBoundMs = 50;
  LinkHarness h(config);
  ASSERT_TRUE(h.K().Init());
  const std::string version = h.K().GetVersionText();
  const std::weak_ptr<Kommunikator> weak = h.K().weak_from_this();
  guiclient::Message command;
  command.code = 1234;
  h.K().ProcessMessage(command.Text());  // acknowledged at once; the command waits
  ASSERT_EQ(h.K().GetMessageProcessor().RunningCommandCount(), 1);

  h.ReleaseKommunikator();
  EXPECT_EQ(LinkHarness::CountReports(736, "CommandExecution"), 1);
  EXPECT_TRUE(h.MachineLogs().at(0)->Contains("Machine.Destroyed()")) << "closed at the owner's end";
  EXPECT_FALSE(weak.expired()) << "the command's share keeps it";
  EXPECT_EQ(weak.lock()->GetMachine(), nullptr) << "closed: no machine held";

  gate->Set();
  ASSERT_EQ(platform::WaitOne(*done, 5000, false).status, platform::WaitStatus::Object);
  EXPECT_FALSE(seen->machine);
  EXPECT_FALSE(seen->init) << "a closed coordinator builds nothing";
  EXPECT_EQ(seen->version, version);
  EXPECT_EQ(h.MachinesBuilt(), 1);
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); })) << "freed with the command's end";
}

TEST(KommunikatorJobs, AutoJobIsLoggedStampedQueuedAndTakenByTheMachine) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(UserLogin::Instance().ExecuteCommand(UserLogin::kLogin, "anna", "3"));
  EXPECT_FALSE(h.K().StartExposure()) << "no machine yet";

  EXPOSUREJOBSTRUCT automatic;
  SetText(automatic.fileName, "/jobs/plate1.tif");
  automatic.dockpoint = -1;
  EXPOSUREJOBSTRUCT manual;
  SetText(manual.fileName, "/jobs/plate2.tif");
  manual.dockpoint = 2;
  ASSERT_TRUE(h.K().AddJob(automatic));
  ASSERT_TRUE(h.K().AddJob(manual));
  EXPECT_EQ(LinkHarness::CountReports(2028, "Auto-Job: /jobs/plate1.tif"), 1);
  EXPECT_EQ(LinkHarness::CountReports(2028, "/jobs/plate2.tif"), 1);
  const auto queued = h.K().GetJobQueue().Copy();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(GetText(queued[0].userName), "anna");

  ASSERT_TRUE(h.K().Init());
  EXPECT_TRUE(h.K().StartExposure());
  auto machine = h.Machine();
  EXPECT_TRUE(machine->exposureRunning);
  EXPECT_EQ(machine->jobList.GetCount(), 2);
  EXPECT_TRUE(h.K().GetJobQueue().Copy().empty());

  h.K().CancelExposure();
  EXPECT_TRUE(machine->Log().Contains("Machine.CancelExposure()"));
  EXPECT_EQ(LinkHarness::CountReports(2033), 1);
  EXPECT_EQ(LinkHarness::CountReports(2022, "Cancel exposure"), 1);
  machine->exposureRunning = false;
  h.K().CancelExposure();
  EXPECT_EQ(machine->Log().Count("Machine.CancelExposure"), 1) << "nothing to cancel";
  UserLogin::Instance().ExecuteCommand(UserLogin::kLogout, "", "");
}

TEST(KommunikatorStatus, FillsTheCoordinatorsShare) {
  LinkHarness h(NoListeners());
  MACHINESTATUSSTRUCT status;
  EXPECT_FALSE(h.K().GetStatus(status, MessageHeader{}, true)) << "no machine";
  ASSERT_TRUE(h.K().Init());
  const SystemMeter& meter = h.K().GetSystemMeter();
  ASSERT_TRUE(WaitUntil([&] { return meter.DiskFree() >= 0.0f && meter.MemoryFree() >= 0.0f; })) << "the meter measures";
  ASSERT_TRUE(UserLogin::Instance().ExecuteCommand(UserLogin::kLogin, "bert", "7"));
  MACHINESTATUSSTRUCT fromMachine;
  fromMachine.plateTemperature = 21.5f;
  fromMachine.systemValid = 0;
  h.Machine()->SetStatus(fromMachine);

  ASSERT_TRUE(h.K().GetStatus(status, MessageHeader{}, true));
  EXPECT_EQ(status.plateTemperature, 21.5f);
  EXPECT_EQ(status.systemValid, 1);
  EXPECT_GE(status.diskFree, 0.0f);
  EXPECT_LE(status.diskFree, 100.0f);
  EXPECT_GT(status.memoryFree, 0.0f);
  EXPECT_EQ(status.noUser, 0);
  EXPECT_EQ(status.userName, "bert");
  EXPECT_EQ(status.userLevel, 7);
  EXPECT_TRUE(h.MachineLogs().at(0)->Contains("Machine.ClearReportedStatusEvents(0)"));
  UserLogin::Instance().ExecuteCommand(UserLogin::kLogout, "", "");

  h.Machine()->ThrowOn("GetStatus", 4500);
  EXPECT_FALSE(h.K().GetStatus(status, MessageHeader{}, false));
  EXPECT_EQ(LinkHarness::CountReports(2029, "while filling Machine-Status"), 1);
}

TEST(KommunikatorStatus, NoWorkflowManagerMeansNoStatus) {
  LinkHarness::Config config = NoListeners();
  config.withWorkflowManager = false;
  LinkHarness h(config);
  ASSERT_TRUE(h.K().Init());
  MACHINESTATUSSTRUCT status;
  EXPECT_FALSE(h.K().GetStatus(status, MessageHeader{}, true));
}

}  // namespace
