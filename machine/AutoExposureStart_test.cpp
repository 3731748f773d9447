// The automatic exposure start's thread against a scripted cover and job queue on the
// stepping clock: the steps and texts of a whole round, the cover's five readings, the
// stop inside a wait, the refusal, a failing exposure start.
// ORVIX_CONCURRENCY_TEST: the thread beside the test's reads and Stop.
#include "machine/AutoExposureStart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/LanguageDll.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/SignalTower.h"
#include "machine/TowerLamps.h"
#include "platform/Event.h"
#include "tests/support/FakeCover.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/Polling.h"
#include "tests/support/TestEnvironment.h"

namespace {

constexpr int32_t kNode = 7;
constexpr int kRed = 1, kYellow = 2, kGreen = 3;
const char* const kTowerPath = "Automation\\SignalTower\\";

class AutoExposureStartTest : public ::testing::Test {
 protected:
  AutoExposureStartTest() {
    ConfigureInterbus();
    for (auto [name, bit] : {std::pair{"Red", kRed}, {"Yellow", kYellow}, {"Green", kGreen}})
      WritePoint(IOPoint(kTowerPath, name, ModuleType::IBS_DIGITALOUT, kNode, bit));
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    tower = std::make_unique<SignalTower>(
        SignalTowerParams{engine.get(), {"Red", kTowerPath}, {"Yellow", kTowerPath}, {"Green", kTowerPath}});
    lamps.Attach(tower.get());
    cover.closed = true;
    pacer.OnAdvance([this](int64_t now) { RunScript(now); });
  }
  ~AutoExposureStartTest() override {
    if (start) start->Stop();
  }

  // Actions at clock times after the test's start, run on the waiting thread.
  void At(int64_t ms, std::function<void()> action) {
    std::lock_guard lock(mutex);
    script.emplace(base + ms, std::move(action));
  }
  int64_t Elapsed() { return env.Clock().NowMs() - base; }
  int Leaving() {
    int n = 0;
    for (const Error& e : TestEnvironment::ListEntries(2029)) n += e.GetInfo() == "Leaving AutoExposureStartThread";
    return n;
  }
  void RunScript(int64_t now) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex);
      while (!script.empty() && script.begin()->first <= now) {
        due.push_back(std::move(script.begin()->second));
        script.erase(script.begin());
      }
    }
    for (auto& action : due) action();
    green.push_back(bus->GetOutput(kNode, kGreen) ? 'G' : '-');
    yellowSeen = yellowSeen || bus->GetOutput(kNode, kYellow);
  }
  void QueueJob() { ++queued; }

  void Make() {
    AutoExposureStart::Parts parts;
    parts.cover = &cover;
    parts.lamps = &lamps;
    parts.pacer = &pacer;
    parts.requestedMode = [this] { return mode.load(); };
    parts.setStep = [this](int32_t step) {
      std::lock_guard lock(mutex);
      steps.push_back(step);
      stepTimes.push_back(Elapsed());
      texts.push_back(start->GetText());
    };
    parts.jobs.queuedJobs = [this] { return queued.load(); };
    parts.jobs.buildJobList = [this] {
      JobList list;
      for (int n = queued.exchange(0); n > 0; --n) {
        EXPOSUREJOBSTRUCT job;
        job.jobID = ++nextId;
        list.AddTail(job);
      }
      return list;
    };
    parts.jobs.raisePins = [this](const JobList& jobs) { pinsRaised += jobs.GetCount(); };
    parts.jobs.startExposure = [this](const JobList& jobs) -> platform::Waitable* {
      if (failExposure) throw Error(706, "ExposureThread", Error::FATAL);
      exposed += jobs.GetCount();
      lockedWhileExposing = cover.locked.load();
      At(Elapsed() + 5000, [this] { exposureEnd.Set(); });
      return &exposureEnd;
    };
    parts.jobs.emptyQueue = [this] { queued = 0; };
    start = std::make_shared<AutoExposureStart>(std::move(parts));
  }
  std::vector<int32_t> Steps() {
    std::lock_guard lock(mutex);
    return steps;
  }
  std::string Text(int id) { return LanguageDll::Instance().LoadText(id); }

  TestEnvironment env;
  const int64_t base = env.Clock().NowMs();
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  std::unique_ptr<SignalTower> tower;
  TowerLamps lamps;
  FakeCover cover;
  ManualPacer pacer{env.Clock(), ManualPacer::Mode::Step};
  platform::Event exposureEnd;
  std::mutex mutex;
  std::multimap<int64_t, std::function<void()>> script;
  std::vector<int32_t> steps;
  std::vector<int64_t> stepTimes;
  std::vector<std::string> texts;
  std::string green;
  bool yellowSeen = false;
  std::atomic<int32_t> mode{0};
  std::atomic<int> queued{0};
  std::atomic<int> pinsRaised{0};
  std::atomic<int> exposed{0};
  std::atomic<bool> lockedWhileExposing{false};
  std::atomic<bool> failExposure{false};
  int nextId = 0;
  std::shared_ptr<AutoExposureStart> start;
};

TEST_F(AutoExposureStartTest, ARoundExposesTheQueuedJobsBetweenCoverOpenAndClosed) {
  Make();
  At(1000, [this] { cover.closed = false; });
  At(3000, [this] { QueueJob(); });
  At(10000, [this] { cover.closed = true; });
  // After the exposure: open again, one more job, then the mode leaves the manual ones.
  At(17000, [this] { cover.closed = false; });
  At(20000, [this] {
    mode = 2;
    QueueJob();
  });
  start->Start();
  EXPECT_EQ(start->GetState(), AutoExposureStart::kRunning);
  ASSERT_TRUE(Eventually([&] { return Leaving() == 1; }));
  EXPECT_EQ(start->GetState(), AutoExposureStart::kOff);
  EXPECT_EQ(Steps(), (std::vector<int32_t>{2, 6, 0, 4, 3, 0, 5, 6}));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(texts, (std::vector<std::string>{Text(2302), Text(2303), Text(2303), Text(2301), Text(2304), Text(2303),
                                               Text(2302), Text(2303)}));
  }
  EXPECT_EQ(Text(2301).empty(), false);
  EXPECT_EQ(exposed.load(), 1);
  EXPECT_TRUE(lockedWhileExposing.load());
  EXPECT_FALSE(cover.locked.load());
  EXPECT_EQ(cover.Log().Count("Cover.Lock"), 1);
  EXPECT_EQ(cover.Log().Count("Cover.Unlock"), 1);
  EXPECT_EQ(pinsRaised.load(), 2);
  EXPECT_TRUE(yellowSeen);
  EXPECT_TRUE(bus->GetOutput(kNode, kGreen));
  EXPECT_FALSE(bus->GetOutput(kNode, kYellow));
}

TEST_F(AutoExposureStartTest, ACoverOpenedForLessThanASecondDoesNotCount) {
  Make();
  QueueJob();
  At(1000, [this] { cover.closed = false; });
  At(1800, [this] { cover.closed = true; });  // 800 ms
  At(5000, [this] { cover.closed = false; });
  At(6000, [this] { cover.closed = true; });  // 1000 ms
  start->Start();
  ASSERT_TRUE(Eventually([&] { return Steps().size() >= 2; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(steps[1], AutoExposureStart::kWaitJobs);
  EXPECT_EQ(stepTimes[1], 5800);  // the fifth reading of the second opening
}

TEST_F(AutoExposureStartTest, StopInsideACoverWaitEndsAtOnceAndEmptiesTheJobs) {
  Make();
  QueueJob();
  start->Start();
  ASSERT_TRUE(Eventually([&] { return Elapsed() > 2000; }));
  EXPECT_EQ(start->GetStep(), AutoExposureStart::kWaitCoverOpen);
  start->Stop();
  EXPECT_EQ(start->GetState(), AutoExposureStart::kOff);
  EXPECT_EQ(queued.load(), 0);
  EXPECT_TRUE(start->CurrentJobs().IsEmpty());
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
}

TEST_F(AutoExposureStartTest, TheAutomaticModeRefusesAndASecondStartStartsNone) {
  Make();
  mode = 2;
  start->Start();
  ASSERT_EQ(TestEnvironment::ListEntries(512).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(512).front().GetInfo(), "Unable to start \"Automatic - Exposure - Start\".");
  EXPECT_EQ(start->GetState(), AutoExposureStart::kOff);
  mode = 0;
  ErrorList::Instance().Clear();
  start->Start();
  start->Start();
  EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), 1u);
  start->Stop();
}

TEST_F(AutoExposureStartTest, AFailingExposureStartLeavesTheCoverUnlockedAndTheRedLampOn) {
  Make();
  failExposure = true;
  At(1000, [this] {
    cover.closed = false;
    QueueJob();
  });
  At(6000, [this] { cover.closed = true; });
  start->Start();
  ASSERT_TRUE(Eventually([&] { return start->GetState() == AutoExposureStart::kFailed; }));
  EXPECT_EQ(TestEnvironment::ListEntries(706).size(), 1u);
  EXPECT_TRUE(bus->GetOutput(kNode, kRed));
  EXPECT_TRUE(lamps.IsRedHeld());
  EXPECT_FALSE(cover.locked.load());
}

TEST_F(AutoExposureStartTest, SimulatedAutomationSleepsInsteadOfReadingTheCover) {
  RegistryAccess r;
  r.WriteDword(std::string(kRegistryRootKey) + "Automation\\", "Simulate Automation[bool]", 1);
  r.WriteDword(std::string(kRegistryRootKey) + "Automation\\", "Simulate Automation Time[sec]", 10);
  Make();
  QueueJob();
  start->Start();
  ASSERT_TRUE(Eventually([&] { return Steps().size() >= 5; }));
  start->Stop();
  std::lock_guard lock(mutex);
  // Each cover wait takes the 10 s; the closed cover is never read as open.
  EXPECT_EQ(std::vector<int32_t>(steps.begin(), steps.begin() + 5), (std::vector<int32_t>{2, 6, 0, 2, 4}));
  EXPECT_EQ(stepTimes[1], 10000);
  EXPECT_EQ(stepTimes[4] - stepTimes[3], 10000);
  ASSERT_EQ(TestEnvironment::ListEntries(512).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(512).front().GetInfo(),
            "The \"Simulate Automation[bool]\" option is active. Cover signals will be ignored.");
}

}  // namespace
