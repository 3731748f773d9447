// ORVIX_CONCURRENCY_TEST: the exposure thread on fake heads and a fake job allocation,
// driven from the test thread (cancels, blocked driving areas), also under ThreadSanitizer.
// Time is the environment's ManualClock, moved by the thread's own waits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "app/Error.h"
#include "machine/Machine.h"
#include "machine/PostHandlerRoots.h"
#include "platform/Deadline.h"
#include "platform/Registry.h"
#include "platform/Waitable.h"
#include "tests/support/PostHandlerRootsRegistry.h"
#include "tests/support/FakeAlignmentTester.h"
#include "tests/support/FakeExposurePass.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;

int Count(int32_t code, const std::string& pattern = "", uint32_t level = 0) {
  return TestEnvironment::CountEntries(code, pattern, level);
}

// The machine with the seams the exposure thread calls out to recorded.
class ExposingMachine : public TestMachine {
 public:
  ~ExposingMachine() override { Exposure().ShutdownExposure(); }
  std::atomic<int32_t> loadReady{0};
  int32_t WaitAutomationLoadReady() override { return loadReady.load(); }
  void OffInCaseOfChaos() override { Record("OffInCaseOfChaos"); }
  void LogIOStatus() override { Record("LogIOStatus"); }
  void SetAutoMode(int32_t mode, bool wait) override {
    Record("SetAutoMode " + std::to_string(mode));
    Machine::SetAutoMode(mode, wait);
  }
  int CountOf(const std::string& call) {
    const auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

EXPOSUREJOBSTRUCT MakeJob(int32_t id, const std::string& file = "") {
  EXPOSUREJOBSTRUCT job;
  job.jobID = id;
  std::snprintf(job.fileName, sizeof job.fileName, "%s", file.empty() ? "job.tif" : file.c_str());
  job.plateRect = RECT{0, 100000, 100000, 0};
  job.jobRect = RECT{10, 90000, 90000, 10};
  return job;
}

class ExposureThreadTest : public ::testing::Test {
 protected:
  ExposureThreadTest() {
    Error::SetLogMask(0xFFFF);
    Error::SetGuiMask(0xFFFF);
    env_.Clock().SetWallMs(1'800'000'000'000);
  }

  void Attach(int heads, bool simulate = false, uint32_t simulateSec = 0, ExposureStripProduction* production = nullptr) {
    ExposureThreadParts parts;
    parts.production = production;
    for (int h = 0; h < heads; ++h) parts.heads.push_back(&heads_[h]);
    parts.jobs = &source_;
    parts.jobList = &jobList_;
    parts.jobStates = &jobStates_;
    parts.exposedJobs = &exposed_;
    parts.pacer = &pacer_;
    parts.plateTemperature = [] { return 21.5f; };
    parts.drivingAreaFree = [this](int) { return areaFree_.load(); };
    parts.resetImageJudge = [this] { ++imageJudgeResets_; };
    parts.exposerModeOff = [this] { ++exposerModeOffs_; };
    parts.stripBufferSize = 2000000;
    parts.simulateExposure = simulate;
    parts.simulationTimeSec = simulateSec;
    machine_.Exposure().AttachExposureParts(std::move(parts));
  }
  void List(const std::vector<EXPOSUREJOBSTRUCT>& jobs) {
    for (const EXPOSUREJOBSTRUCT& job : jobs) {
      jobList_.AddTail(job);
      jobStates_.AddTail(job);
    }
  }
  // Starts a run and waits (real time, bounded) for its end.
  void RunToEnd() {
    ASSERT_TRUE(machine_.StartExposureThread());
    WaitEnd();
  }
  void WaitEnd() {
    ASSERT_EQ(platform::WaitOne(machine_.Exposure().ExposureFinishedEvent(), 10000, false).status, platform::WaitStatus::Object)
        << "the run did not end";
    ASSERT_TRUE(machine_.Exposure().JoinExposureThread(10000));
  }
  int32_t StateOf(int32_t id) {
    int32_t state[10];
    return jobStates_.GetJobState(id, state) ? state[2] : -99;
  }

  TestEnvironment env_;
  platform::SteppingDrivePacer pacer_{env_.Clock()};
  FakePassHead heads_[2]{FakePassHead(0), FakePassHead(1)};
  FakeJobSource source_;
  JobList jobList_;
  JobList jobStates_;
  JobList exposed_;
  std::atomic<bool> areaFree_{true};
  std::atomic<int> imageJudgeResets_{0};
  std::atomic<int> exposerModeOffs_{0};
  std::unique_ptr<ExposingMachine> owner_ = std::make_unique<ExposingMachine>();
  ExposingMachine& machine_ = *owner_;
};

TEST_F(ExposureThreadTest, OneJobOnOneHeadIsExposedAndRecorded) {
  Attach(1);
  EXPOSUREJOBSTRUCT job = MakeJob(5);
  job.allocation.middleLine = 100;
  job.firstSbxY = 2000;
  List({job});
  source_.SetPasses({{job}});
  RunToEnd();

  EXPECT_EQ(heads_[0].PreConditions(), std::vector<int32_t>{5});
  EXPECT_EQ(heads_[0].started.load(), 1);
  const std::vector<EXPOSUREJOBSTRUCT> done = exposed_.Snapshot();
  ASSERT_EQ(done.size(), 1u);
  const EXPOSUREJOBSTRUCT& r = done[0];
  EXPECT_EQ(r.jobID, 5);
  EXPECT_EQ(r.GetResult(), 0);
  EXPECT_EQ(r.state[3], 0);  // the exposing head
  EXPECT_FLOAT_EQ(r.floats.dmdTemperature[0], 30.0f);
  EXPECT_FLOAT_EQ(r.floats.lampTemperature[0], 40.0f);
  EXPECT_FLOAT_EQ(r.floats.plateTemperature, 21.5f);
  EXPECT_EQ(GetJobCounter(r, kJobTimeStampCounter), 1'800'000'000);
  EXPECT_EQ(GetJobCounter(r, 0), 5000);   // X travel during the job
  EXPECT_EQ(GetJobCounter(r, 1), 10000);  // Y travel
  EXPECT_EQ(GetJobCounter(r, 4), 7);
  EXPECT_EQ(StateOf(5), 0);
  // 25400 / 2540 * 100 + 2000
  EXPECT_EQ(Count(2100, "middleLine at SBX: 100, \t physical Position \\(y\\) \\(um\\): 3000", Error::JOB), 1);
  EXPECT_EQ(Count(2100, "", Error::JOB), 9);
  EXPECT_EQ(Count(2106), 0);

  const auto calls = machine_.Calls();
  const auto pre = std::find(calls.begin(), calls.end(), "DoPreCondition");
  const auto post = std::find(calls.begin(), calls.end(), "DoPostCondition");
  EXPECT_TRUE(pre < post && post != calls.end());
  EXPECT_EQ(machine_.CountOf("OffInCaseOfChaos"), 0);
  EXPECT_EQ(machine_.CountOf("HandleErrors"), 1);
  EXPECT_FALSE(machine_.Exposure().IsExposing());
  EXPECT_FALSE(machine_.AutomationSide().Lamps().IsYellowHeld());
  EXPECT_FALSE(machine_.AutomationSide().Lamps().IsRedHeld());
  EXPECT_TRUE(machine_.Exposure().ExposureStartedEvent().IsSet());
  EXPECT_GE(source_.resets.load(), 1);
  EXPECT_EQ(imageJudgeResets_.load(), 1);
  EXPECT_EQ(exposerModeOffs_.load(), 1);
  MACHINESTATUSSTRUCT status;
  machine_.Machine::GetStatus(status);
  EXPECT_EQ(status.eventBits & 0x3, 0x2) << "run ended; no head start in this machine's pre-condition";
}

TEST_F(ExposureThreadTest, AJobBothHeadsExposedIsListedOnceWithTheLongerDurationAndBothTravels) {
  Attach(2);
  EXPOSUREJOBSTRUCT first = MakeJob(9);
  first.allocatedHeads = EXPOSUREJOBSTRUCT::kFirstHeadPart;
  EXPOSUREJOBSTRUCT second = first;
  second.allocatedHeads = EXPOSUREJOBSTRUCT::kSecondHeadPart;
  heads_[1].finishAtOnce = false;
  heads_[1].statistics = 11;
  List({first});
  source_.SetPasses({{first, second}});
  ASSERT_TRUE(machine_.StartExposureThread());
  // The second head ends 3 s of clock later.
  const int64_t t0 = env_.Clock().NowMs();
  const platform::Deadline deadline(5000);
  while (heads_[1].started.load() == 0 && !deadline.Expired()) platform::SleepMs(1, false);
  while (env_.Clock().NowMs() - t0 < 3000 && !deadline.Expired()) platform::SleepMs(1, false);
  heads_[1].Finish();
  WaitEnd();

  const std::vector<EXPOSUREJOBSTRUCT> done = exposed_.Snapshot();
  ASSERT_EQ(done.size(), 1u);
  const EXPOSUREJOBSTRUCT& r = done[0];
  EXPECT_EQ(r.state[3], EXPOSUREJOBSTRUCT::kAnyHead);
  EXPECT_GE(GetJobCounter(r, 3), 3);               // duration: the longer one, in seconds
  EXPECT_EQ(GetJobCounter(r, 0), 2 * 5000);        // both heads' X travel
  EXPECT_EQ(GetJobCounter(r, 4), 11);              // the larger statistics value
  EXPECT_FLOAT_EQ(r.floats.dmdTemperature[1], 31.0f);
  EXPECT_FLOAT_EQ(r.floats.lampTemperature[1], 41.0f);
}

TEST_F(ExposureThreadTest, SideBySideJobsRunInTwoPassesAndTheFirstHeadStaysBetweenThem) {
  Attach(1);
  EXPOSUREJOBSTRUCT a = MakeJob(1, "a.tif");
  a.endPositionX = heads_[0].nestX;
  EXPOSUREJOBSTRUCT b = MakeJob(2, "b.tif");
  b.endPositionX = heads_[0].nestX;
  List({a, b});
  source_.SetPasses({{a}, {b}});
  RunToEnd();
  const std::vector<EXPOSUREJOBSTRUCT> done = exposed_.Snapshot();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].endPositionX, EXPOSUREJOBSTRUCT::kNoEndPosition);  // a later pass follows
  EXPECT_EQ(done[1].endPositionX, heads_[0].nestX);                    // the last goes home
  EXPECT_EQ(heads_[0].started.load(), 2);
  EXPECT_EQ(Count(2029, "Time between Exposures \\(From last to first strip\\): [0-9]+\\.[0-9]{3} sec",
                  Error::AUTOMATION),
            1);
  EXPECT_EQ(heads_[0].ended, 2);
}

TEST_F(ExposureThreadTest, AJobReachingOutsideItsPlateIsWarnedOfAndAJobWithoutSplitHasNoMiddleLinePlace) {
  Attach(1);
  EXPOSUREJOBSTRUCT job = MakeJob(7, "wide.tif");
  job.headSelection = 8;
  job.jobRect.right = job.plateRect.right + 1;
  List({job});
  source_.SetPasses({{job}});
  RunToEnd();
  EXPECT_EQ(Count(2106, "filename: wide.tif,\tuseHead: 8", Error::WARNING), 1);
  EXPECT_EQ(Count(2100, "middleLine at SBX: 0, \t no physical Position \\(y\\)", Error::JOB), 1);
}

TEST_F(ExposureThreadTest, ARefusedListEndsTheRunBeforeThePreCondition) {
  Attach(1);
  List({MakeJob(3)});
  source_.accept = false;
  RunToEnd();
  EXPECT_EQ(machine_.CountOf("DoPreCondition"), 0);
  EXPECT_EQ(machine_.CountOf("HandleErrors"), 1);
  EXPECT_FALSE(machine_.AutomationSide().Lamps().IsYellowHeld());
  EXPECT_FALSE(machine_.Exposure().IsExposing());
  EXPECT_TRUE(exposed_.IsEmpty());
  EXPECT_EQ(exposerModeOffs_.load(), 1);
  // The GUI's next status poll, and only that one, tells it that the run is over.
  for (int32_t expected : {0x2, 0}) {
    MACHINESTATUSSTRUCT status;
    machine_.Machine::GetStatus(status);
    EXPECT_EQ(status.eventBits & 0x2, expected);
  }
}

TEST_F(ExposureThreadTest, RepeatRunsTheListAgainAndTheRecordsCarryTheFlag) {
  Attach(1);
  EXPOSUREJOBSTRUCT job = MakeJob(4);
  List({job});
  source_.SetPasses({{job}});
  machine_.Exposure().SetRepeatFlag(true);
  source_.onRegister = [this](int n) {
    if (n == 2) machine_.Exposure().SetRepeatFlag(false);
  };
  RunToEnd();
  EXPECT_EQ(source_.registrations.load(), 2);
  const std::vector<EXPOSUREJOBSTRUCT> done = exposed_.Snapshot();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].state[4], 1);
  EXPECT_EQ(done[1].state[4], 0);
  EXPECT_EQ(machine_.CountOf("DoPostCondition"), 2);
}

TEST_F(ExposureThreadTest, SimulatedExposureSleepsTheSetTimeAndACancelEndsItEarly) {
  for (const int64_t cancelAtMs : {int64_t{-1}, int64_t{5000}}) {
    SCOPED_TRACE(cancelAtMs);
    ErrorList::Instance().Clear();
    ManualPacer stepping(env_.Clock(), ManualPacer::Mode::Step);
    const int64_t start = env_.Clock().NowMs();
    stepping.OnAdvance([&](int64_t now) {
      if (cancelAtMs >= 0 && now - start >= cancelAtMs) machine_.Exposure().RequestCancelExposure();
    });
    Attach(1, true, 30);
    ExposureThreadParts parts;
    List({MakeJob(21), MakeJob(22)});
    source_.SetPasses({{MakeJob(21)}});
    {
      ExposureThreadParts p;
      p.heads = {&heads_[0]};
      p.jobs = &source_;
      p.jobList = &jobList_;
      p.jobStates = &jobStates_;
      p.exposedJobs = &exposed_;
      p.pacer = &stepping;
      p.simulateExposure = true;
      p.simulationTimeSec = 30;
      machine_.Exposure().AttachExposureParts(std::move(p));
    }
    RunToEnd();
    const int64_t took = env_.Clock().NowMs() - start;
    if (cancelAtMs < 0) {
      EXPECT_GE(took, 30000);
      EXPECT_LT(took, 30200);
    } else {
      EXPECT_GE(took, 5000);
      EXPECT_LT(took, 5200);
    }
    const auto e744 = TestEnvironment::ListEntries(744);
    ASSERT_EQ(e744.size(), 1u);
    EXPECT_EQ(e744[0].GetJobIDs().first, 21);
    EXPECT_EQ(heads_[0].started.load(), 0);
    EXPECT_GE(machine_.CountOf("DoPostCondition"), 1);
    jobList_.RemoveAll();
    machine_.Exposure().ShutdownExposure();
    Attach(1);  // the stepping pacer goes out of scope
  }
}

TEST_F(ExposureThreadTest, AFailedLoadEndsTheRunAsAnErrorWithTheChaosSwitchOff) {
  Attach(1);
  EXPOSUREJOBSTRUCT job = MakeJob(30);
  List({job});
  source_.SetPasses({{job}});
  machine_.loadReady = 1;
  RunToEnd();
  EXPECT_EQ(Count(512, "Timeout in ExposureThread. Waiting for \"LoadReady\" failed.", Error::FATAL), 1);
  EXPECT_EQ(machine_.CountOf("LogIOStatus"), 1) << "the I/O states are logged before the load error";
  const auto e2022 = TestEnvironment::ListEntries(2022);
  ASSERT_EQ(e2022.size(), 1u);
  EXPECT_EQ(e2022[0].GetInfo(), "Error while exposing");
  EXPECT_EQ(e2022[0].GetJobIDs().first, 30);
  EXPECT_EQ(Count(2029, "'LogExposureStatus' called by exposure error.", Error::DEBUG), 1);
  EXPECT_EQ(machine_.CountOf("LogExposureStatus"), 1);
  EXPECT_EQ(Count(712, "", Error::WARNING), 1);
  EXPECT_EQ(StateOf(30), 712);
  ASSERT_EQ(exposed_.GetCount(), 1);
  EXPECT_EQ(machine_.CountOf("OffInCaseOfChaos"), 1);
  EXPECT_EQ(machine_.CountOf("DoPostCondition"), 0);
  EXPECT_EQ(machine_.CountOf("SetAutoMode 0"), 1);
  EXPECT_TRUE(machine_.AutomationSide().Lamps().IsRedHeld());
  EXPECT_FALSE(machine_.AutomationSide().Lamps().IsYellowHeld());
  EXPECT_FALSE(machine_.Exposure().IsExposing());
  EXPECT_EQ(machine_.CountOf("HandleErrors"), 1);
}

TEST_F(ExposureThreadTest, AnErrorOfAHeadAbortsTheRun) {
  Attach(1);
  EXPOSUREJOBSTRUCT job = MakeJob(31);
  List({job});
  source_.SetPasses({{job}});
  heads_[0].failPreCondition = true;
  RunToEnd();
  EXPECT_EQ(Count(2022, "Error while exposing", Error::FATAL), 1);
  EXPECT_EQ(StateOf(31), 712);
  EXPECT_EQ(machine_.CountOf("OffInCaseOfChaos"), 1);
  EXPECT_FALSE(machine_.Exposure().IsExposing());
}

// The second head's start fails while the first exposes: the first is cancelled and has
// ended before the pass's FIFOs are freed (its deployer reads them).
TEST_F(ExposureThreadTest, AnAbortAfterOneHeadStartedFreesTheFifosOnlyOnceThatHeadEnded) {
  FakeStripProduction production;
  Attach(2, false, 0, &production);
  heads_[0].finishAtOnce = false;
  heads_[1].failStart = true;
  EXPOSUREJOBSTRUCT a = MakeJob(71);
  EXPOSUREJOBSTRUCT b = MakeJob(72);
  List({a, b});
  source_.SetPasses({{a, b}});
  std::atomic<int> freedWhileRunning{0};
  production.onFree = [&] {
    if (heads_[0].Running()) ++freedWhileRunning;
  };
  RunToEnd();
  EXPECT_EQ(Count(2022, "Error while exposing", Error::FATAL), 1);
  EXPECT_EQ(heads_[0].cancels.load(), 1);
  EXPECT_EQ(freedWhileRunning.load(), 0);
  const std::vector<std::string> calls = production.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "Free");
  EXPECT_EQ(machine_.CountOf("OffInCaseOfChaos"), 1);
  EXPECT_FALSE(machine_.Exposure().IsExposing());
}

TEST_F(ExposureThreadTest, ACancelDuringAPassEndsTheHeadsAndRunsThePostCondition) {
  Attach(2);
  EXPOSUREJOBSTRUCT a = MakeJob(40, "a.tif");
  EXPOSUREJOBSTRUCT b = MakeJob(41, "b.tif");
  for (FakePassHead& h : heads_) h.finishAtOnce = false;
  List({a, b});
  source_.SetPasses({{a, b}, {a, b}});
  ASSERT_TRUE(machine_.StartExposureThread());
  const platform::Deadline deadline(5000);
  while ((heads_[0].started.load() == 0 || heads_[1].started.load() == 0) && !deadline.Expired())
    platform::SleepMs(1, false);
  machine_.Exposure().RequestCancelExposure();
  WaitEnd();
  EXPECT_EQ(heads_[0].cancels.load(), 1);
  EXPECT_EQ(StateOf(40), 2033);
  EXPECT_EQ(StateOf(41), 2033);
  EXPECT_EQ(heads_[0].started.load(), 1);  // no second pass
  EXPECT_EQ(machine_.CountOf("DoPostCondition"), 1);
  EXPECT_EQ(machine_.CountOf("OffInCaseOfChaos"), 0);
}

TEST_F(ExposureThreadTest, ABlockedDrivingAreaHoldsThePassUntilFreedOrCancelled) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    ErrorList::Instance().Clear();
    Attach(1);
    heads_[0].started = 0;
    EXPOSUREJOBSTRUCT job = MakeJob(50);
    jobList_.RemoveAll();
    List({job});
    source_.SetPasses({{job}});
    areaFree_ = false;
    ASSERT_TRUE(machine_.StartExposureThread());
    const platform::Deadline deadline(5000);
    while (Count(2029, "Waiting for free driving area") == 0 && !deadline.Expired()) platform::SleepMs(1, false);
    const int64_t t = env_.Clock().NowMs();
    while (env_.Clock().NowMs() - t < 3000 && !deadline.Expired()) platform::SleepMs(1, false);
    EXPECT_EQ(heads_[0].started.load(), 0);
    if (cancel)
      machine_.Exposure().RequestCancelExposure();
    else
      areaFree_ = true;
    WaitEnd();
    EXPECT_EQ(Count(2029, "Machine::ExposureThread\\(\\): Waiting for free driving area before starting the exposure",
                    Error::DEBUG),
              1);
    EXPECT_EQ(heads_[0].started.load(), cancel ? 0 : 1);
    machine_.Exposure().ShutdownExposure();
  }
}

TEST_F(ExposureThreadTest, TheFinishedJobFileIsMovedAfterThePass) {
  const std::string jobs = env_.Dir() + "/jobs";
  const std::string done = env_.Dir() + "/done";
  fs::create_directories(jobs);
  fs::create_directories(done);
  machinetest::WritePostHandlerRoots(env_.Store(), "JobRoots", {jobs});
  machinetest::WritePostHandlerRoots(env_.Store(), "TargetRoots", {done});
  TestEnvironment::WriteFile(jobs + "/m.tif", "plate");
  TestEnvironment::WriteFile(jobs + "/ov.tif", "overlay");
  Attach(1);
  EXPOSUREJOBSTRUCT job = MakeJob(60, jobs + "/m.tif");
  job.postHandlingOn = 1;
  job.postHandling = EXPOSUREJOBSTRUCT::kPostMove;
  std::snprintf(job.moveTarget1, sizeof job.moveTarget1, "%s", done.c_str());
  job.headBump[0].active = 1;
  job.headBump[0].entries[0].bumpWidth = 1.0f;
  std::snprintf(job.headBump[0].entries[0].bumpFileName, 260, "%s/ov.tif", jobs.c_str());
  std::snprintf(job.headBump[0].entries[0].moveTarget1, 260, "%s", done.c_str());
  List({job});
  source_.SetPasses({{job}});
  RunToEnd();
  EXPECT_TRUE(machine_.Exposure().ShutdownExposure());
  EXPECT_EQ(TestEnvironment::ReadFile(done + "/m.tif"), "plate");
  EXPECT_EQ(TestEnvironment::ReadFile(done + "/ov.tif"), "overlay");
  EXPECT_EQ(Count(2200, "Posthandling \"Move Job\" selected for file: .*m.tif  with JobID: 60", Error::FILE), 1);
}

TEST_F(ExposureThreadTest, TheOverlapValueComesOnlyFromARegularFile) {
  const std::string base = env_.Dir() + "/o";
  struct Case {
    const char* name;
    std::string contents;  // empty: no file
    int32_t expected;
  };
  for (const Case& c : {Case{"number", "  42\nrest", 42}, Case{"signed", "-7\r\n", -7}, Case{"text", "x12", 0},
                        Case{"none", "", 0}}) {
    SCOPED_TRACE(c.name);
    const std::string file = base + c.name;
    if (!c.contents.empty()) TestEnvironment::WriteFile(file + ".ovlap", c.contents);
    EXPECT_EQ(MachineExposure::ReadOverlapValue(file), c.expected);
  }
  const std::string fifo = base + "fifo";
  ASSERT_EQ(::mkfifo((fifo + ".ovlap").c_str(), 0600), 0);
  EXPECT_EQ(MachineExposure::ReadOverlapValue(fifo), 0);  // and no hang
}

TEST_F(ExposureThreadTest, RunsCancelledAtRandomMomentsAllEnd) {
  Attach(2);
  std::mt19937 random(12345);
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    jobList_.RemoveAll();
    EXPOSUREJOBSTRUCT a = MakeJob(100 + run);
    List({a});
    source_.SetPasses({{a, MakeJob(200 + run)}, {a}});
    for (FakePassHead& h : heads_) h.finishAtOnce = (run % 3) != 0;
    ASSERT_TRUE(machine_.StartExposureThread());
    platform::SleepMs(static_cast<int64_t>(random() % 3), false);
    machine_.Exposure().RequestCancelExposure();
    WaitEnd();
    EXPECT_FALSE(machine_.Exposure().IsExposing());
  }
  EXPECT_TRUE(machine_.Exposure().ShutdownExposure());
}

}  // namespace

namespace {

EXPOSUREJOBSTRUCT NoJobRecord() {
  EXPOSUREJOBSTRUCT job;
  job.jobID = -1;
  return job;
}

// Each pass prepares the FIFO of every head with a job, starts the producers after the
// heads' pre-conditions, waits for their end and frees them; a head without a job in the
// pass ends its test picture; a FIFO that cannot be made keeps the head from starting.
TEST_F(ExposureThreadTest, StripProductionFramesEachPass) {
  struct Case {
    bool refuse;
    std::vector<std::string> calls;
    int started;
  };
  for (const Case& c : {Case{false, {"Prepare 0", "Start", "Free"}, 1}, Case{true, {"Prepare 0", "Start", "Free"}, 0}}) {
    SCOPED_TRACE(c.refuse);
    ErrorList::Instance().Clear();
    FakeStripProduction production;
    production.refuse = c.refuse;
    Attach(2, false, 0, &production);
    for (FakePassHead& h : heads_) h.started = h.testPictureCancels = h.finishes = 0;
    EXPOSUREJOBSTRUCT job = MakeJob(60);
    jobList_.RemoveAll();
    List({job});
    exposed_.RemoveAll();
    source_.SetPasses({{job, NoJobRecord()}});
    RunToEnd();
    EXPECT_EQ(production.Calls(), c.calls);
    EXPECT_EQ(heads_[0].started.load(), c.started);
    EXPECT_EQ(heads_[0].finishes.load(), c.started);
    EXPECT_EQ(heads_[0].testPictureCancels.load(), c.refuse ? 1 : 0);
    EXPECT_EQ(heads_[1].testPictureCancels.load(), 1);
    EXPECT_EQ(Count(704, "Machine::StartExposeForHead", Error::FATAL), c.refuse ? 1 : 0);
    EXPECT_EQ(exposed_.GetCount(), c.refuse ? 0 : 1) << "a head that did not start has no record";
    if (!c.refuse) {
      EXPECT_EQ(StateOf(60), 0);
    }
    machine_.Exposure().ShutdownExposure();
  }
}

// A producer still running when the heads have ended is stopped; a cancel stops it at once.
TEST_F(ExposureThreadTest, AProducerThatDoesNotEndIsStopped) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    FakeStripProduction production;
    production.endAtOnce = false;
    Attach(1, false, 0, &production);
    heads_[0].finishAtOnce = !cancel;
    heads_[0].started = 0;
    EXPOSUREJOBSTRUCT job = MakeJob(61);
    jobList_.RemoveAll();
    List({job});
    source_.SetPasses({{job}});
    ASSERT_TRUE(machine_.StartExposureThread());
    if (cancel) {
      const platform::Deadline deadline(5000);
      while (heads_[0].started.load() == 0 && !deadline.Expired()) platform::SleepMs(1, false);
      machine_.Exposure().RequestCancelExposure();
    }
    WaitEnd();
    const std::vector<std::string> calls = production.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Stop"), 1);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "Free");
    EXPECT_EQ(StateOf(61), cancel ? 2033 : 0);
    heads_[0].finishAtOnce = true;
    machine_.Exposure().ShutdownExposure();
  }
}

// With an alignment tester: its exposure start before the heads' pre-conditions, the
// first test with the heads in place, the remaining tests after the pass and, once the
// evaluation has ended, the result of the job's dock: OK is told, a failure gives 501.
TEST_F(ExposureThreadTest, TheAlignmentTestIsRunAndItsResultRecorded) {
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    ErrorList::Instance().Clear();
    FakeAlignmentTester tester;
    tester.hasTestPoints = true;
    tester.alignmentOk = ok ? 1 : 0;
    Machine::Parts parts;
    parts.alignmentTester = &tester;
    machine_.Attach(parts);
    Attach(1);
    EXPOSUREJOBSTRUCT job = MakeJob(62);
    job.dockpoint = 3;
    jobList_.RemoveAll();
    List({job});
    source_.SetPasses({{job}});
    RunToEnd();
    EXPECT_EQ(tester.Log().Entries(), (std::vector<std::string>{"AlignmentTester.OnExposureStart()",
                                                             "AlignmentTester.RunFirstTest()",
                                                             "AlignmentTester.RunRemainingTests()",
                                                             "AlignmentTester.WaitForProcessing(1000)",
                                                             "AlignmentTester.IsAlignmentOK(3, 1000)"}));
    EXPECT_EQ(Count(544, "Result from alignment test: OK", Error::WARNING), ok ? 1 : 0);
    EXPECT_EQ(Count(501, "Result from alignment test: Failure", Error::FATAL), ok ? 0 : 1);
    EXPECT_EQ(StateOf(62), ok ? 0 : 501);
    machine_.Attach(Machine::Parts{});
    machine_.Exposure().ShutdownExposure();
  }
}

// A job whose file fails while it is produced is a failed job: its head, still showing,
// is stopped; the run ends by the error path (2022, the job's result 712); its file goes
// to the failed folder; the job of the next pass is not exposed and is named as failed.
TEST_F(ExposureThreadTest, AJobWhoseFileFailsIsAFailedJobAndTheRunEndsByTheErrorPath) {
  const std::string jobs = env_.Dir() + "/jobs";
  const std::string done = env_.Dir() + "/done";
  const std::string failed = env_.Dir() + "/failed";
  for (const std::string& d : {jobs, done, failed}) fs::create_directories(d);
  machinetest::WritePostHandlerRoots(env_.Store(), "JobRoots", {jobs});
  machinetest::WritePostHandlerRoots(env_.Store(), "TargetRoots", {done, failed});
  for (const bool headStillShowing : {false, true}) {
    SCOPED_TRACE(headStillShowing);
    ErrorList::Instance().Clear();
    FakeStripProduction production;
    production.failure[0] = 900;
    Attach(1, false, 0, &production);
    heads_[0].finishAtOnce = !headStillShowing;
    heads_[0].cancels = 0;
    const int chaos = machine_.CountOf("OffInCaseOfChaos"), post = machine_.CountOf("DoPostCondition");
    auto job = [&](int32_t id, const std::string& name) {
      TestEnvironment::WriteFile(jobs + "/" + name, name);
      EXPOSUREJOBSTRUCT j = MakeJob(id, jobs + "/" + name);
      j.postHandlingOn = 1;
      j.postHandling = EXPOSUREJOBSTRUCT::kPostMove;
      std::snprintf(j.moveTarget1, sizeof j.moveTarget1, "%s", done.c_str());
      std::snprintf(j.moveTarget2, sizeof j.moveTarget2, "%s", failed.c_str());
      return j;
    };
    const std::string cut = headStillShowing ? "cut1.tif" : "cut0.tif";
    const std::string next = headStillShowing ? "next1.tif" : "next0.tif";
    const EXPOSUREJOBSTRUCT broken = job(90, cut);
    const EXPOSUREJOBSTRUCT behind = job(91, next);
    jobList_.RemoveAll();
    jobStates_.RemoveAll();
    exposed_.RemoveAll();
    List({broken, behind});
    source_.SetPasses({{broken}, {behind}});
    RunToEnd();
    EXPECT_TRUE(machine_.Exposure().ShutdownExposure());
    EXPECT_EQ(heads_[0].cancels.load(), headStillShowing ? 1 : 0);
    EXPECT_EQ(heads_[0].PreConditions().back(), 90) << "the job behind was started";
    const auto e2022 = TestEnvironment::ListEntries(2022);
    ASSERT_EQ(e2022.size(), 1u);
    EXPECT_EQ(e2022[0].GetInfo(), "Error while exposing");
    EXPECT_EQ(Count(712, "", Error::WARNING), 2);
    EXPECT_EQ(StateOf(90), 712) << "not the head's cancel";
    ASSERT_EQ(exposed_.GetCount(), 1);
    EXPECT_EQ(exposed_.Snapshot()[0].GetResult(), 712);
    EXPECT_EQ(Count(3520, "Filename: \".*" + cut + "\"", Error::WARNING), 1);
    EXPECT_EQ(TestEnvironment::ReadFile(failed + "/" + cut), cut);
    EXPECT_FALSE(fs::exists(done + "/" + cut));
    // The job behind: named, failed, its file untouched.
    EXPECT_EQ(Count(712, "Job .*" + next + " with jobid 91 not exposed, the run was aborted before it", Error::WARNING),
              1);
    EXPECT_EQ(StateOf(91), 712);
    EXPECT_TRUE(fs::exists(jobs + "/" + next));
    EXPECT_EQ(machine_.CountOf("OffInCaseOfChaos") - chaos, 1);
    EXPECT_EQ(machine_.CountOf("DoPostCondition") - post, 0);
    EXPECT_TRUE(machine_.AutomationSide().Lamps().IsRedHeld());
    heads_[0].finishAtOnce = true;
  }
}

// A job the judge cannot read refuses the list it is in; the list's other jobs are
// registered without it and exposed, the refused one is named and failed (2110). A list
// of which no job, or every job, can be read alone is refused as a whole.
TEST_F(ExposureThreadTest, AJobTheJudgeCannotReadIsRefusedAloneAndTheOthersAreExposed) {
  struct Case {
    std::vector<int32_t> unreadable;
    std::vector<int32_t> registered;
    int32_t stateOf80, stateOf81;
  };
  for (const Case& c : {Case{{80}, {81}, 2110, 0}, Case{{81}, {80}, 0, 2110}, Case{{80, 81}, {}, -1, -1}}) {
    SCOPED_TRACE(c.unreadable.size() == 2 ? "both" : std::to_string(c.unreadable[0]));
    ErrorList::Instance().Clear();
    Attach(1);
    const int pre = machine_.CountOf("DoPreCondition");
    source_.unreadable = c.unreadable;
    const EXPOSUREJOBSTRUCT a = MakeJob(80, "a.tif");
    const EXPOSUREJOBSTRUCT b = MakeJob(81, "b.tif");
    jobList_.RemoveAll();
    jobStates_.RemoveAll();
    exposed_.RemoveAll();
    List({a, b});
    std::vector<std::vector<EXPOSUREJOBSTRUCT>> passes;
    for (const EXPOSUREJOBSTRUCT& j : {a, b})
      if (std::find(c.registered.begin(), c.registered.end(), j.jobID) != c.registered.end()) passes.push_back({j});
    source_.SetPasses(passes);
    RunToEnd();
    EXPECT_EQ(source_.Registered(), c.registered);
    EXPECT_EQ(StateOf(80), c.stateOf80);
    EXPECT_EQ(StateOf(81), c.stateOf81);
    EXPECT_EQ(exposed_.GetCount(), static_cast<int>(c.registered.size()));
    EXPECT_EQ(machine_.CountOf("DoPreCondition") - pre, c.registered.empty() ? 0 : 1);
    for (int32_t id : c.unreadable)
      EXPECT_EQ(Count(2110, "with jobid " + std::to_string(id) + " refused, the other jobs of the list are exposed",
                      Error::WARNING),
                c.registered.empty() ? 0 : 1);
    EXPECT_EQ(Count(2022), 0);
    source_.unreadable.clear();
    source_.SetPasses({});
  }
}

}  // namespace
