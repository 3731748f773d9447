// ORVIX_CONCURRENCY_TEST: the automation-ready timer is shared by callers on several threads.
// The coordinator's services for the GUI, against the harness's FakeMachine and
// FakeWorkflowManager: forwarding and its results without a machine, automation
// commands, the automation-ready timer, head moves, test pictures, and the registry
// services through the real registry editor program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/Kommunikator.h"
#include "app/RegistryAccess.h"
#include "app/UserLogin.h"
#include "platform/Path.h"
#include "platform/Registry.h"
#include "tests/support/LinkHarness.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

LinkHarness::Config NoListeners(int heads = 2, bool workflow = true) {
  LinkHarness::Config config;
  config.startListeners = false;
  config.headCount = heads;
  config.withWorkflowManager = workflow;
  return config;
}

// The machine's log without the status reads that several services make first.
std::vector<std::string> Actions(const CallLog& log) {
  std::vector<std::string> out;
  for (std::string& e : log.Entries())
    if (e != "Machine.GetStatus()") out.push_back(std::move(e));
  return out;
}

int32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.GetCode();
  }
  return 0;
}

std::string B(bool v) { return v ? "true" : "false"; }

// ---------------------------------------------------------------------------------------
// Forwarding

struct Forward {
  const char* name;
  std::function<std::string(Kommunikator&)> call;  // the result as text ("" for none)
  const char* entry;                               // what the machine is asked
  std::string withMachine;
  std::string withoutMachine;
};

std::vector<Forward> Forwards() {
  return {
      {"GetJobLayout", [](Kommunikator& k) { JOBLAYOUTSTRUCT l; return B(k.GetJobLayout(l)); },
       "Machine.GetMachineConfiguration()", "true", "false"},
      {"CheckAndStartAutomation", [](Kommunikator& k) { return B(k.CheckAndStartAutomation()); },
       "Machine.CheckAndStartAutomation()", "true", "false"},
      {"HeadCommand", [](Kommunikator& k) { return B(k.HeadCommand(1494, 1, 5, "t", ParameterTriple{})); },
       "Machine.HeadCommand(1494, 1, 5, \"t\")", "true", "false"},
      {"HeadCommandAll", [](Kommunikator& k) { return B(k.HeadCommandAll(4711, ParameterTriple{})); },
       "Machine.HeadCommandAll(4711)", "true", "false"},
      {"SetHeadData", [](Kommunikator& k) { return B(k.SetHeadData(1020, 9999, nullptr)); },
       "Machine.SetHeadData(1020, 9999, false)", "true", "false"},
      {"GetHeadData", [](Kommunikator& k) { std::string t = "x"; return B(k.GetHeadData(1012, 0, t)); },
       "Machine.GetHeadData(1012, 0, \"x\")", "true", "false"},
      {"ExecuteMachineCode", [](Kommunikator& k) { k.ExecuteMachineCode(1080); return std::string(); },
       "Machine.ExecuteMachineCommand(1080)", "", ""},
      {"DropOnDock", [](Kommunikator& k) { k.DropOnDock(3); return std::string(); }, "Machine.DropOnDock(3)", "", ""},
      {"RemoveFromDock", [](Kommunikator& k) { k.RemoveFromDock(4); return std::string(); },
       "Flatbed.RemoveFromDock(4)", "", ""},
      {"SetAutoMode", [](Kommunikator& k) { k.SetAutoMode(3); return std::string(); }, "Machine.SetAutoMode(3, true)",
       "", ""},
      {"FillCurrentJobList", [](Kommunikator& k) { JobList l; return B(k.FillCurrentJobList(l)); },
       "Machine.FillCurrentJobList()", "true", "false"},
      {"ClearJobList", [](Kommunikator& k) { JobList l; return B(k.ClearJobList(l)); }, "Machine.ClearJobList()",
       "true", "false"},
      {"ResetLampCounter", [](Kommunikator& k) { k.ResetLampCounter(1); return std::string(); },
       "Head1.LightSource.ResetLampCounter()", "", ""},
      {"SetFocusParameter", [](Kommunikator& k) { return B(k.SetFocusParameter(0, 2, 3)); },
       "Machine.SetFocusParameter(0, 2, 3)", "true", "true"},
      {"ExecuteFocusCmd", [](Kommunikator& k) { return B(k.ExecuteFocusCmd(1, 9, 5)); },
       "Machine.ExecuteFocusCmd(1, 9, 5)", "true", "true"},
      {"StartTestMoves",
       [](Kommunikator& k) {
         TestMoveRecord r;
         r.head = 1;
         k.StartTestMoves(r);
         return std::string();
       },
       "Machine.StartTestMoves(1)", "", ""},
      {"StopTestMoves", [](Kommunikator& k) { k.StopTestMoves(); return std::string(); }, "Machine.StopTestMoves()",
       "", ""},
      {"ExecuteCassetteCommand", [](Kommunikator& k) { k.ExecuteCassetteCommand("load", "c1"); return std::string(); },
       "Machine.ExecuteCassetteCommand(\"load\", \"c1\")", "", ""},
      {"SetCassetteParameters",
       [](Kommunikator& k) { k.SetCassetteParameters(2, PLATESTACK_STRUCT{}); return std::string(); },
       "Machine.SetCassetteParameters(2)", "", ""},
      {"ReloadCassette",
       [](Kommunikator& k) {
         k.ReloadCassette("n", 1, 2, PLATESTACK_STRUCT{}, PLATESTACK_STRUCT{});
         return std::string();
       },
       "Machine.ReloadCassette(\"n\", 1, 2)", "", ""},
      {"SetCassetteActive", [](Kommunikator& k) { k.SetCassetteActive(1, 0); return std::string(); },
       "Machine.SetCassetteActive(1, 0)", "", ""},
      {"RefillCassette", [](Kommunikator& k) { k.RefillCassette(3); return std::string(); },
       "Machine.RefillCassette(3)", "", ""},
      {"StartAutoExposure", [](Kommunikator& k) { k.StartAutoExposure(); return std::string(); },
       "Machine.StartAutoExposure()", "", ""},
      {"StopAutoExposure", [](Kommunikator& k) { k.StopAutoExposure(); return std::string(); },
       "Machine.StopAutoExposure()", "", ""},
      {"StartCameraExposure", [](Kommunikator& k) { return B(k.StartCameraExposure(0, 7)); },
       "Machine.StartCameraExposure(0, 7)", "true", "false"},
      {"ExecuteCameraCommand",
       [](Kommunikator& k) {
         CAMERACOMMANDSTRUCT c;
         c.commandId = 1;
         return B(k.ExecuteCameraCommand(1, c));
       },
       "Machine.ExecuteCameraCommand(1)", "true", "false"},
      {"GetAutomationParameter", [](Kommunikator& k) { return k.GetAutomationParameter(1, 2); },
       "Machine.GetAutomationParameter(1, 2)", "param", ""},
      {"SetAutomationParameter", [](Kommunikator& k) { return k.SetAutomationParameter(1, 2, "v"); },
       "Machine.SetAutomationParameter(1, 2, \"v\")", "param", ""},
      {"LogExposureStatus", [](Kommunikator& k) { k.LogExposureStatus(); return std::string(); },
       "Machine.LogExposureStatus()", "", ""},
      {"SetPosition", [](Kommunikator& k) { return B(k.SetPosition(0, 10, 20, true)); },
       "Machine.SetPosition(0, 10, 20, true)", "true", "raises 1800"},
      {"ResetHeadLogic", [](Kommunikator& k) { k.ResetHeadLogic(); return std::string(); },
       "Machine.ResetHeadLogic()", "", "raises 1800"},
  };
}

TEST(KommunikatorServices, EachOperationAsksTheMachineOnceAndGivesItsResult) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  machine->SetTexts("", "param", "");
  for (const Forward& f : Forwards()) {
    SCOPED_TRACE(f.name);
    machine->Log().Clear();
    EXPECT_EQ(f.call(h.K()), f.withMachine);
    EXPECT_THAT(Actions(machine->Log()), ElementsAre(f.entry));
  }
}

TEST(KommunikatorServices, WithoutAMachineNothingIsTouched) {
  LinkHarness h(NoListeners());
  for (const Forward& f : Forwards()) {
    SCOPED_TRACE(f.name);
    if (f.withoutMachine == "raises 1800") {
      EXPECT_EQ(CodeOf([&] { f.call(h.K()); }), 1800);
    } else {
      EXPECT_EQ(f.call(h.K()), f.withoutMachine);
    }
  }
  EXPECT_EQ(LinkHarness::CountReports(1800, "SetPosition"), 1);
  EXPECT_EQ(LinkHarness::CountReports(1800, "theMachine"), 1);
  EXPECT_EQ(LinkHarness::CountReports(2029, "Kommunikator::SetFocusParameter()"), 1);
  EXPECT_EQ(LinkHarness::CountReports(2029, "Orvanta CommandID: 9"), 1);
}

TEST(KommunikatorServices, ErrorsOfTheMachineAreSwallowedWhereTheGuiExpectsFalse) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  for (const char* method : {"HeadCommand", "HeadCommandAll", "SetHeadData", "GetHeadData", "ExecuteMachineCommand"})
    machine->ThrowOn(method, 700);
  std::string text;
  EXPECT_FALSE(h.K().HeadCommand(4712, 0, -1, "t", ParameterTriple{}));
  EXPECT_FALSE(h.K().HeadCommandAll(4711, ParameterTriple{}));
  EXPECT_FALSE(h.K().SetHeadData(1000, 0, nullptr));
  EXPECT_FALSE(h.K().GetHeadData(1013, 0, text));
  EXPECT_NO_THROW(h.K().ExecuteMachineCode(1003));
  // The others pass the machine's error on to the command thread.
  machine->ThrowOn("DropOnDock", 701);
  EXPECT_EQ(CodeOf([&] { h.K().DropOnDock(1); }), 701);
}

TEST(KommunikatorServices, FocusCommandsGiveTheMachinesResultAndAreTraced) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  h.Machine()->SetResult("ExecuteFocusCmd", false);
  h.Machine()->SetResult("SetFocusParameter", false);
  EXPECT_FALSE(h.K().ExecuteFocusCmd(0, 10, 3));
  EXPECT_TRUE(h.K().SetFocusParameter(0, 1, 1)) << "true whatever the machine answers";
  EXPECT_EQ(LinkHarness::CountReports(2029, "Kommunikator::ExecuteFocusCmd(), Orvanta CommandID: 10"), 1);
  h.Machine()->ThrowOn("SetFocusParameter", 311);
  EXPECT_EQ(CodeOf([&] { h.K().SetFocusParameter(0, 1, 1); }), 311);
}

TEST(KommunikatorServices, LampCounterOnlyForAHeadTheMachineHas) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  machine->Log().Clear();
  for (int32_t head : {2, -1, 9999}) h.K().ResetLampCounter(head);
  EXPECT_TRUE(Actions(machine->Log()).empty());
  h.K().ResetLampCounter(0);
  EXPECT_THAT(Actions(machine->Log()), ElementsAre("Head0.LightSource.ResetLampCounter()"));
}

TEST(KommunikatorServices, AutoModeTwoIsRefusedWhileTheAutomaticExposureStartRuns) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  machine->autoStartState = 3;
  machine->Log().Clear();
  h.K().SetAutoMode(2);
  EXPECT_TRUE(Actions(machine->Log()).empty());
  EXPECT_EQ(LinkHarness::CountReports(1802, "\"Auto mode\" not allowed while \"Automatic exposure start\" running."),
            1);
  h.K().SetAutoMode(0);
  EXPECT_THAT(Actions(machine->Log()), ElementsAre("Machine.SetAutoMode(0, true)"));
}

TEST(KommunikatorServices, JobListsAndThePoppedJob) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  EXPOSUREJOBSTRUCT job;
  job.jobID = 31;
  machine->jobList.AddTail(job);
  JobList list;
  EXPECT_TRUE(h.K().FillCurrentJobList(list));
  EXPECT_EQ(list.GetCount(), 1);
  EXPOSUREJOBSTRUCT popped;
  ASSERT_TRUE(h.K().PopMachineJob(popped));
  EXPECT_EQ(popped.jobID, 31);
  EXPECT_FALSE(h.K().PopMachineJob(popped)) << "the machine's list is empty now";
}

TEST(KommunikatorServices, LoginAndTextsNeedNoMachine) {
  LinkHarness h(NoListeners());
  EXPECT_EQ(h.K().GetText(1802), "User command aborted");
  EXPECT_EQ(h.K().GetText(999999), "");
  EXPECT_TRUE(h.K().ExecuteLoginCommand(2600, "operator", "2"));
  EXPECT_EQ(UserLogin::Instance().GetUserName(), "operator");
  EXPECT_TRUE(h.K().ExecuteLoginCommand(2607, "", ""));
  EXPECT_TRUE(UserLogin::Instance().IsNoUser());
}

TEST(KommunikatorServices, WorkflowOperationsReachTheManagerOrNothing) {
  struct Case {
    std::function<void(Kommunikator&)> call;
    const char* entry;
  };
  const std::vector<Case> cases = {
      {[](Kommunikator& k) { k.ExecuteWorkflowCommand(2504, "a.tif", 3); }, "WorkflowManager.ExecuteCommand(2504, \"a.tif\", 3)"},
      {[](Kommunikator& k) { (void)k.GetWorkflowCounterText("a.tif", 6250); },
       "WorkflowManager.GetCounterText(\"a.tif\", 6250)"},
      {[](Kommunikator& k) { k.AddFolder("/hot", "*.tif", "JDF", 2); },
       "WorkflowManager.AddFolder(\"/hot\", \"*.tif\", \"JDF\", 2)"},
      {[](Kommunikator& k) { k.DeleteFolder("/hot"); }, "WorkflowManager.DeleteFolder(\"/hot\")"},
      {[](Kommunikator& k) { k.ResetHotFolders(); }, "WorkflowManager.ResetHotFolders()"},
      {[](Kommunikator& k) { std::vector<std::string> l; k.GetJobList(l); }, "WorkflowManager.GetJobList()"},
      {[](Kommunikator& k) { std::vector<std::string> l; k.GetNewJobList(l); }, "WorkflowManager.GetNewJobList()"},
      {[](Kommunikator& k) { std::vector<std::string> l; k.GetDeletedJobList(l); },
       "WorkflowManager.GetDeletedJobList()"},
  };
  {
    LinkHarness h(NoListeners());
    ASSERT_TRUE(h.K().Init());
    auto manager = std::dynamic_pointer_cast<FakeWorkflowManager>(h.K().GetWorkflowManager());
    ASSERT_TRUE(manager);
    manager->SetCounterText("17");
    manager->SetLists({"x.tif", "y.tif"}, {}, {});
    for (const Case& c : cases) {
      manager->Log().Clear();
      c.call(h.K());
      EXPECT_THAT(manager->Log().Entries(), ElementsAre(c.entry));
    }
    EXPECT_EQ(h.K().GetWorkflowCounterText("a.tif", 6250), "17");
    std::vector<std::string> files{"stale"};
    h.K().GetJobList(files);
    EXPECT_THAT(files, ElementsAre("x.tif", "y.tif"));
  }
  LinkHarness none(NoListeners(2, false));
  ASSERT_TRUE(none.K().Init());
  ASSERT_FALSE(none.K().GetWorkflowManager());
  for (const Case& c : cases) EXPECT_NO_THROW(c.call(none.K()));
  EXPECT_EQ(none.K().GetWorkflowCounterText("a.tif", 6250), "");
}

// ---------------------------------------------------------------------------------------
// Automation commands

TEST(KommunikatorAutomation, Id4102WritesTheStatusLogAndStillReachesTheMachine) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  machine->Log().Clear();
  EXPECT_TRUE(h.K().ExecuteAutomationCommand(4102, "a", "b"));
  EXPECT_THAT(Actions(machine->Log()),
              ElementsAre("Machine.LogExposureStatus()", "Machine.ExecuteAutomationCommand(4102, \"a\", \"b\")"));
  EXPECT_EQ(LinkHarness::CountReports(2029, "'LogExposureStatus' called by user."), 1);
  EXPECT_EQ(LinkHarness::CountReports(504), 0);

  machine->Log().Clear();
  EXPECT_TRUE(h.K().ExecuteAutomationCommand(4102, "c"));
  EXPECT_THAT(Actions(machine->Log()),
              ElementsAre("Machine.LogExposureStatus()", "Machine.ExecuteAutomationCommand(4102, \"c\")"));
  machine->Log().Clear();
  EXPECT_TRUE(h.K().ExecuteAutomationRequest(4102, "d"));
  EXPECT_THAT(Actions(machine->Log()), ElementsAre("Machine.ExecuteBumpCommand(4102, \"d\")"));
}

TEST(KommunikatorAutomation, UnhandledIdsAreReportedButErrorsEndSilently) {
  LinkHarness h(NoListeners());
  EXPECT_FALSE(h.K().ExecuteAutomationCommand(4150, "x"));
  EXPECT_EQ(LinkHarness::CountReports(504, "ID: 4150"), 1) << "no machine";

  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  machine->SetResult("ExecuteAutomationCommand", false);
  machine->SetResult("ExecuteBumpCommand", false);
  EXPECT_FALSE(h.K().ExecuteAutomationCommand(4151, "x", "y"));
  EXPECT_FALSE(h.K().ExecuteAutomationRequest(4002, "z"));
  EXPECT_EQ(LinkHarness::CountReports(504, "ID: 4151"), 1);
  EXPECT_EQ(LinkHarness::CountReports(504, "ID: 4002"), 1);

  machine->ThrowOn("ExecuteAutomationCommand", 4500);
  EXPECT_FALSE(h.K().ExecuteAutomationCommand(4152, "x"));
  EXPECT_EQ(LinkHarness::CountReports(504, "ID: 4152"), 0);
}

TEST(KommunikatorAutomation, IdleLongOnlyAfter30001BusyMillisecondsOfTheClock) {
  LinkHarness h(NoListeners());
  platform::ManualClock& clock = h.Env().Clock();
  EXPECT_FALSE(h.K().IsAutomationIdleLong()) << "no machine";
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  EXPECT_TRUE(h.K().IsAutomationIdleLong()) << "idle";

  machine->automationIdle = false;
  EXPECT_FALSE(h.K().IsAutomationIdleLong()) << "the first busy call starts the timer";
  clock.Advance(30000);
  EXPECT_FALSE(h.K().IsAutomationIdleLong());
  clock.Advance(1);
  EXPECT_TRUE(h.K().IsAutomationIdleLong());
  clock.Advance(5);
  EXPECT_TRUE(h.K().IsAutomationIdleLong()) << "stays true while busy";
  machine->automationIdle = true;
  EXPECT_TRUE(h.K().IsAutomationIdleLong());
  machine->automationIdle = false;
  EXPECT_TRUE(h.K().IsAutomationIdleLong()) << "an idle moment does not clear the timer";

  // Only a missing machine (or Init) clears it.
  machine.reset();
  ASSERT_TRUE(h.K().Shutdown(false));
  EXPECT_FALSE(h.K().IsAutomationIdleLong());
  ASSERT_TRUE(h.K().Init());
  h.Machine()->automationIdle = false;
  EXPECT_FALSE(h.K().IsAutomationIdleLong());
  clock.Advance(30000);
  EXPECT_FALSE(h.K().IsAutomationIdleLong());
  clock.Advance(1);
  EXPECT_TRUE(h.K().IsAutomationIdleLong());
}

TEST(KommunikatorAutomation, OneTimerForCallersOnSeveralThreads) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  h.Machine()->automationIdle = false;
  auto poll = [&h](bool expected) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i)
          if (h.K().IsAutomationIdleLong() != expected) ++wrong;
      });
    for (std::thread& t : threads) t.join();
    return wrong.load();
  };
  EXPECT_EQ(poll(false), 0) << "whoever starts the timer, nobody sees it run out early";
  h.Env().Clock().Advance(Kommunikator::kAutomationBusyLongMs);
  EXPECT_EQ(poll(true), 0);
}

// ---------------------------------------------------------------------------------------
// Head moves

TEST(KommunikatorMoves, BothHeadsMoveInTheOrderTheFirstHeadsCheckAllows) {
  for (bool firstCanGo : {true, false}) {
    SCOPED_TRACE(firstCanGo);
    LinkHarness h(NoListeners());
    ASSERT_TRUE(h.K().Init());
    auto machine = h.Machine();
    machine->heads[0]->checkPositionResult = firstCanGo;
    machine->Log().Clear();
    EXPECT_TRUE(h.K().MoveHeadsToPosition(4));
    const std::string first = firstCanGo ? "0" : "1";
    const std::string second = firstCanGo ? "1" : "0";
    EXPECT_THAT(Actions(machine->Log()),
                ElementsAre("Cover.Lock()", "Cooler.SwitchPower(true)", "Head0.SetMotorPower(true)",
                            "Head1.SetMotorPower(true)", "Head0.CheckPosition(4, 1)",
                            "Machine.SetPosition(" + first + ", 4, true)", "Machine.SetPosition(" + second + ", 4, true)",
                            "Head0.SetMotorPower(false)", "Head1.SetMotorPower(false)", "Cover.Unlock()"));
    EXPECT_FALSE(machine->cover.locked);
  }
}

TEST(KommunikatorMoves, PowerAlreadyOnStaysOnAndKeepsTheCoverLocked) {
  LinkHarness h(NoListeners(1));
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  machine->heads[0]->motorPowered = true;
  machine->Log().Clear();
  EXPECT_TRUE(h.K().MoveHeadsToPosition(0));
  EXPECT_THAT(Actions(machine->Log()),
              ElementsAre("Cover.Lock()", "Cooler.SwitchPower(true)", "Machine.SetPosition(0, 0, true)"));
  EXPECT_TRUE(machine->cover.locked);
}

TEST(KommunikatorMoves, AFailedMoveSwitchesThePowerOffAndUnlocksTheCover) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  machine->ThrowOn("SetPosition", 419);
  machine->Log().Clear();
  EXPECT_EQ(CodeOf([&] { h.K().MoveHeadsToPosition(0); }), 419);
  const auto actions = Actions(machine->Log());
  ASSERT_GE(actions.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(actions.end() - 3, actions.end()),
              ElementsAre("Head0.SetMotorPower(false)", "Head1.SetMotorPower(false)", "Cover.Unlock()"));
  EXPECT_FALSE(machine->heads[0]->motorPowered);
  EXPECT_FALSE(machine->heads[1]->motorPowered);
  EXPECT_FALSE(machine->cover.locked);
}

TEST(KommunikatorMoves, NoMoveWithTheCoverOpenOrWithoutAMachine) {
  LinkHarness h(NoListeners());
  EXPECT_EQ(CodeOf([&] { h.K().MoveHeadsToPosition(0); }), 1800);
  EXPECT_EQ(LinkHarness::CountReports(1800, "SetPosition"), 1);
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  machine->cover.closed = false;
  machine->Log().Clear();
  EXPECT_EQ(CodeOf([&] { h.K().MoveHeadsToPosition(0); }), 713);
  EXPECT_TRUE(Actions(machine->Log()).empty());
  machine->cover.closed = true;
  machine->hasCover = false;
  EXPECT_EQ(CodeOf([&] { h.K().MoveHeadsToPosition(0); }), 713) << "no cover confirms nothing";
}

TEST(KommunikatorMoves, MoveMotorKeepsTheOtherAxisFromAFreshStatus) {
  LinkHarness h(NoListeners());
  EXPECT_EQ(CodeOf([&] { h.K().MoveMotor(0, 1, true); }), 1800);
  EXPECT_EQ(LinkHarness::CountReports(1800, "MoveMotor"), 1);
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  MACHINESTATUSSTRUCT status;
  status.headX = {100, 300};
  status.headY = {200, 400};
  machine->SetStatus(status);
  machine->Log().Clear();
  EXPECT_TRUE(h.K().MoveMotor(1, 555, false));
  EXPECT_TRUE(h.K().MoveMotor(0, 7, true));
  EXPECT_THAT(machine->Log().Entries(), ElementsAre("Machine.GetStatus()", "Machine.SetPosition(1, 300, 555, true)",
                                                    "Machine.GetStatus()", "Machine.SetPosition(0, 7, 200, true)"));
  // A head the status has no place for is refused, not read beyond the record.
  machine->Log().Clear();
  EXPECT_FALSE(h.K().MoveMotor(9999, 5, true));
  EXPECT_FALSE(h.K().MoveMotor(-1, 5, true));
  EXPECT_TRUE(machine->Log().Entries().empty());
}

// ---------------------------------------------------------------------------------------
// Test pictures

using Bytes = std::vector<uint8_t>;

// An 8-bit bottom-up grey bitmap; pixel(x, y) with y = 0 the top row.
std::string WriteBitmap(const std::string& path, int32_t width, int32_t height,
                        const std::function<uint8_t(int, int)>& pixel) {
  auto put = [](Bytes& b, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const uint32_t row = (static_cast<uint32_t>(width) + 3) & ~3u;
  const uint32_t offset = 14 + 40 + 1024;
  Bytes b(offset + row * height, 0);
  b[0] = 'B';
  b[1] = 'M';
  put(b, 2, static_cast<uint32_t>(b.size()), 4);
  put(b, 10, offset, 4);
  put(b, 14, 40, 4);
  put(b, 18, static_cast<uint32_t>(width), 4);
  put(b, 22, static_cast<uint32_t>(height), 4);
  put(b, 26, 1, 2);
  put(b, 28, 8, 2);
  put(b, 34, row * height, 4);
  for (int i = 0; i < 256; ++i) b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = static_cast<uint8_t>(i);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) b[offset + static_cast<size_t>(height - 1 - y) * row + x] = pixel(x, y);
  TestEnvironment::WriteFile(path, std::string(b.begin(), b.end()));
  return path;
}

TEST(KommunikatorTestPicture, AnXgaPictureIsShownOnEveryHeadTopRowFirst) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  // Pictures come from the test-picture folder; of the name only its last part counts.
  std::filesystem::create_directories(h.Env().Dir() + "/testpictures");
  WriteBitmap(h.Env().Dir() + "/testpictures/xga.bmp", 1024, 768, [](int x, int y) { return static_cast<uint8_t>(x + 3 * y); });
  const std::string file = "D:\\Pictures\\xga.bmp";
  for (bool camera : {false, true}) {
    machine->Log().Clear();
    h.K().ShowTestPicture(file, camera);
    const std::string show = camera ? "ShowTestPicForCamera()" : "ShowTestPic()";
    EXPECT_THAT(Actions(machine->Log()), ElementsAre("Head0.LightSource.Reset()", "Head1.LightSource.Reset()",
                                                     "Head0." + show, "Head1." + show));
  }
  const Bytes picture = machine->heads[1]->LastPicture();
  ASSERT_EQ(picture.size(), 1024u * 768u);
  EXPECT_EQ(picture[0], 0);
  EXPECT_EQ(picture[1024 * 2 + 5], static_cast<uint8_t>(5 + 6));
  EXPECT_EQ(LinkHarness::CountReports(2029, "Kommunikator: Show test picture: " + file), 2);
}

TEST(KommunikatorTestPicture, OtherSizesAndAnOpenLaserCoverAreRefused) {
  LinkHarness h(NoListeners());
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  auto grey = [](int, int) { return uint8_t{9}; };
  // 800 x 768 would have the heads read a whole frame from a narrower picture.
  std::filesystem::create_directories(h.Env().Dir() + "/testpictures");
  for (auto [w, hgt] : {std::pair{1024, 600}, std::pair{800, 768}}) {
    const std::string file = "p" + std::to_string(w) + ".bmp";
    WriteBitmap(h.Env().Dir() + "/testpictures/" + file, w, hgt, grey);
    machine->Log().Clear();
    EXPECT_EQ(CodeOf([&] { h.K().ShowTestPicture(file, false); }), 1904);
    EXPECT_EQ(LinkHarness::CountReports(1904, "Testpicture \"testpictures/" + file + "\" is not a XGA-Bitmap."), 1);
    EXPECT_TRUE(Actions(machine->Log()).empty());
  }
  EXPECT_EQ(CodeOf([&] { h.K().ShowTestPicture("missing.bmp", false); }), 1911);
  EXPECT_EQ(CodeOf([&] { h.K().ShowTestPicture("pictures/..", false); }), 1911) << "no file name";

  WriteBitmap(h.Env().Dir() + "/testpictures/ok.bmp", 1024, 768, grey);
  const std::string xga = "ok.bmp";
  machine->heads[1]->lightSource.switchOnAllowed = false;
  machine->Log().Clear();
  EXPECT_EQ(CodeOf([&] { h.K().ShowTestPicture(xga, false); }), 1802);
  EXPECT_EQ(LinkHarness::CountReports(1802, "Cover open while Switching Laser ON."), 1);
  EXPECT_THAT(Actions(machine->Log()), ElementsAre("Head0.LightSource.Reset()")) << "nothing shown";
}

TEST(KommunikatorTestPicture, CancelEndsThePictureThenClosesEachShutter) {
  LinkHarness h(NoListeners());
  h.K().CancelTestPicture();  // no machine: nothing
  ASSERT_TRUE(h.K().Init());
  auto machine = h.Machine();
  machine->Log().Clear();
  h.K().CancelTestPicture();
  EXPECT_THAT(Actions(machine->Log()), ElementsAre("Head0.CancelTestPicture()", "Head1.CancelTestPicture()",
                                                   "Head0.CloseShutter(1, 0)", "Head1.CloseShutter(1, 0)"));
}

// ---------------------------------------------------------------------------------------
// Registry services

const std::string kRoot = kRegistryRootKey;

// The coordinator in a working directory of its own inside the test's folder, so the save
// folder "..\Head\ConfigSave\" is the test's too; save and restore run the real editor.
class KommunikatorRegistry : public ::testing::Test {
 protected:
  KommunikatorRegistry() : h(NoListeners()) {
    fs::create_directories(h.Env().Dir() + "/run");
    fs::current_path(h.Env().Dir() + "/run");
    saveFolder = h.Env().Dir() + "/Head/ConfigSave";
    RegistryAccess::SetEditorCommand({ORVIX_BINARY_DIR "/tools/regedit/orvix-regedit"});
  }
  ~KommunikatorRegistry() override { RegistryAccess::SetEditorCommand({}); }

  static RegistryRequest Request(std::string key, std::string name, int32_t type = 0, std::string value = {}) {
    return RegistryRequest{std::move(key), std::move(name), type, std::move(value)};
  }
  void Touch(const std::string& name) {
    fs::create_directories(saveFolder);
    TestEnvironment::WriteFile(saveFolder + "/" + name, "x");
  }

  LinkHarness h;
  std::string saveFolder;
  RegistryAccess registry;
};

TEST_F(KommunikatorRegistry, WrittenValuesReadBackAsTheGuiSendsThem) {
  Kommunikator& k = h.K();
  const std::string key = kRoot + "Heads\\FirstHead\\";
  EXPECT_TRUE(k.WriteRegistryValue(Request(key, "ExposureTime[ms]", 0, "1500")));
  EXPECT_TRUE(k.WriteRegistryValue(Request(key, "Offset[um]", 0, "-5")));
  EXPECT_TRUE(k.WriteRegistryValue(Request(key, "Name", 1, "Blue plate")));
  EXPECT_EQ(k.ReadRegistryValue(Request(key, "ExposureTime[ms]")), "1500");
  EXPECT_EQ(k.ReadRegistryValue(Request(key, "Offset[um]")), "-5");
  EXPECT_EQ(k.ReadRegistryValue(Request(key, "Name", 1)), "Blue plate");
  uint32_t raw = 0;
  ASSERT_TRUE(registry.ReadDword(key, "ExposureTime[ms]", raw, false));
  EXPECT_EQ(raw, 1500u);

  EXPECT_EQ(k.ReadRegistryValue(Request(key, "Missing")), "");
  EXPECT_EQ(k.ReadRegistryValue(Request(key, "Name")), "") << "a text is no DWORD";
  EXPECT_EQ(k.ReadRegistryValue(Request(key, "ExposureTime[ms]", 1)), "") << "a DWORD is no text";
  EXPECT_TRUE(k.KeyExists(Request(key, "")));
  EXPECT_TRUE(k.KeyExists(Request("software\\corvane\\HALVANE\\heads", ""))) << "names ignore case";
  EXPECT_FALSE(k.KeyExists(Request(kRoot + "Nowhere\\", "")));
  EXPECT_EQ(LinkHarness::CountReports(2036), 0);
}

TEST_F(KommunikatorRegistry, KeysOutsideTheSettingsRootAreRefused) {
  Kommunikator& k = h.K();
  h.Env().Store().SetValue(platform::Hive::LocalMachine, "Software\\Other", "secret", platform::REG_SZ, "s");
  for (const std::string& key : {std::string("Software\\Other\\"), std::string("Software\\Corvane\\HalvaneX\\"),
                                  std::string("Software\\Corvane\\"), std::string(""), std::string("\\")}) {
    SCOPED_TRACE(key);
    ErrorList::Instance().Clear();
    EXPECT_FALSE(k.WriteRegistryValue(Request(key, "x", 1, "v")));
    EXPECT_EQ(k.ReadRegistryValue(Request(key, "secret", 1)), "");
    EXPECT_FALSE(k.KeyExists(Request(key, "")));
    EXPECT_FALSE(k.DeleteRegistryKey(Request(key, "Corvane")));
    std::vector<std::string> names;
    EXPECT_FALSE(k.GetRegistryServices().ListRegistryKeys(key, names));
    EXPECT_FALSE(k.GetRegistryServices().ListRegistryValues(key, names));
    EXPECT_EQ(LinkHarness::CountReports(2036), 6);
  }
  EXPECT_FALSE(registry.KeyExists("Software\\Corvane\\HalvaneX\\")) << "a refused read creates no key";
  EXPECT_TRUE(registry.KeyExists("Software\\Other\\"));
  std::string secret;
  EXPECT_TRUE(registry.ReadString("Software\\Other\\", "secret", secret, false));
  EXPECT_FALSE(registry.ReadString("Software\\Other\\", "x", secret, false));
}

TEST_F(KommunikatorRegistry, DeleteRemovesTheNamedKeyButNeverItsParent) {
  Kommunikator& k = h.K();
  registry.WriteDword(kRoot + "Heads\\A\\B\\", "v", 1);
  registry.WriteDword(kRoot + "Heads\\", "keep", 2);
  for (const char* name : {"", ".", "..", "\\", "\\\\"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(k.DeleteRegistryKey(Request(kRoot + "Heads\\", name)));
    EXPECT_FALSE(k.DeleteRegistryKey(Request(kRoot, name)));
  }
  EXPECT_EQ(LinkHarness::CountReports(2036), 10);
  EXPECT_TRUE(registry.KeyExists(kRoot + "Heads\\A\\B\\"));
  EXPECT_TRUE(k.DeleteRegistryKey(Request(kRoot + "Heads\\", "A")));
  EXPECT_FALSE(registry.KeyExists(kRoot + "Heads\\A\\"));
  uint32_t keep = 0;
  EXPECT_TRUE(registry.ReadDword(kRoot + "Heads\\", "keep", keep, false));
  EXPECT_FALSE(k.DeleteRegistryKey(Request(kRoot + "Heads\\", "A"))) << "already gone";
}

TEST_F(KommunikatorRegistry, SaveTakesTheFirstFreeNumberAndRestoreBringsTheValuesBack) {
  for (const char* name : {"VeltrumRegistry0.reg", "VeltrumRegistry1.reg", "VeltrumRegistry3.reg"}) Touch(name);
  registry.WriteDword(kRoot + "Heads\\FirstHead\\", "ExposureTime[ms]", 1500);
  ASSERT_TRUE(h.K().SaveRegistryKey("before service"));
  const std::string saved = saveFolder + "/VeltrumRegistry2.reg";
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(TestEnvironment::ReadFile(saved).substr(0, 2), "\xFF\xFE") << "a UTF-16 save file";
  EXPECT_EQ(TestEnvironment::ReadFile(saveFolder + "/VeltrumRegistry3.reg"), "x") << "left alone";
  EXPECT_EQ(LinkHarness::CountReports(2029, "RegistryAccess::SaveKey Comment:before service"), 1);

  registry.WriteDword(kRoot + "Heads\\FirstHead\\", "ExposureTime[ms]", 99);
  ASSERT_TRUE(h.K().RestoreRegistryKey("VeltrumRegistry2.reg"));
  uint32_t value = 0;
  ASSERT_TRUE(registry.ReadDword(kRoot + "Heads\\FirstHead\\", "ExposureTime[ms]", value, false));
  EXPECT_EQ(value, 1500u);

  // Without a save folder it is made.
  fs::remove_all(saveFolder);
  EXPECT_TRUE(h.K().SaveRegistryKey(""));
  EXPECT_TRUE(fs::exists(saveFolder + "/VeltrumRegistry0.reg"));
}

TEST_F(KommunikatorRegistry, RestoreTakesOnlyPlainNamesOfTheSaveFolder) {
  // A save file outside the folder that would set a value if it were restored.
  registry.WriteDword(kRoot, "Marker", 1);
  ASSERT_TRUE(h.K().SaveRegistryKey("marker"));
  registry.WriteDword(kRoot, "Marker", 2);
  const std::string good = saveFolder + "/VeltrumRegistry0.reg";
  fs::copy_file(good, h.Env().Dir() + "/Head/x.reg");
  fs::create_directories(saveFolder + "/sub");
  fs::copy_file(good, saveFolder + "/sub/x.reg");
  fs::copy_file(good, saveFolder + "/a..b.reg");

  for (const char* name : {"..\\x.reg", "../x.reg", "sub\\x.reg", "sub/x.reg", "C:x.reg", "", ".", "..",
                           "a..b.reg", "..\\Head\\ConfigSave\\VeltrumRegistry0.reg"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(h.K().RestoreRegistryKey(name));
    uint32_t marker = 0;
    ASSERT_TRUE(registry.ReadDword(kRoot, "Marker", marker, false));
    EXPECT_EQ(marker, 2u) << "nothing restored";
  }
  EXPECT_EQ(LinkHarness::CountReports(2036, "Registry restore refused"), 10);
  EXPECT_EQ(LinkHarness::CountReports(2029, "RegistryAccess::RestoreKey"), 0) << "the editor never ran";

  // A file of the folder whose keys lie outside the root restores nothing either.
  TestEnvironment::WriteFile(saveFolder + "/foreign.reg",
                             "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"x\"=dword:00000001\r\n");
  EXPECT_FALSE(h.K().RestoreRegistryKey("foreign.reg"));
  EXPECT_FALSE(registry.KeyExists("Software\\Other\\"));
}

TEST_F(KommunikatorRegistry, SaveFilesAreListedWithTheirDate) {
  for (const char* name : {"VeltrumRegistry1.reg", "VeltrumRegistry0.reg", "veltrumregistry9.reg", "Other.reg"})
    Touch(name);
  fs::create_directories(saveFolder + "/VeltrumRegistryDir");
  std::vector<REGISTRYSAVEFILESTRUCT> files(1);  // appended to
  EXPECT_TRUE(h.K().GetRegistrySaveFiles(files));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1].fileName, "VeltrumRegistry0.reg");
  EXPECT_EQ(files[2].fileName, "VeltrumRegistry1.reg");
  EXPECT_EQ(files[2].fileName2, "VeltrumRegistry1.reg");
  EXPECT_EQ(files[2].comment, "Not inplemented!");
  EXPECT_TRUE(std::regex_match(files[2].creationDate, std::regex(R"(\d\d/\d\d/\d{4}  \d\d:\d\d)")))
      << files[2].creationDate;

  fs::remove_all(saveFolder);
  std::vector<REGISTRYSAVEFILESTRUCT> none;
  EXPECT_TRUE(h.K().GetRegistrySaveFiles(none));
  EXPECT_TRUE(none.empty());
}

TEST_F(KommunikatorRegistry, ListingsNameEveryKeyAndValueHoweverLong) {
  const std::string key = kRoot + "List\\";
  const std::string long32(32, 'D');
  for (const std::string& sub : {std::string("beta"), std::string("Alpha"), std::string("C"), long32 + "x",
                                 std::string("E")})
    registry.WriteDword(key + sub + "\\", "v", 1);
  registry.WriteDword(key, "first", 1);
  registry.WriteDword(key, std::string(260, 'n'), 1);
  registry.WriteDword(key, "after", 1);
  std::vector<std::string> names{"stale"};
  ASSERT_TRUE(h.K().GetRegistryServices().ListRegistryKeys(key, names));
  EXPECT_THAT(names, ElementsAre("Alpha", "beta", "C", long32 + "x", "E"));
  ASSERT_TRUE(h.K().GetRegistryServices().ListRegistryValues(key, names));
  EXPECT_THAT(names, ElementsAre("first", std::string(260, 'n'), "after"));

  EXPECT_FALSE(h.K().GetRegistryServices().ListRegistryKeys(kRoot + "Missing\\", names));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(LinkHarness::CountReports(312, "Registrypath: " + kRoot + "Missing\\"), 1);
}

}  // namespace
