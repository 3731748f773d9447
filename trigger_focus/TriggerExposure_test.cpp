// ORVIX_CONCURRENCY_TEST: three strips exposed end to end by a head's HwManager: the
// trigger API on a simulated TR8 card in the simulated world (encoder offset 5000
// counts), the real XY drive over the world's axes, the real projector API against the
// formatter board simulator that the card's FORMATTER output triggers, a fake focus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "app/Error.h"
#include "app/HeadStatusTable.h"
#include "app/RegistryAccess.h"
#include "exposure_hw/HwManager.h"
#include "exposure_hw/ProjectorAPI.h"
#include "exposure_hw/XYDriverAPI.h"
#include "sim/world/SimWorld.h"
#include "strips/RealFifoBufferForExposureStrips.h"
#include "tests/support/FakeHwManagerApis.h"
#include "tests/support/FakeMachine.h"
#include "tests/support/FakeSetPosJudge.h"
#include "tests/support/FormatterTestSupport.h"
#include "sim/world/PlateFromBoards.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/StripPlateOracle.h"
#include "tests/support/ProjectorTestSupport.h"
#include "tests/support/DrivenWorld.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TriggerAPITestSupport.h"
#include "tests/support/XYDriveTestSetup.h"
#include "trigger_focus/TriggerAPI.h"

namespace {

using sim::world::SimWorld;
using testworld::DrivenWorld;
const std::string kRoot = kRegistryRootKey;

bool Signalled(platform::Waitable& w, int64_t ms = 20000) {
  return platform::WaitOne(w, ms, false).status == platform::WaitStatus::Object;
}

// 100 image lines at Y 20,000 um, the micromirror's 32 lines from line 368 on; either
// way the lines lie at Y 19,850 + 10 i um (i = 0 .. 131).
ExposureStrip StripAt(double x, int32_t direction, int firstLine = 368, int lineCount = 32) {
  ExposureStrip s = projtest::MakeStrip(direction, {100}, firstLine, lineCount);
  s.linePitch = 10;
  s.xPos = x;
  s.nextXPos = x + 2000;
  DataStrip* d = s.GetFirst();
  d->imageStartY = 20'000;
  d->imageEndY = 21'000;
  d->stepStartY = 18'000 - (lineCount - 32) * 10;
  d->stepEndY = 23'000 + (lineCount - 32) * 10;
  d->exposureSpeed = 10'000;
  return s;
}

class TriggerExposureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadStatusTable::Instance().Reset();
    RegistryAccess reg;
    reg.WriteDword(kRoot + "Heads\\FirstHead\\DebugOptions\\", "AdditionalExposureTimeout[ms]", 0);
    reg.WriteDword(kRoot + "Heads\\Handshake\\", "UseSimpleHandhake[bool]", 0);
    WriteXYDriveSettings(0, 0, 1);
    trigtest::WriteCardSettings(trigtest::Card::Tr8, true);
    reg.WriteDword(trigtest::kTriggerKey, "PauseUpdateAllowed[bool]", 1);
    board = fmttest::StartSimBoard(4, 0x4000000, "127.0.0.11");
    ASSERT_TRUE(board);
    fmttest::PointProjectorAt(*board);
    reg.WriteDword(kRoot + "Heads\\FirstHead\\Projector\\", "UploadBlockSize", 0x100000);
    reg.WriteDword(kRoot + "Heads\\FirstHead\\DebugOptions\\", "MinStripsUploadBeforeExposure", 1);

    world = std::make_unique<DrivenWorld>(testworld::WorldOf(SimWorld::Cards::Tr8, 1));
    world->SetEncoderOffset(0, 5000);
    world->SetFormatterBoard(0, board.get());
    const std::string path = "Heads\\FirstHead\\";
    WriteAxisSettings(path, "MotorX", {});
    WriteAxisSettings(path, "MotorY", {});
    axisX = std::make_unique<LinearMotor>(&world->DriveX(0), "MotorX", path, machine.Ports().statusLog);
    axisY = std::make_unique<LinearMotor>(&world->DriveY(0), "MotorY", path, machine.Ports().statusLog);
    axisX->SetPower(true);
    axisY->SetPower(true);
    world->StartRunner(1.0);
    Make();
  }
  void TearDown() override {
    manager.reset();
    if (world) world->StopRunner();
    axisX.reset();
    axisY.reset();
    world.reset();
    board.reset();
    HeadStatusTable::Instance().Reset();
  }

  void Make() {
    HwManagerApiFactory f;
    f.trigger = [this](int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> ev) {
      auto api = std::make_unique<TriggerAPI>(head, fifo, std::move(ev), &converter, &options, nullptr,
                                              machine.Ports().heads);
      trigger = api.get();
      return api;
    };
    f.projector = [this](int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> ev) {
      return std::make_unique<ProjectorAPI>(head, fifo, std::move(ev), machine.Ports().errors);
    };
    f.xyDrive = [this](int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> ev) {
      return std::make_unique<XYDriverAPI>(head, fifo, std::move(ev), axisX.get(), axisY.get(), &converter, &judge,
                                           &options, XYDriverHw::WaitBounds{}, machine.Ports().alignment);
    };
    f.focus = [this](int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> ev) {
      return std::make_unique<FakeFocusAPI>(head, fifo, std::move(ev), log);
    };
    manager = std::make_unique<HwManager>(0, &triggerFifo, &projectorFifo, &xyFifo, &focusFifo, std::move(f),
                                          HwManager::Bounds{}, machine.Ports().exposure);
    ASSERT_TRUE(manager->ThreadRunning());
    // The head connects its projector when its logic is switched on.
    ProjectorHw& projector = static_cast<ProjectorAPI*>(manager->GetProjectorAPI())->GetProjectorHw();
    projector.Connect();
    ASSERT_TRUE(projector.IsConnected());
  }

  void Begin(int strips, int firstDirection = 1, int firstLine = 368, int lineCount = 32) {
    EXPOSUREJOBSTRUCT job = trigtest::JobOf(EXPOSUREJOBSTRUCT::kFileKindOther);
    ASSERT_TRUE(manager->DoExposurePreCondition(job, &done));
    for (RealFifoBufferForExposureStrips* fifo : {&triggerFifo, &projectorFifo, &xyFifo, &focusFifo}) {
      for (int i = 0; i < strips; ++i) {
        ExposureStrip* slot = nullptr;
        ASSERT_EQ(fifo->GetWriteSlot(false, &slot), fifo::kOk);
        *slot = StripAt(1000 + 2000 * i, i % 2 == 0 ? firstDirection : 3 - firstDirection, firstLine, lineCount);
        fifo->CommitWrite();
      }
      fifo->SetEndOfData();
    }
    manager->StartExposure();
  }

  TestEnvironment env;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::unique_ptr<sim::FormatterBoardSim> board;
  std::unique_ptr<DrivenWorld> world;
  std::unique_ptr<LinearMotor> axisX;
  std::unique_ptr<LinearMotor> axisY;
  OffsetConverter converter;
  FakeSetPosJudge judge;
  FakeDebugOptions options;
  std::unique_ptr<FakeMachine> ownMachine = std::make_unique<FakeMachine>(1);
  FakeMachine& machine = *ownMachine;
  RealFifoBufferForExposureStrips triggerFifo{16, "Trigger"};
  RealFifoBufferForExposureStrips projectorFifo{16, "Projector"};
  RealFifoBufferForExposureStrips xyFifo{16, "XYDrive"};
  RealFifoBufferForExposureStrips focusFifo{16, "Focus"};
  platform::Event done{platform::Event::Reset::Auto};
  TriggerAPI* trigger = nullptr;
  std::unique_ptr<HwManager> manager;
};

// The card's rising FORMATTER edges at line i's position (counts with the encoder's
// offset), within one count, of every strip so far.
int EdgesAtLine(const std::vector<sim::trigger::OutputEdge>& edges, int line) {
  const int64_t expected = (19'850 + 10 * line) * 10 + 5000;
  int n = 0;
  for (const sim::trigger::OutputEdge& e : edges)
    if (e.line == 0 && e.rising && std::abs(e.position - expected) <= 1) ++n;
  return n;
}

TEST_F(TriggerExposureTest, ThreeStripsCompleteWithEveryTrigger) {
  const uint64_t before = world->TriggersDelivered(0);
  Begin(3);
  ASSERT_TRUE(Signalled(done));
  EXPECT_EQ(manager->GetErrorCode(), 0);
  EXPECT_TRUE(TestEnvironment::ListEntries(4114).empty());
  EXPECT_EQ(world->TriggersDelivered(0) - before, 3u * (2 + 132)) << "the opening and closing pulse and 132 lines";
  // The board counts from the start of each strip's run (the last strip's here), which
  // may come after the strip's opening pulse: every line, none missed.
  const sim::TriggerCounters last = board->Board().Counters();
  EXPECT_GE(last.received, 132u);
  EXPECT_LE(last.received, 2u + 132);
  EXPECT_EQ(last.processed, last.received) << "none missed";
  EXPECT_EQ(last.mostMissedInRow, 0u);
  const std::vector<sim::trigger::OutputEdge> edges = world->Card(0).Edges(world->EngineOf(0));
  for (int i = 0; i < 132; ++i) ASSERT_EQ(EdgesAtLine(edges, i), 3) << "line " << i;
  // The pre-condition's calibration made the card read the servo.
  int32_t pos[2] = {0, 0};
  manager->GetXYDriverAPI()->Hw().GetPosition(pos, true);
  EXPECT_LE(std::abs(trigger->GetPosition() - pos[1]), 10);
}

TEST_F(TriggerExposureTest, CancelWhileTheUploadIsPausedThenAnotherExposureCompletes) {
  Begin(3);
  // Strip 2 runs: its upload is paused by the manager.
  ASSERT_TRUE(fmttest::WaitUntil([&] { return trigger->GetExposureIndex() >= 2; }, 20000));
  manager->RequestCancel();
  ASSERT_TRUE(Signalled(done));
  EXPECT_EQ(manager->GetErrorCode(), 2033);
  for (const Error& e : TestEnvironment::ListEntries(4400)) ADD_FAILURE() << e.GetInfo();
  const uint64_t before = world->TriggersDelivered(0);
  Begin(3);
  ASSERT_TRUE(Signalled(done)) << "the second exposure hangs";
  EXPECT_EQ(manager->GetErrorCode(), 0);
  EXPECT_EQ(world->TriggersDelivered(0) - before, 3u * (2 + 132));
}


// What the board showed, each window placed by the head's Y at the FORMATTER edge that
// triggered it, rebuilds the strip on the plate: the image climbs the mirrors one line a
// trigger against the head's travel, so line k shows plate Y = headY - (k - 384) x 10 um.
// The card's opening pulse takes the list's first instruction, each line one, the closing
// pulse the last, so the run ends on its own; every window agrees on every cell, nothing
// falls beside the plate and the image comes back bit for bit, line i (the producer's
// turned lines, the first on top) in row top - i, the same in every run.
TEST_F(TriggerExposureTest, TheBoardsWindowsRebuildTheStripOnThePlateInBothDirections) {
  // The other cases here run the same threads under the sanitizers.
  if (kSanitizedBuild) GTEST_SKIP() << kRealTimeRunSkipped;
  PlateGeometry g;
  g.rows = 1024;
  g.columns = 140;
  g.originX = 1000 - 512 * 10;
  g.originY = 19'800;
  g.lineSign = -1;
  g.fixedHeadX = 1000;  // the strip's X: this run checks Y
  const std::vector<uint8_t> image = projtest::Pattern(100 * 128, 1);
  auto want = [&](int top) {
    TiffImage w{g.columns, g.rows, std::vector<uint8_t>(static_cast<size_t>((g.columns + 7) / 8) * g.rows, 0)};
    for (int i = 0; i < 100; ++i)
      for (uint32_t p = 0; p < 1024; ++p)
        if (image[static_cast<size_t>(i) * 128 + p / 8] & (0x80 >> (p % 8))) w.Set(p, static_cast<uint32_t>(top - i));
    return w;
  };
  struct Case {
    int direction;
    int firstLine;
    int lineCount;
    int top;  // row of image line 0
  };
  const Case cases[] = {{1, 0, 768, 119}, {2, 0, 768, 121}, {1, 368, 32, 119}, {2, 368, 32, 121}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "direction " << c.direction << ", " << c.lineCount << " lines from "
                                    << c.firstLine);
    PlateFromBoards plate(g);
    {
      // Unhooked on every way out: a failed wait leaves the board showing windows.
      PlateHooks<sim::world::SimWorld, sim::FormatterBoardSim> hooks(plate, *world, 0, *board, 0);
      Begin(1, c.direction, c.firstLine, c.lineCount);
      ASSERT_TRUE(Signalled(done));
    }
    EXPECT_EQ(manager->GetErrorCode(), 0);
    EXPECT_EQ(plate.Unplaced(), 0u);
    EXPECT_EQ(plate.Windows(), static_cast<uint64_t>(100 + c.lineCount + 2)) << "opening pulse, lines, closing pulse";
    EXPECT_FALSE(board->Board().State().running) << "the run ends at the list's last instruction";
    EXPECT_EQ(board->Board().Counters().received, board->Board().Counters().processed) << "no trigger missed";
    EXPECT_EQ(plate.Disagreements(), 0u);
    EXPECT_EQ(plate.LitOutside(), 0u);
    const TiffImage got = plate.Plate();
    std::string found;
    for (int top = c.top - 3; top <= c.top + 3; ++top)
      if (FirstDifference(got, want(top)).empty()) found += " " + std::to_string(top);
    EXPECT_EQ(FirstDifference(got, want(c.top)), "") << "rows that match:" << found;
  }
}

}  // namespace
