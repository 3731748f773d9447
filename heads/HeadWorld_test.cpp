// One real scrolling head exposing a TIFF job in the simulated world: its hardware
// manager and all four APIs on the world's TR8 card, timed axes, the formatter board
// simulator on 127.0.0.11 and the focus controller simulator on a pseudo-terminal; the
// job from JobJudgeSCR, its strips from the TIFF producer. The plate is rebuilt from the
// board's windows at the head's positions and compared with the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "tests/support/CollisionMonitor.h"
#include "tests/support/HeadWorldBench.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/StripPlateOracle.h"
#include "tests/support/ThrownError.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

using headworld::HeadWorld;
using headworld::Outcome;

// Blobs and lines, the four corner pixels and an empty stretch of 800 lines in the middle
// (lines run along Y, the file's width; pixels along X, its length).
TiffImage GoldenImage(uint32_t lines, uint32_t pixels) {
  TiffImage image = MakeTestImage(lines, pixels, 7);
  for (uint32_t x = lines / 2 - 400; x < lines / 2 + 400; ++x)
    for (uint32_t y = 0; y < pixels; ++y) image.Row(y)[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
  for (uint32_t y = 0; y < pixels; y += 97) image.Set(y, 3);
  image.Set(0, 0);
  image.Set(0, lines - 1);
  image.Set(pixels - 1, 0);
  image.Set(pixels - 1, lines - 1);
  return image;
}

class HeadWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << kRealTimeRunSkipped;
  }
  // image as a G4 TIFF of 2540 dpi in the test's folder; "" when libtiff refused.
  std::string WriteG4(const TiffImage& image, const std::string& name) {
    const std::string path = env.Dir() + "/" + name;
    TiffWriteShape shape;
    shape.compression = COMPRESSION_CCITTFAX4;
    return WriteTiffImage(path, image, shape) ? path : "";
  }
  TestEnvironment env;
};

// A G4 TIFF of 1200 lines by 2100 pixels at 2540 dpi, three strips (up, down, up): the
// plate rebuilt from the board equals the file placed at jobRect, bit for bit, with all
// 768 mirror lines and with 32 lines from line 368; with the reader keeping empty lines
// out of the data, each strip has two DataStrips around the empty stretch, and no window
// at their boundary may show the other DataStrip's edge line.
TEST_F(HeadWorldTest, AG4TiffJobComesBackBitForBitInBothScrollDirections) {
  const TiffImage image = GoldenImage(1200, 2100);
  const std::string path = WriteG4(image, "golden.tif");
  ASSERT_FALSE(path.empty());

  HeadWorld world;
  EXPECT_EQ(TestEnvironment::CountEntries(320), 0) << "the focus controller's parameter table was read";
  ErrorList::Instance().Clear();
  struct Case {
    uint16_t usedLines;
    uint16_t firstLine;
    bool ignoreEmptyLines;
  };
  for (const Case c : {Case{768, 0, true}, Case{32, 368, true}, Case{768, 0, false}, Case{32, 368, false}}) {
    SCOPED_TRACE(testing::Message() << c.usedLines << " mirror lines, producerIgnoreEmptyLines "
                                    << c.ignoreEmptyLines);
    WriteTiffReaderSettings(c.ignoreEmptyLines, false, false, false);
    std::optional<EXPOSUREJOBSTRUCT> job =
        world.Allocate({world.TiffJob(1, path, 20000, 20000, 40000, 40000, 10.0f, c.usedLines, c.firstLine)});
    ASSERT_TRUE(job);
    ASSERT_EQ(job->jobRectPixel.right - job->jobRectPixel.left, 2100);
    ASSERT_EQ(job->jobRectPixel.top - job->jobRectPixel.bottom, 1200);
    const PlateGeometry g = headworld::PlateAround(*job);
    PlateFromBoards plate(g);
    Outcome out;
    {
      PlateHooks hooks(plate, world.World(), 0, world.Board(), 0);
      out = world.Expose(*job);
    }
    EXPECT_TRUE(out.ready) << "EXPOSUREREADY0";
    EXPECT_EQ(out.headError, 0);
    // The focus took part: pre-positioned before and after the job, stepped to the job's
    // focus and fixed for it, with no warning or failure reported.
    const std::vector<std::string> frames = world.Focus().Frames();
    auto sent = [&](char command) {
      return std::count_if(frames.begin(), frames.end(), [command](const std::string& f) { return f[0] == command; });
    };
    EXPECT_EQ(sent('a'), 2) << "pre-position before and after the job";
    EXPECT_GE(sent('f'), 1) << "the job's focus";
    EXPECT_GE(sent('m'), 2) << "focus on, then fixed";
    constexpr int kEncoder = 20 + 4;  // "TableValueOffset" 20, the encoder's function 4
    EXPECT_EQ(world.Focus().Function(kEncoder), 25000) << "the encoder back at the pre-position";
    for (const Error& e : ErrorList::Instance().Snapshot())
      EXPECT_EQ(e.GetLevel() & (Error::WARNING | Error::FATAL), 0u) << e.GetCode() << " " << e.GetInfo();
    world.Focus().ClearFrames();
    bool used = false;
    for (const sim::ShownLines& e : world.Board().Board().Shown())
      used = used || (e.startLine == c.firstLine && e.lineCount == c.usedLines);
    EXPECT_TRUE(used) << "the board showed windows of the strip's mirror lines";
    // Every strip, the last data strip and the LASTSTEP strip too, got the board's count.
    EXPECT_EQ(TestEnvironment::CountEntries(3809), 0) << "every strip got its triggers";
    EXPECT_EQ(plate.Disagreements(), 0u);
    EXPECT_EQ(plate.LitOutside(), 0u);
    EXPECT_EQ(plate.Unplaced(), 0u);
    // The file clipped to jobRectPixel at jobRect: pixel (row r, line l) at plate row
    // r + 2000, column l + 2000.
    const TiffImage want = headworld::PlateWanted(image, *job, g);
    EXPECT_EQ(FirstDifference(plate.Plate(), want), "");
    ErrorList::Instance().Clear();
  }
}

// The board drops every connection in the middle of the first data strip: the job ends
// with the hardware's code, "EXPOSUREREADY0" is set and nothing waits on; the next job
// on the same head runs to its end without an error.
TEST_F(HeadWorldTest, TheBoardDroppingItsConnectionsMidStripEndsTheJobAndTheNextJobRuns) {
  const std::string path = WriteG4(GoldenImage(1200, 2100), "drop.tif");
  ASSERT_FALSE(path.empty());
  HeadWorld world;
  std::optional<EXPOSUREJOBSTRUCT> job =
      world.Allocate({world.TiffJob(1, path, 20000, 20000, 40000, 40000, 10.0f, 32, 368)});
  ASSERT_TRUE(job);
  size_t dropped = 0;
  const auto started = std::chrono::steady_clock::now();
  const Outcome broken = world.Expose(*job, 120000, [&] {
    // Some lines into the first data strip (its opening pulse and lines come after the
    // FIRSTSTEP strip's two pulses).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (world.World().TriggersDelivered(0) < 200 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dropped = world.Board().DropConnections(sim::kLanConnections);
  });
  EXPECT_GE(dropped, 2u) << "command and data connections";
  EXPECT_TRUE(broken.ready) << "EXPOSUREREADY0";
  EXPECT_EQ(broken.headError, 3821) << "a job whose board went away is no success";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100)) << "nothing waited for a bound";
  EXPECT_EQ(TestEnvironment::CountEntries(3821, "connection to the formatter lost during strip", Error::FATAL), 1);

  ErrorList::Instance().Clear();
  const Outcome next = world.Expose(*job);
  EXPECT_TRUE(next.ready);
  EXPECT_EQ(next.headError, 0);
}

// Two real heads on the world's drives, each move asked of their collision judge, the
// second head's Y 5 mm up its drive: the judge lets the first head come up until it
// touches the second and refuses a micrometre more, and refuses the second head below
// the first's top; the collision monitor, placing the heads from the drives alone, sees
// nothing of all that, and sees the meeting at once when a drive is sent past the judge.
TEST_F(HeadWorldTest, TheCollisionMonitorAgreesWithTheHeadsOwnJudge) {
  headworld::WorldOptions options;
  options.heads = 2;
  options.factor = 20.0;
  options.focus = false;
  options.moreSettings = [](int head) {
    if (head != 1) return;
    AxisSettings y;
    y.relocation = "5000";
    y.max = "310000";
    WriteAxisSettings("Heads\\" + HeadUnitKeyName(head), "MotorY", y);
  };
  HeadWorld world(options);
  world.World().DriveY(1).SetCurrentPos(155000);  // head Y 150 mm
  for (int h : {0, 1}) world.Head(h).CalibrateMotors();
  ASSERT_EQ(world.Head(1).currentPosition.y, 150000);
  collision::CollisionMonitor monitor(world.World(), world.Head(0), world.Head(1));

  // Heads of 1 mm along Y: the first head's top touches the second's bottom at 149 mm.
  POSITIONSTRUCT touching(500, 149000);
  world.Head(0).SetPosition(touching, 1, true);
  EXPECT_EQ(world.World().DriveY(0).GetCurrentPos(), 149000);
  POSITIONSTRUCT into(500, 149001);
  EXPECT_EQ(ThrownError([&] { world.Head(0).SetPosition(into, 1, true); }).first, 419);
  POSITIONSTRUCT below(0, 100000);
  EXPECT_EQ(ThrownError([&] { world.Head(1).SetPosition(below, 1, true); }).first, 419);
  EXPECT_EQ(world.World().DriveY(1).GetCurrentPos(), 155000) << "a refused move does not start";
  EXPECT_GT(monitor.Samples(), 10u);
  EXPECT_NEAR(monitor.SmallestGapY(), 0.0, 1e-6);
  EXPECT_EQ(monitor.Findings(), "");

  // Past the judge: the drive itself sent a micrometre further.
  world.World().DriveY(0).SetPosition(149001, testworld::AxisSpeed(100000), 0);
  EXPECT_TRUE(world.World().DriveY(0).WaitComplete(5000));
  const std::vector<collision::Sighting> seen = monitor.Sightings();
  ASSERT_EQ(seen.size(), 1u) << monitor.Findings();
  EXPECT_EQ(seen[0].kind, collision::Sighting::Kind::Intersection);
  EXPECT_EQ(seen[0].first.top, seen[0].second.bottom);
}

}  // namespace
