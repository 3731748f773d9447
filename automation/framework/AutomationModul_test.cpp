// Automation modules against a real registry store and a manual clock: the settings with
// their defaults and bounds, the state change and its log line, the 85Z module
// selection over a real magazine, the docks and panorama tests, and a module on the
// moving-object base under the real collision judge.
#include "automation/framework/AutomationModul.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/JobList.h"
#include "automation/framework/AutomationLog.h"
#include "automation/framework/AutomationModul323.h"
#include "automation/framework/AutomationModul85Z.h"
#include "automation/framework/AutomationMovingObject.h"
#include "heads/judges/SetPosJudge.h"
#include "tests/support/PlateStoreRegistry.h"
#include "tests/support/TestEnvironment.h"

using namespace platestore;

namespace {

// The keys are spelled out from kRoot instead of taken from the classes' own constants, so a key
// changed in a class shows up as a failed test.
const std::string kAutomation = kRoot + "Automation\\";
const std::string k85Z = kRoot + "Automation\\Automation85Z\\";
const std::string k85ZTiming = k85Z + "Timing\\";
const std::string k323 = kRoot + "Automation\\Automation323\\";
const std::string k323Timing = k323 + "Timing\\";

// A numeric state machine naming two of its states.
class LoaderModule : public AutomationModul {
 public:
  // Both names appear in the log line of a state change, so they are set before any test changes
  // the state.
  LoaderModule() {
    SetModuleName("Loader");
    SetProgramName("Load");
  }
  // Other states have an empty name, which the log line prints as "".
  std::string GetStateText(int s) override {
    if (s == 1010) return "Wait plate";
    if (s == 1020) return "Pick";
    return {};
  }
};

// Sets the two fields the 85Z module itself looks at; the others keep what EXPOSUREJOBSTRUCT
// starts with.
EXPOSUREJOBSTRUCT Job(int32_t autoProgram, int32_t dockpoint) {
  EXPOSUREJOBSTRUCT job;
  job.autoProgram = autoProgram;
  job.dockpoint = dockpoint;
  return job;
}

JobList Jobs(const std::vector<EXPOSUREJOBSTRUCT>& records) {
  JobList list;
  for (const auto& r : records) list.AddTail(r);
  return list;
}

class AutomationModulTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error::SetLogMask(0xFF);
    Error::SetGuiMask(0xFF);
  }
  // Cassette n with auto program n+10 on dock 1 served by module.
  void PutCassette(int n, int32_t module) {
    // The auto program is what ties a job to its cassette: cassette 2 holds program 12, so Job(12,
    // 1) is meant for it. The module is stored as an unsigned DWORD, so -1 goes in as 0xFFFFFFFF
    // and has to come back as -1.
    Put(CassetteKey(n), StandardCassette(n)
                            .Set("AutoProgram", Text(std::to_string(n + 10)))
                            .Set("DockIndex", Text("1"))
                            .Set("Plate Count", Text("10"))
                            .Set("Moved In", Dword(1))
                            .Set("AutomationModule", Dword(static_cast<uint32_t>(module))));
  }
  // The embedded magazine needs one cassette; the rest of the registry starts empty.
  void PutMagazine() { PutCassette(0, 0); }
  void Put(const std::string& key, const RegValues& values) { Import(env.Store(), values.Block(key)); }
  // Must run before the module is built, because the switch is read in the constructor and not
  // again.
  void SetLogAll() { Put(kAutomation, RegValues{{"LogAllStateTimes[bool]", Dword(1)}}); }
  // Keeps the order of the error list, so a test can compare a whole sequence of reports.
  static std::vector<std::string> Infos(int32_t code) {
    std::vector<std::string> infos;
    for (const Error& e : TestEnvironment::ListEntries(code)) infos.push_back(e.GetInfo());
    return infos;
  }
  // Returns a copy of the first match, or nothing; callers assert has_value before they read it.
  static std::optional<Error> Find(int32_t code, const std::string& info) {
    for (const Error& e : TestEnvironment::ListEntries(code))
      if (e.GetInfo() == info) return e;
    return std::nullopt;
  }
  // Joins the contents of the files whose name starts with AutomationLogFile; rfind with position
  // 0 is a prefix test. The daily file name carries the day, so matching the prefix spares the
  // test from knowing it. Without such a file the text is empty.
  std::string AutomationLogText() {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(env.Dir()))
      if (entry.path().filename().string().rfind("AutomationLogFile", 0) == 0)
        all += TestEnvironment::ReadFile(entry.path().string());
    return all;
  }

  TestEnvironment env;
};

// Empty settings are the point here: constructing the modules must itself create the values. The
// cassette has to be there first because both modules embed a magazine.
TEST_F(AutomationModulTest, FreshRegistryWritesBackEveryDefaultWithItsReport) {
  PutMagazine();
  AutomationModul85Z module85;
  AutomationModul323 module323;
  // Opened after both constructors, so it sees what they wrote back.
  StoreReader r(env.RegistryPath());
  struct Case {
    std::string key, name;
    uint32_t value;
  };
  const std::vector<Case> cases = {
      {kAutomation, "SimulatePlates[bool]", 0},        {kAutomation, "LogAutomationTime[bool]", 0},
      {kAutomation, "LogAllStateTimes[bool]", 0},      {k85Z, "PanoramaProgram[ID]", 2},
      {k85Z, "LargePanoramaProgram[ID]", 3},           {k85Z, "maxPaperPickupTrys", 2},
      {k85ZTiming, "MaxPlatePickupTime[ms]", 4000},    {k85ZTiming, "UnloaderPlatePickupTime[ms]", 1000},
      {k85ZTiming, "Belt Run Time[sec]", 12},          {k85ZTiming, "Vacuum Fix Plate Time[ms]", 1000},
      {k323, "maxPaperPickupTrys", 2},                 {k323Timing, "MaxPlatePickupTime[ms]", 4000},
      {k323Timing, "UnloaderPlatePickupTime[ms]", 1000}, {k323Timing, "StateEngineCycleTime[ms]", 50},
      {k323Timing, "Vacuum Fix Plate Time[ms]", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + c.name);
    EXPECT_EQ(r.Dword(c.key, c.name), c.value);
    // The one switch read through AutomationLog: its report is INFO with the short key, while the
    // other settings report WARNING with the full key.
    if (c.name == "LogAllStateTimes[bool]") {
      auto e = Find(702, "Automation\\LogAllStateTimes[bool]");
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->GetLevel(), Error::INFO);
    } else {
      auto e = Find(702, c.key + c.name);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->GetLevel(), Error::WARNING);
    }
  }
  // The registry holds 12 seconds and the getter gives tenths, hence 120.
  EXPECT_EQ(module85.GetBeltRunTime(), 120);
  EXPECT_EQ(module323.GetZyklusTime(), 50);
  EXPECT_FALSE(module85.IsSimulatePlates());
}

TEST_F(AutomationModulTest, StoredValuesAreBoundedAndSwitchesAreAnyNonZero) {
  // Any value but 0 switches on, so 7 reads as true. The values must be stored before the modules
  // are built.
  Put(kAutomation, RegValues{{"SimulatePlates[bool]", Dword(7)}, {"LogAutomationTime[bool]", Dword(0)}});
  // 70000 lies above the maximum of 60000 and is cut to it; 12 is within 10 to 600 and passes
  // unchanged.
  Put(k85ZTiming, RegValues{{"MaxPlatePickupTime[ms]", Dword(70000)}, {"Belt Run Time[sec]", Dword(12)}});
  // 5 lies below the minimum of 10, so the module runs with 10.
  Put(k323Timing, RegValues{{"StateEngineCycleTime[ms]", Dword(5)}});
  PutMagazine();
  AutomationModul85Z module85;
  AutomationModul323 module323;
  EXPECT_TRUE(module85.IsSimulatePlates());
  EXPECT_FALSE(module85.IsLogAutomationTime());
  EXPECT_EQ(module85.GetMaxPlatePickupTime(), 60000);
  EXPECT_EQ(module85.GetBeltRunTime(), 120);
  EXPECT_EQ(module323.GetZyklusTime(), 10);
  EXPECT_FALSE(TestEnvironment::ListEntries(702).empty());
  // The clamped value is not written back.
  EXPECT_EQ(StoreReader(env.RegistryPath()).Dword(k323Timing, "StateEngineCycleTime[ms]"), 5u);

  // The base rule, without the 323 override: 0 and -3 both fall back to 100 ms, 40 is taken as it
  // is.
  LoaderModule plain;
  EXPECT_EQ(plain.GetZyklusTime(), 100);
  plain.SetCycleTime(-3);
  EXPECT_EQ(plain.GetZyklusTime(), 100);
  plain.SetCycleTime(40);
  EXPECT_EQ(plain.GetZyklusTime(), 40);
}

TEST_F(AutomationModulTest, ChangeStateLogsTheStateLeftWithItsTime) {
  SetLogAll();
  LoaderModule loader;
  // This first change writes a line as well, for leaving state 0, so the test searches the log for
  // its line instead of comparing the whole text.
  loader.ChangeState(4451, 1010, false);
  // Condition and fast cycle are set so that their clearing by the next change can be seen.
  loader.SetStateCondition("waiting for the plate");
  loader.SetFastCycle(true);
  env.Clock().Advance(1500);
  loader.ChangeState(4451, 1020, false);
  // 1500 ms is 1.500 s, and %7.3f pads it to seven characters, hence the two spaces after "<". The
  // date and time in front are left out of the comparison.
  EXPECT_NE(AutomationLogText().find(" Loader program: Load. Leaving state: 1010 \"Wait plate\" after time: <  "
                                     "1.500> s (Current command: 4451 Next state: 1020 \"Pick\")"),
            std::string::npos)
      << AutomationLogText();
  EXPECT_EQ(loader.GetState(), 1020);
  EXPECT_EQ(loader.GetCommand(), 4451);
  EXPECT_FALSE(loader.IsFastCycle());
  EXPECT_EQ(loader.GetStateCondition(), "");
  EXPECT_EQ(loader.GetStateEntryTime(), env.Clock().NowMs());
}

TEST_F(AutomationModulTest, ErrorToErrorWritesNoLineButRestartsTheState) {
  SetLogAll();
  LoaderModule loader;
  // Goes from state 0 to the error state 6, which does write a line; the text is therefore taken
  // after it.
  loader.ChangeState(4128, 6, false);
  const std::string before = AutomationLogText();
  loader.SetStateCondition("fault");
  // Moves the clock so that a restarted entry time differs from the first one.
  env.Clock().Advance(700);
  loader.ChangeState(4128, 6, false);
  EXPECT_EQ(AutomationLogText(), before);
  EXPECT_EQ(loader.GetStateEntryTime(), env.Clock().NowMs());
  EXPECT_EQ(loader.GetStateCondition(), "");
}

TEST_F(AutomationModulTest, KeepChangesNothingAndReinitResets) {
  SetLogAll();
  LoaderModule loader;
  loader.ChangeState(4451, 1010, false);
  loader.SetStateCondition("cond");
  const int64_t entered = loader.GetStateEntryTime();
  const std::string before = AutomationLogText();
  // Without this step an entry time restarted by mistake would equal the old one and go unnoticed.
  env.Clock().Advance(200);
  // Command and state both differ from the current ones, so a change of either would show.
  loader.ChangeState(4129, 1020, true);
  EXPECT_EQ(loader.GetState(), 1010);
  EXPECT_EQ(loader.GetCommand(), 4451);
  EXPECT_EQ(loader.GetStateCondition(), "cond");
  EXPECT_EQ(loader.GetStateEntryTime(), entered);
  EXPECT_EQ(AutomationLogText(), before);

  loader.SetFastCycle(true);
  // Reinit leads to state 5, which does not count as waiting; only state 4 does, as the change
  // below shows.
  loader.Reinit();
  EXPECT_EQ(loader.GetCommand(), 4128);
  EXPECT_EQ(loader.GetState(), 5);
  EXPECT_FALSE(loader.IsFastCycle());
  EXPECT_FALSE(loader.IsWaiting());
  loader.ChangeState(4128, 4, false);
  EXPECT_TRUE(loader.IsWaiting());
}

class SelectionTest : public AutomationModulTest {
 protected:
  // Adds to the base setup one cassette for each kind of answer: programs 10, 11, 12 and 13 belong
  // to modules 0, 1, 5 and -1. They must be stored before a test builds its module.
  void SetUp() override {
    AutomationModulTest::SetUp();
    PutMagazine();
    PutCassette(1, 1);
    PutCassette(2, 5);
    PutCassette(3, -1);
  }
  std::vector<std::string> Selections() { return Infos(2029); }
};

TEST_F(SelectionTest, ModulesOfTheJobsSetTheHeadFlags) {
  struct Case {
    std::vector<int> cassettes;
    bool first, second;
    std::vector<std::string> reports;
  };
  // In the first case module 0 sets the first flag, module 1 the second, and 5 adds nothing. In
  // the last, -1 gives the trace before the selection text, so two reports are expected in that
  // order.
  const std::vector<Case> cases = {
      {{0, 1, 2}, true, true, {"First and second automation module selected."}},
      {{0}, true, false, {"First automation module selected."}},
      {{1}, false, true, {"Second automation module selected."}},
      {{2}, false, false, {"No automation module selected."}},
      {{3}, true, true, {"AUTO85Z_UnknownModul", "First and second automation module selected."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reports.back());
    AutomationModul85Z module;
    // Cleared after construction, so what the constructor reported is gone before the selection
    // runs.
    ErrorList::Instance().Clear();
    std::vector<EXPOSUREJOBSTRUCT> jobs;
    // Turns a cassette number into its auto program, as PutCassette stored it.
    for (int n : c.cassettes) jobs.push_back(Job(n + 10, 1));
    module.SelectAutomationModules(Jobs(jobs));
    EXPECT_EQ(module.IsFirstHeadWorking(), c.first);
    EXPECT_EQ(module.IsSecondHeadWorking(), c.second);
    EXPECT_EQ(Selections(), c.reports);
  }
}

TEST_F(SelectionTest, AnEmptyListKeepsTheFlagsOrSetsBothWhenNoneWasSet) {
  AutomationModul85Z module;
  // Program 10 belongs to module 0, so only the first flag is set; the empty list that follows
  // must leave it so.
  module.SelectAutomationModules(Jobs({Job(10, 1)}));
  module.SelectAutomationModules(JobList());
  EXPECT_TRUE(module.IsFirstHeadWorking());
  EXPECT_FALSE(module.IsSecondHeadWorking());
  // Both flags start false, and here the empty list selects both heads.
  AutomationModul85Z fresh;
  fresh.SelectAutomationModules(JobList());
  EXPECT_TRUE(fresh.IsFirstHeadWorking());
  EXPECT_TRUE(fresh.IsSecondHeadWorking());
}

TEST_F(AutomationModulTest, UsedDocksSkipJobsWithoutADockAndPanoramaTests) {
  PutMagazine();
  AutomationModul85Z module;
  // Bits 0 and 3 give 1 + 8 = 9; the second job on dock 3 adds nothing.
  EXPECT_EQ(module.CalculateUsedDocks(Jobs({Job(1, 0), Job(1, 3), Job(1, 3)})), 9);
  // The job with dock -1 is skipped, so the mask stays 9.
  EXPECT_EQ(module.CalculateUsedDocks(Jobs({Job(1, 0), Job(1, 3), Job(1, -1)})), 9);
  // 35 % 32 is 3, so the mask is 8; nothing remains of the earlier 9, which the getter confirms.
  EXPECT_EQ(module.CalculateUsedDocks(Jobs({Job(1, 35)})), 8);
  EXPECT_EQ(module.GetUsedDocks(), 8);
  // With the default settings program 2 is panorama and 3 is large panorama. One match in the list
  // is enough, and 3 satisfies both methods while 2 satisfies the first alone.
  EXPECT_TRUE(module.ContainsPanoramaJob(Jobs({Job(1, 0), Job(3, 0)})));
  EXPECT_TRUE(module.ContainsLargePanoramaJob(Jobs({Job(3, 0)})));
  EXPECT_TRUE(module.ContainsPanoramaJob(Jobs({Job(2, 0)})));
  EXPECT_FALSE(module.ContainsLargePanoramaJob(Jobs({Job(2, 0)})));
  EXPECT_FALSE(module.ContainsPanoramaJob(JobList()));
}

// A loader module that can stand in the heads' way.
class MovingLoader : public AutomationModul, public AutomationMovingObject {
 public:
  // The name given here is the one the judge quotes in its report.
  MovingLoader() : AutomationMovingObject("Loader") {}
  // Records each call with its flag, so the test can count the calls and see that fatal was passed
  // as true.
  void ReportUnsafeCondition(bool fatal) override { unsafeReports.push_back(fatal); }
  std::vector<bool> unsafeReports;
};

TEST_F(AutomationModulTest, AModuleIsInTheWayUntilItSaysOtherwise) {
  SetPosJudge judge;
  MovingLoader loader;
  judge.RegisterAutomationObject(loader);
  // A new object is in the way until told otherwise. With argument 1 the refusal is reported as
  // 1313 and the object is called; with 0, below, the answer is the same but the object is not
  // called.
  EXPECT_FALSE(judge.CheckAutomationObjects(1));
  EXPECT_EQ(Infos(1313), std::vector<std::string>{"\"Loader\" is not in a safe condition for moving the exposure head!"});
  EXPECT_EQ(loader.unsafeReports, std::vector<bool>{true});
  EXPECT_FALSE(judge.CheckAutomationObjects(0));
  EXPECT_EQ(loader.unsafeReports.size(), 1u);
  loader.SetInTheWay(false);
  EXPECT_TRUE(judge.CheckAutomationObjects(1));
  // The loader is destroyed before the judge, being declared after it, so it is taken out while
  // both still exist.
  judge.UnregisterAutomationObject(loader);

  AutomationMovingObject plain;
  EXPECT_TRUE(plain.IsInTheWay());
  plain.ReportUnsafeCondition(true);  // the base reports nothing
  EXPECT_EQ(plain.GetName(), "");
}

TEST_F(AutomationModulTest, WriteTraceReportsAtLevelAutomation) {
  LoaderModule loader;
  // The trace takes its job ids from the module at the time of the call, so the id is set first
  // and must come back as the first of the pair.
  loader.SetJobID(17);
  WriteTrace(loader, "Loader trace");
  auto e = Find(2029, "Loader trace");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->GetLevel(), Error::AUTOMATION);
  EXPECT_EQ(e->GetJobIDs().first, 17);
}

}  // namespace
