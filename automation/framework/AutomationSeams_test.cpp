// Every automation fake through the command interface the machine types hold: scripted
// answers come back, calls are recorded, and the slots a real automation leaves to the
// base keep the base's 10000 reports.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Error.h"
#include "app/JobList.h"
#include "tests/support/FakeAutomations.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Two jobs, so a fake's log entry ends in the list length, as in "Load(2)".
JobList TwoJobs() {
  JobList jobs;
  EXPOSUREJOBSTRUCT job;
  job.jobID = 1;
  jobs.AddTail(job);
  job.jobID = 2;
  jobs.AddTail(job);
  return jobs;
}

// Info texts of the listed 10000 errors, in the order ListEntries gives them. An empty result
// means that no base slot has reported.
std::vector<std::string> Infos10000() {
  std::vector<std::string> infos;
  for (const Error& e : TestEnvironment::ListEntries(10000)) infos.push_back(e.GetInfo());
  return infos;
}

// GoogleTest builds a new fixture for each test, so the log starts empty. The fakes of one test
// share it, and their name prefixes tell the calls apart.
class AutomationSeamsTest : public ::testing::Test {
 protected:
  TestEnvironment env;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

TEST_F(AutomationSeamsTest, LoadingAutomationsLoadThenReportReadyAndRefuseAnUnload) {
  FakeAutomation85Z a85Z(log);
  FakeAutomation323 a323(log);
  // The refusal is scripted. The false from Unload below is therefore the fake's own answer, not
  // the base's.
  for (FakeAutomationAnswers* answers : std::vector<FakeAutomationAnswers*>{&a85Z, &a323}) answers->unloadAnswer = false;
  const std::vector<std::pair<std::string, AutomationCommandInterface*>> automations = {{"Automation85Z", &a85Z},
                                                                                        {"Automation323", &a323}};
  for (const auto& [name, automation] : automations) {
    SCOPED_TRACE(name);
    JobList jobs = TwoJobs();
    EXPECT_TRUE(automation->Load(jobs));
    EXPECT_EQ(automation->WaitLoadReady(60000), LOADING_COMPLETE);
    EXPECT_FALSE(automation->Unload(jobs));
    EXPECT_TRUE(log->Contains(name + ".Load(2)"));
    EXPECT_TRUE(log->Contains(name + ".Unload(2)"));
  }
  // This separates an overridden slot from a base one: a base slot would also answer false, but
  // would leave a 10000 entry.
  EXPECT_TRUE(Infos10000().empty());
}

TEST_F(AutomationSeamsTest, SlotsAFakeLeavesKeepTheBaseReports) {
  FakeAutomation564 a564(log);
  FakeAutomation66X3 a66X3(log);
  FakeAutomationUnloader unloader(log);
  FakeAutomationUnloader6663 unloader6663(log);
  JobList jobs = TwoJobs();
  AutomationCommandInterface& f564 = a564;
  EXPECT_FALSE(f564.Load(jobs));  // the 564 loads through its own operations
  EXPECT_EQ(Infos10000(), std::vector<std::string>{"AutomationCommandInterface::Load"});
  // The comparison further down is exact, so the Load entry has to go first.
  ErrorList::Instance().Clear();

  for (AutomationCommandInterface* automation :
       std::vector<AutomationCommandInterface*>{&a564, &a66X3, &unloader, &unloader6663}) {
    // Unload is overridden in these four fakes and succeeds; Preload is not, so each pass of the
    // loop adds one base report.
    EXPECT_TRUE(automation->Unload(jobs));
    EXPECT_FALSE(automation->Preload(1));
  }
  AutomationCommandInterface& fUnloader = unloader;
  EXPECT_EQ(fUnloader.WaitLoadReady(10), LOADING_ABORTED);
  // Four Preload entries from the loop, then one from WaitLoadReady. Since the whole list is
  // compared, it also proves that no Unload reached the base.
  EXPECT_EQ(Infos10000(), (std::vector<std::string>{"AutomationCommandInterface::Preload",
                                                    "AutomationCommandInterface::Preload",
                                                    "AutomationCommandInterface::Preload",
                                                    "AutomationCommandInterface::Preload",
                                                    "AutomationCommandInterface::WaitLoadReady"}));
  // The dot after the name keeps the two unloaders apart, as their names share a beginning.
  EXPECT_EQ(log->Count("AutomationUnloader.Unload"), 1);
  EXPECT_EQ(log->Count("AutomationUnloader6663.Unload"), 1);
}

TEST_F(AutomationSeamsTest, ScriptedAnswersOfTheModulesAndAutomations) {
  FakeAutomation564 a564(log);
  EXPECT_EQ(a564.GetLoader().WaitLoadRunning(5000), LOADING_RUNNING);
  // The answer is looked up at the time of the call, so a test can change it between two calls on
  // the same loader.
  a564.loader.waitLoadRunning = LOADING_ABORTED;
  EXPECT_EQ(a564.GetLoader().WaitLoadRunning(5000), LOADING_ABORTED);
  EXPECT_TRUE(a564.GetPaperGripper().StartRemovePaper(EXPOSUREJOBSTRUCT{}));
  EXPECT_EQ(a564.GetPaperGripper().GetCommand(), PaperGripper564Interface::kRemovePaperCommand);
  a564.unloader.position = 125000;
  EXPECT_EQ(a564.GetUnloader().GetUnloadPosition(TwoJobs(), true), 125000);
  // The entry holds the job count of TwoJobs and the second argument.
  EXPECT_TRUE(log->Contains("Unloader.GetUnloadPosition(2, true)"));

  FakeAutomation66X3 a66X3(log);
  EXPECT_EQ(a66X3.WaitLoadRunning(1000), LOADING_RUNNING);
  a66X3.RequestStatusPrint();  // the 66X3 prints at once: no request is left for a scan
  EXPECT_FALSE(a66X3.TakeStatusPrintRequest());

  FakeAutomation85Z a85Z(log);
  a85Z.loadAnswer = false;
  JobList jobs = TwoJobs();
  EXPECT_FALSE(a85Z.Load(jobs));
  // A refused load leaves the loader in the way, which is also the state a new
  // AutomationMovingObject starts in.
  EXPECT_TRUE(a85Z.GetLoaderObject().IsInTheWay());
}

}  // namespace
