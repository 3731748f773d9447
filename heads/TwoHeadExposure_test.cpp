// One job split at its middle line, exposed by two real heads whose deployer threads
// meet at the image judge before every strip: every strip of both heads is deployed in
// step, the two halves meet at the middle line without a gap or an overlap, a head that
// fails mid-job ends its partner's job too, and on their XY drives both heads start every
// strip together.
// ORVIX_CONCURRENCY_TEST: two deployers, their job threads and the hardware threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "pellucidcom/PellucidRecords.h"
#include "tests/support/HeadJobBench.h"
#include "tests/support/StripViewerPeer.h"
#include "tests/support/TwoHeadBench.h"

namespace {

using twohead::TwoHeadTest;

constexpr int32_t kMiddleRow = 4000;  // of 9000 rows of 10 um
constexpr int32_t kJobBottom = 20000;

DataStrip Rows(int32_t x, int32_t y0, int32_t rows) {
  DataStrip d;
  d.firstImagePixel = PixelPoint{y0, x};
  d.validLines = rows;
  d.kind = DataStrip::kKindData;
  d.imageBytes = 8;
  return d;
}
DataStrip End() {
  DataStrip d;
  d.lastStrip = true;
  d.hasCorrection = true;
  return d;
}

void Put(DataStripFifo& f, const std::vector<DataStrip>& strips) {
  for (const DataStrip& d : strips) {
    DataStrip* slot = nullptr;
    if (f.GetWriteSlot(false, &slot) != fifo::kOk) return;
    *slot = d;
    f.CommitWrite();
  }
  f.SetEndOfData();
}

struct Shown {
  int32_t x, lo, hi;
};

class TwoHeadExposureTest : public TwoHeadTest {
 protected:
  TwoHeadExposureTest() {
    for (int head : {0, 1}) {
      const std::string key = headtest::Root() + "Heads\\" + HeadUnitKeyName(head);
      RegistryAccess r;
      r.WriteDword(key, "waitAfterExpose[ms]", 0);
      r.WriteDword(key, "waitAfterXStep[ms]", 0);
    }
    PublishReadyEvents();
    CPellucidSender::SetDestination("127.0.0.1", viewer.Port());
  }

  // The part of job 31 for head (the first head below the middle line, the second above).
  static EXPOSUREJOBSTRUCT Part(int head) {
    EXPOSUREJOBSTRUCT job;
    job.jobID = 31;
    std::snprintf(job.fileName, sizeof job.fileName, "%s", "split.tif");
    job.isSbx = EXPOSUREJOBSTRUCT::kFileKindOther;
    job.splitMode = EXPOSUREJOBSTRUCT::kBothHeadsAtIndex;
    job.allocatedHeads = head == 0 ? EXPOSUREJOBSTRUCT::kFirstHeadPart : EXPOSUREJOBSTRUCT::kSecondHeadPart;
    job.headSelection = head == 0 ? EXPOSUREJOBSTRUCT::kFirstHead : EXPOSUREJOBSTRUCT::kSecondHead;
    job.allocation.middleLine = kMiddleRow;
    job.frameLines = 768;
    job.framePixels = 1024;
    job.plateRect = RECT{0, 290000, 290000, 0};
    job.jobRect = RECT{10000, kJobBottom + 90000, 80000, kJobBottom};
    job.jobRectPixel = RECT{0, 9000, 7000, 0};
    for (PLATETYPEBLOCK& p : job.plateTypeBlock) {
      p.lightTime = 10.0f;
      p.imageWidth = 10240;
      p.imageHeight = 7680;
    }
    return job;
  }

  // The image ranges of the data strips the viewer was shown, per head, in order, and
  // whether the head's job record came.
  struct ViewerData {
    std::array<std::vector<Shown>, 2> strips;
    std::array<bool, 2> jobRecord{false, false};
  };
  ViewerData ShownData() {
    ViewerData out;
    for (const headjob::ViewerRecord& r : headjob::ReceiveViewerRecords(viewer)) {
      if (r.channel > 1) continue;
      if (r.type == 0) out.jobRecord[r.channel] = true;
      // Values: x, step start, step end, image start, image end; a jump shows no image.
      if (r.type != 16 || r.y3 == INT32_MIN || r.y4 == INT32_MAX) continue;
      out.strips[r.channel].push_back({r.x, std::min(r.y3, r.y4), std::max(r.y3, r.y4)});
    }
    return out;
  }

  StripViewerPeer viewer;
};

TEST_F(TwoHeadExposureTest, SplitJobIsExposedStripByStripInStepAndTheHalvesMeetAtTheMiddleLine) {
  MakeBoth();
  RunClock();
  const std::array<bool, 2> done = ExposeBoth(
      {Part(0), Part(1)},
      {[](DataStripFifo& f) {
         Put(f, {Rows(0, 0, 2000), Rows(0, 2000, 2000), Rows(1024, 0, 4000), Rows(2048, 0, 4000), End()});
       },
       [](DataStripFifo& f) {
         Put(f, {Rows(0, 4000, 2500), Rows(0, 6500, 2500), Rows(1024, 4000, 5000), Rows(2048, 4000, 5000), End()});
       }});
  ASSERT_TRUE(done[0]);
  ASSERT_TRUE(done[1]);
  EXPECT_EQ(Head(0).GetErrorCode(), 0);
  EXPECT_EQ(Head(1).GetErrorCode(), 0);
  EXPECT_GT(judge->RendezvousRounds(), 3u);

  const ViewerData shown = ShownData();
  // Per column: the rows each head showed, joined.
  std::array<std::map<int32_t, std::vector<Shown>>, 2> columns;
  for (int h : {0, 1})
    for (const Shown& s : shown.strips[h]) columns[h][s.x].push_back(s);
  // A job start drops the viewer link's backlog of more than five records: when one head
  // started its job while the other's first records still waited in the sender, those
  // (its job record and first column) never reach the viewer.
  std::set<int32_t> all;
  for (int h : {0, 1})
    for (const auto& column : columns[h]) all.insert(column.first);
  ASSERT_EQ(all.size(), 3u);
  for (int h : {0, 1}) {
    SCOPED_TRACE(h);
    if (shown.jobRecord[h]) {
      EXPECT_EQ(columns[h].size(), 3u);
    } else {
      EXPECT_EQ(columns[h].size(), 2u);
      EXPECT_EQ(columns[h].count(*all.begin()), 0u) << "only the first records are dropped";
    }
  }
  EXPECT_TRUE(shown.jobRecord[0] || shown.jobRecord[1]) << "the partner's start drops one head's backlog at most";
  const int32_t middle = kJobBottom + kMiddleRow * 10;
  for (const int32_t x : all) {
    SCOPED_TRACE(x);
    for (int h : {0, 1}) {
      if (columns[h].count(x) == 0) continue;
      std::vector<Shown> parts = columns[h][x];
      std::sort(parts.begin(), parts.end(), [](const Shown& a, const Shown& b) { return a.lo < b.lo; });
      for (size_t i = 1; i < parts.size(); ++i) EXPECT_EQ(parts[i].lo, parts[i - 1].hi) << "no gap, no overlap";
      const int32_t lo = parts.front().lo, hi = parts.back().hi;
      if (h == 0) {
        EXPECT_EQ(lo, kJobBottom);
        EXPECT_EQ(hi, middle);
      } else {
        EXPECT_EQ(lo, middle);
        EXPECT_EQ(hi, kJobBottom + 90000);
      }
    }
  }
}

TEST_F(TwoHeadExposureTest, HeadFailingMidJobEndsThePartnersJobAndBothEventsAreSet) {
  MakeBoth();
  RunClock();
  const std::array<bool, 2> done = ExposeBoth(
      {Part(0), Part(1)},
      {[](DataStripFifo& f) {
         // The second column starts 10 um below the first head's Y driving area.
         Put(f, {Rows(0, 0, 4000), Rows(1024, -2001, 6001), Rows(2048, 0, 4000), End()});
       },
       [](DataStripFifo& f) { Put(f, {Rows(0, 4000, 5000), Rows(1024, 4000, 5000), Rows(2048, 4000, 5000), End()}); }});
  EXPECT_TRUE(done[0]);
  EXPECT_TRUE(done[1]);
  EXPECT_EQ(Head(0).GetErrorCode(), 1326);
  EXPECT_EQ(Head(1).GetErrorCode(), 1327);
  EXPECT_FALSE(Head(0).IsDeployerRunning());
  EXPECT_FALSE(Head(1).IsDeployerRunning());
}

// Both heads on their XY drives with the simple handshake: the drives of the two heads
// meet before every strip starts.
class TwoHeadDrivesTest : public TwoHeadExposureTest {
 protected:
  TwoHeadDrivesTest() {
    RegistryAccess r;
    r.WriteDword(headtest::Root() + "Heads\\Handshake\\", "UseSimpleHandhake[bool]", 1);
    for (int head : {0, 1})
      r.WriteDword(headtest::Root() + "Heads\\" + HeadUnitKeyName(head) + "XYDrive\\", "IsActive[bool]", 1);
    drives[3].SetCurrentPos(150000);  // the second head stands above the first
  }
};

TEST_F(TwoHeadDrivesTest, EveryStripStartsOnBothDrivesInOneRoundAndAHeldDriveHoldsItsPartner) {
  MakeBoth();
  for (int h : {0, 1}) Head(h).SetMotorPower(true);
  // The second head's Y drive holds its first move until the test lets it go.
  drives[3].SetCompletion(MotorDriveSim::Completion::Gated);
  RunClock(10);
  const std::array<double, 4> start = DrivePositionsNow();
  std::array<bool, 2> done{};
  std::thread exposure([&] {
    done = ExposeBoth({Part(0), Part(1)},
                      {[](DataStripFifo& f) {
                         Put(f, {Rows(0, 0, 4000), Rows(1024, 0, 4000), Rows(2048, 0, 4000), End()});
                       },
                       [](DataStripFifo& f) {
                         Put(f, {Rows(0, 4000, 5000), Rows(1024, 4000, 5000), Rows(2048, 4000, 5000), End()});
                       }},
                      60000);
  });
  const bool held = drives[3].WaitForWaiter(5000);
  // The first head has started its first strip and waits for its partner at the next.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (setPosJudge.Rendezvous().Generation() < 2 && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint64_t roundsWhileHeld = setPosJudge.Rendezvous().Generation();
  const size_t firstHeadMovesWhileHeld = drives[1].MoveCount();
  drives[3].SetCompletion(MotorDriveSim::Completion::Immediate);
  drives[3].CompleteMove();
  exposure.join();

  EXPECT_TRUE(held);
  EXPECT_EQ(roundsWhileHeld, 2u);
  EXPECT_EQ(firstHeadMovesWhileHeld, 2u) << "only the first strip's Y start and scroll";
  EXPECT_TRUE(done[0]);
  EXPECT_TRUE(done[1]);
  EXPECT_EQ(Head(0).GetErrorCode(), 0);
  EXPECT_EQ(Head(1).GetErrorCode(), 0);
  // With the simple handshake each strip is a Y start and a scroll on the Y drive, and
  // one X move of the first head (the second head's X axis rests in a two-head pass).
  const uint64_t rounds = setPosJudge.Rendezvous().Generation();
  EXPECT_GE(rounds, 5u) << "lead-in, three columns, the end";
  EXPECT_EQ(drives[1].MoveCount(), 2 * rounds);
  EXPECT_EQ(drives[3].MoveCount(), 2 * rounds);
  EXPECT_EQ(drives[0].MoveCount(), rounds);
  EXPECT_EQ(drives[2].MoveCount(), 0u);
  EXPECT_TRUE(TestEnvironment::ListEntries(1303).empty());
  EXPECT_EQ(DriveCollisions(start), "") << "the heads' rectangles never met, the first stayed below";
}

}  // namespace
