// A machine built from the registry exposes TIFF jobs in the simulated world: its real
// scrolling head drives the formatter board simulator, the executing trigger card, the
// world's X and Y drives and the focus controller on a pseudo-terminal, all on the
// world's clock. The plate rebuilt from what the board showed where is the job's file
// clipped to its pixels at its rectangle, bit for bit; the job is recorded and its file
// moved. A cancel in the middle of a job ends it with the head stopped, and the next
// job runs; a repeated list runs twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/CollisionMonitor.h"
#include "tests/support/DoorAutomation.h"
#include "tests/support/MachineWorldBench.h"
#include "tests/support/Polling.h"
#include "tests/support/ReportEntries.h"

namespace {

using namespace machineworld;

class MachineWorldRunTest : public MachineWorldTest {};

TEST_F(MachineWorldRunTest, ATiffJobIsExposedOnTheBoardBitForBitRecordedAndMoved) {
  WorldMachine& m = Build();
  // 1000 rows: one strip of the micromirror's 1024 pixels.
  const TiffImage image = Pattern(600, 1000, 5);
  const EXPOSUREJOBSTRUCT job = Job(31, "plate.tif", image);
  const RECT where = PlacedRect(job, image);
  WatchedPlate shown(*this, where);
  Expose(job);
  ASSERT_TRUE(WaitRunEnd());

  EXPECT_FALSE(m.IsExposureRunning());
  EXPECT_EQ(StateOf(31), 0);
  const std::vector<EXPOSUREJOBSTRUCT> done = Exposed();
  ASSERT_EQ(done.size(), 1u);
  const EXPOSUREJOBSTRUCT& r = done[0];
  EXPECT_EQ(r.GetResult(), 0);
  EXPECT_EQ(r.state[3], 0) << "exposing head";
  EXPECT_GT(GetJobCounter(r, kJobTimeStampCounter), 0);
  EXPECT_GT(r.floats.dmdTemperature[0], 0.0f);
  EXPECT_EQ(r.jobRect, where);
  EXPECT_EQ(r.jobRectPixel, (RECT{0, 600, 1000, 0}));
  EXPECT_EQ(TestEnvironment::CountEntries(2022), 0);
  EXPECT_EQ(TestEnvironment::CountEntries(2100, "filename: " + job.GetFileName()), 1);

  // Every window the board showed lies on the job and agrees with the others; together
  // they are the file.
  EXPECT_GT(shown.plate.Windows(), 0u);
  EXPECT_EQ(shown.plate.Unplaced(), 0u);
  EXPECT_EQ(shown.plate.LitOutside(), 0u);
  EXPECT_EQ(shown.plate.Disagreements(), 0u);
  EXPECT_EQ(shown.Differences(image, r.jobRectPixel), "");

  // Post-handling moved the file into the first target folder.
  EXPECT_TRUE(Eventually([&] { return fs::exists(Dir("done/plate.tif")); }));
  EXPECT_FALSE(fs::exists(Dir("jobs/plate.tif")));
  const std::vector<std::string> calls = m.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DoPreCondition"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DoPostCondition"), 1);
}

TEST_F(MachineWorldRunTest, ACancelMidJobStopsTheHeadAndTheNextJobRuns) {
  WorldMachine& m = Build();
  PlateFromBoards plate(GeometryOf(RECT{0, 300000, 300000, 0}, 50));
  PlateHooks hooks(plate, *world, 0, *peers[0].board, 0);
  Expose(Job(41, "long.tif", Pattern(600, 6000, 7)));
  ScrollingExposureHead& head = *m.Construction().GetScrollingHead(0);
  // Mid-job: the board has shown the first windows of the job.
  ASSERT_TRUE(Eventually([&] { return plate.Windows() > 20; }));
  EXPECT_TRUE(head.IsExposing());
  m.CancelExposure();
  ASSERT_TRUE(WaitRunEnd());
  // Every part of the head took its cancel in time.
  EXPECT_EQ(TestEnvironment::CountEntries(4400), 0);
  EXPECT_FALSE(m.IsExposureRunning());
  EXPECT_FALSE(head.IsExposing());
  const int32_t cancelled = StateOf(41);
  EXPECT_NE(cancelled, 0);
  EXPECT_NE(cancelled, EXPOSUREJOBSTRUCT::kResultExposing);
  ASSERT_EQ(Exposed().size(), 1u);
  EXPECT_EQ(Exposed()[0].GetResult(), cancelled);
  // The head shows nothing more once the run has ended.
  const uint64_t windows = plate.Windows();
  EXPECT_LT(world->TriggersDelivered(0), 6000u * 3) << "the job did not run to its end";
  // A job that did not end well goes to the second folder.
  EXPECT_TRUE(Eventually([&] { return fs::exists(Dir("failed/long.tif")); }));
  EXPECT_EQ(TestEnvironment::CountEntries(3520), 1);
  const std::vector<std::string> calls = m.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DoPostCondition"), 1);
  EXPECT_EQ(plate.Windows(), windows);

  // Ready again: the next job runs to its end, bit for bit.
  ErrorList::Instance().Clear();
  const TiffImage image = Pattern(500, 800, 9);
  const EXPOSUREJOBSTRUCT next = Job(42, "next.tif", image);
  WatchedPlate again(*this, PlacedRect(next, image));
  Expose(next);
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(StateOf(42), 0);
  ASSERT_EQ(Exposed().size(), 2u);
  EXPECT_EQ(Exposed()[1].GetResult(), 0);
  EXPECT_EQ(again.plate.Disagreements(), 0u);
  EXPECT_EQ(again.plate.LitOutside(), 0u);
  EXPECT_EQ(again.Differences(image, Exposed()[1].jobRectPixel), "");
}

// A repeated list runs again until the repeat is switched off; each record carries the
// flag of its run, and both runs show the same plate.
TEST_F(MachineWorldRunTest, ARepeatedListIsExposedAgainUntilTheRepeatEnds) {
  WorldMachine& m = Build();
  const TiffImage image = Pattern(400, 700, 3);
  EXPOSUREJOBSTRUCT job = Job(51, "repeat.tif", image);
  job.postHandlingOn = 0;  // the file stays for the second run
  WatchedPlate shown(*this, PlacedRect(job, image));
  m.SetRepeatExposure(true);
  Expose(job);
  // The second run has begun: its pre-condition came after the first record.
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> calls = m.Calls();
    return std::count(calls.begin(), calls.end(), "DoPreCondition") == 2;
  }));
  ASSERT_EQ(Exposed().size(), 1u);
  const uint64_t firstRun = shown.plate.Windows();
  m.SetRepeatExposure(false);
  ASSERT_TRUE(WaitRunEnd());
  const std::vector<EXPOSUREJOBSTRUCT> done = Exposed();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].state[4], 1) << "the first run was repeated";
  EXPECT_EQ(done[1].state[4], 0);
  for (const EXPOSUREJOBSTRUCT& r : done) EXPECT_EQ(r.GetResult(), 0);
  const std::vector<std::string> calls = m.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DoPreCondition"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DoPostCondition"), 2);
  EXPECT_GT(shown.plate.Windows(), firstRun);
  EXPECT_EQ(shown.plate.Disagreements(), 0u) << "the second run showed the same plate";
  EXPECT_EQ(shown.Differences(image, done[1].jobRectPixel), "");
  EXPECT_TRUE(fs::exists(Dir("jobs/repeat.tif")));
}

}  // namespace


namespace {

// Two heads on boards .11 and .12, their cards cross-wired: a job given to either head
// (9999) is split at its middle line, each head exposes its part, and the two boards
// together show the file bit for bit; the job is listed once.
class TwoHeadWorldTest : public MachineWorldTest {
 protected:
  TwoHeadWorldTest() : MachineWorldTest(2) {}
  // The strips the head's daily strip log lists.
  size_t StripsLogged(int head) const {
    size_t strips = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(Dir("logs"))) {
      if (e.path().filename().string().rfind("expStrip" + std::to_string(head), 0) != 0) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) strips += line.find("DrivingTime:") != std::string::npos;
    }
    return strips;
  }
};

TEST_F(TwoHeadWorldTest, AJobSplitAtItsMiddleIsExposedByBothHeadsBitForBit) {
  WorldMachine& m = Build();
  // The heads never meet, and the first stays below the second.
  collision::CollisionMonitor collisions(*world, *m.Construction().GetScrollingHead(0), *m.Construction().GetScrollingHead(1));
  // 80 mm along Y, more than the heads' distance: both heads reach all of it.
  const TiffImage image = Pattern(8000, 900, 13);
  EXPOSUREJOBSTRUCT job = Job(61, "split.tif", image);
  job.headSelection = EXPOSUREJOBSTRUCT::kAnyHead;
  WatchedPlate shown(*this, PlacedRect(job, image), 2);
  Expose(job);
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(StateOf(61), 0);
  const std::vector<EXPOSUREJOBSTRUCT> done = Exposed();
  ASSERT_EQ(done.size(), 1u) << "the job is listed once";
  const EXPOSUREJOBSTRUCT& r = done[0];
  EXPECT_EQ(r.GetResult(), 0);
  EXPECT_GT(r.allocation.middleLine, 0);
  EXPECT_GT(world->TriggersDelivered(0), 0u);
  EXPECT_GT(world->TriggersDelivered(1), 0u);
  EXPECT_EQ(shown.plate.Unplaced(), 0u);
  EXPECT_EQ(shown.plate.LitOutside(), 0u);
  EXPECT_EQ(shown.plate.Disagreements(), 0u);
  EXPECT_EQ(shown.plate.DoubleExposed(), 0u);
  EXPECT_EQ(shown.Differences(image, r.jobRectPixel), "");
  // The merged record: both heads' temperatures, travel; both heads ran strip for strip.
  EXPECT_GT(r.floats.dmdTemperature[0], 0.0f);
  EXPECT_GT(r.floats.dmdTemperature[1], 0.0f);
  EXPECT_GT(GetJobCounter(r, 1), 0) << "Y travel";
  const size_t strips = StripsLogged(1);
  EXPECT_GT(strips, 0u);
  EXPECT_EQ(StripsLogged(2), strips);
  EXPECT_EQ(collisions.Findings(), "");
  EXPECT_TRUE(Eventually([&] { return fs::exists(Dir("done/split.tif")); }));
}

// The head in use as an automation reads it through the door: the first head while both
// rest, the second while only it exposes (each sample taken while that head's X held
// still around it).
TEST_F(TwoHeadWorldTest, TheCurrentHeadXIsTheFirstHeadsThenTheSecondsWhileOnlyItExposes) {
  WorldMachine& m = Build();
  DoorAutomation automation(m, m.AutomationSide());
  ScrollingExposureHead& first = *m.Construction().GetScrollingHead(0);
  ScrollingExposureHead& second = *m.Construction().GetScrollingHead(1);
  auto x = [](ScrollingExposureHead& head) {
    int32_t hx = 0;
    int32_t hy = 0;
    head.GetMotorPosition(hx, hy, false);
    return hx;
  };
  EXPECT_EQ(automation.HeadInUseX(), x(first));

  const TiffImage image = Pattern(8000, 900, 19);
  EXPOSUREJOBSTRUCT job = Job(63, "second.tif", image);
  job.headSelection = EXPOSUREJOBSTRUCT::kSecondHead;
  Expose(job);
  int samples = 0;
  ASSERT_TRUE(Eventually([&] {
    if (!second.IsExposing() || first.IsExposing()) return false;
    const int32_t before = x(second);
    const int32_t seen = automation.HeadInUseX();
    if (before != x(second) || before == x(first)) return false;
    EXPECT_EQ(seen, before);
    return ++samples == 3;
  }));
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(automation.HeadInUseX(), x(first)) << "the run is over";
}

// The second board drops its connections in the middle of the job: both heads' jobs end
// with a code, the run ends well inside its bound, and the job is no success.
TEST_F(TwoHeadWorldTest, TheSecondBoardDroppingItsConnectionsEndsBothHeadsJobs) {
  WorldMachine& m = Build();
  const TiffImage image = Pattern(8000, 900, 17);
  EXPOSUREJOBSTRUCT job = Job(62, "dropped.tif", image);
  job.headSelection = EXPOSUREJOBSTRUCT::kAnyHead;
  WatchedPlate shown(*this, PlacedRect(job, image), 2);
  Expose(job);
  ASSERT_TRUE(Eventually([&] { return world->TriggersDelivered(1) > 200; }));
  EXPECT_GE(peers[1].board->DropConnections(sim::kLanConnections), 2u) << "command and data connections";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "nothing waited for a bound";
  EXPECT_FALSE(m.IsExposureRunning());
  for (int h = 0; h < 2; ++h) {
    EXPECT_NE(m.Construction().GetScrollingHead(h)->GetErrorCode(), 0) << "head " << h;
    EXPECT_FALSE(m.Construction().GetScrollingHead(h)->IsExposing()) << "head " << h;
  }
  EXPECT_NE(StateOf(62), 0);
  ASSERT_EQ(Exposed().size(), 1u) << "the job is listed once";
  EXPECT_NE(Exposed()[0].GetResult(), 0);
  EXPECT_EQ(TestEnvironment::CountEntries(3821, "connection to the formatter lost during strip", Error::FATAL), 1);
  EXPECT_TRUE(Eventually([&] { return fs::exists(Dir("failed/dropped.tif")); }));
}

}  // namespace
