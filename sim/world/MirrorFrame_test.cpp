// The heads' frame from their settings: what it reads and refuses, how it places a
// rebuild, and a real head exposing a job with another frame on the plate in the world,
// rebuilt bit for bit by the geometry from the settings (and not by the fixed one).
#include "sim/world/MirrorFrame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/RegistryAccess.h"
#include "tests/support/HeadWorldBench.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/StripPlateOracle.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

using sim::world::MirrorFrame;

const std::string kSize = std::string(kRegistryRootKey) + "Heads\\Screening\\Size\\";

TEST(MirrorFrameTest, TheFrameIsTheSettingsOrAnErrorNamingTheValue) {
  struct Case {
    std::optional<uint32_t> lines, pixels;  // nullopt: not set
    bool read;
    const char* errorNames;
  };
  const Case cases[] = {
      {768, 1024, true, ""},
      {600, 800, true, ""},
      {1, 1, true, ""},
      {std::nullopt, 1024, false, "X[pixel] is not set"},
      {768, std::nullopt, false, "Y[pixel] is not set"},
      {0, 1024, false, "X[pixel] is outside"},
      {768, 0, false, "Y[pixel] is outside"},
      {769, 1024, false, "X[pixel] is outside"},
      {768, 1025, false, "Y[pixel] is outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.lines ? std::to_string(*c.lines) : "-") << " lines, "
                                    << (c.pixels ? std::to_string(*c.pixels) : "-") << " pixels");
    TestEnvironment env;
    RegistryAccess r;
    if (c.lines) r.WriteDword(kSize, "X[pixel]", *c.lines);
    if (c.pixels) r.WriteDword(kSize, "Y[pixel]", *c.pixels);
    std::string error;
    const std::optional<MirrorFrame> frame = MirrorFrame::FromSettings(&error);
    ASSERT_EQ(frame.has_value(), c.read) << error;
    if (!c.read) {
      EXPECT_NE(error.find(c.errorNames), std::string::npos) << error;
      EXPECT_EQ(error.rfind(kSize, 0), 0u) << "the error names the key: " << error;
      continue;
    }
    EXPECT_EQ(frame->lines, *c.lines);
    EXPECT_EQ(frame->pixels, *c.pixels);
  }
}

TEST(MirrorFrameTest, PlaceGivesPitchesPerPixelAndPerLineAndTheFramesHalves) {
  PlateGeometry g;
  g.rows = 7;
  g.originX = 123.0;
  g.lineSign = -1;
  MirrorFrame{600, 800}.Place(g, 16000.0, 9000.0);
  EXPECT_DOUBLE_EQ(g.pixelPitch, 20.0);  // along X: the frame's width over its pixels
  EXPECT_DOUBLE_EQ(g.linePitch, 15.0);   // along Y: its height over its lines
  EXPECT_DOUBLE_EQ(g.centrePixel, 400.0);
  EXPECT_DOUBLE_EQ(g.middleLine, 300.0);
  EXPECT_EQ(g.linePixels, 800u);
  // The plate's own values stay.
  EXPECT_EQ(g.rows, 7u);
  EXPECT_DOUBLE_EQ(g.originX, 123.0);
  EXPECT_EQ(g.lineSign, -1);
}

// A frame of 800 pixels: a shown line's pixels past it are none of the frame's, so lit or
// dark they neither light nor darken a cell, and the frame is centred on pixel 400.
TEST(MirrorFrameTest, PixelsOfAShownLinePastTheFrameDoNotVote) {
  PlateGeometry g;
  MirrorFrame{768, 800}.Place(g, 8000.0, 7680.0);
  g.rows = 2000;
  g.columns = 4;
  g.originX = 0.0;
  g.originY = 0.0;
  PlateFromBoards plate(g);
  std::vector<uint8_t> line(128, 0);
  line[0] = 0x80;            // pixel 0
  line[799 / 8] |= 0x01;     // pixel 799, the frame's last
  line[100] = 0xFF;          // pixels 800 .. 807, past the frame
  // Head at X 4000: pixel p at row 400 + (p - 400) = p; line 384 on column 1.
  plate.Position(0, 4000.0, 10.0);
  plate.Window(0, 384, 1, line.data());
  // A window one frame on: its pixel 0 on row 800, where the first window's pixels past the
  // frame would have fallen.
  std::vector<uint8_t> next(128, 0);
  next[0] = 0x80;
  plate.Position(0, 12000.0, 10.0);
  plate.Window(0, 384, 1, next.data());
  EXPECT_EQ(plate.Disagreements(), 0u);
  const TiffImage image = plate.Plate();
  EXPECT_TRUE(image.Pixel(0, 1));
  EXPECT_TRUE(image.Pixel(799, 1));
  EXPECT_TRUE(image.Pixel(800, 1));
  for (uint32_t r = 801; r < 808; ++r) EXPECT_FALSE(image.Pixel(r, 1)) << r;
  const std::optional<PlateFromBoards::Extent> extent = plate.LitExtent();
  ASSERT_TRUE(extent);
  EXPECT_EQ(extent->lastRow, 800);
}

// Both plates of one run: each edge and window goes to every plate in the list.
void Hook(sim::world::SimWorld& world, sim::FormatterBoardSim& board, std::vector<PlateFromBoards*> plates) {
  world.SetFormatterEdgeObserver(0, [plates](double x, double y) {
    for (PlateFromBoards* p : plates) p->Position(0, x, y);
  });
  board.Board().SetShownObserver([plates, shown = std::make_shared<sim::ShownMemoryCopy>()](
                                     const auto& entry, const sim::ShownMemory& memory) {
    shown->Take(memory);
    for (PlateFromBoards* p : plates) p->Window(0, entry.startLine, entry.lineCount, shown->Window(memory, entry.lineCount));
  });
}

// A plate type whose frame of 1024 x 768 mirrors covers 16256 x 15360 um (a pixel 15.875
// um along X, a line 20 um along Y: 1600 x 1270 dpi), a job of one strip: the plate rebuilt
// by the geometry from the settings and the job is the file, bit for bit; the fixed
// geometry of a 10 um frame does not rebuild it.
TEST(MirrorFrameTest, AJobOnAnotherFrameIsRebuiltBitForBitByTheSettingsGeometry) {
  if (kSanitizedBuild) GTEST_SKIP() << kRealTimeRunSkipped;
  TestEnvironment env;
  TiffImage image = MakeTestImage(896, 1000, 11);
  image.Set(0, 0);
  image.Set(999, 895);
  const std::string path = env.Dir() + "/frame.tif";
  TiffWriteShape shape;
  shape.compression = COMPRESSION_CCITTFAX4;
  ASSERT_TRUE(WriteTiffImage(path, image, shape));

  headworld::WorldOptions options;
  options.frameWidthUm = 16256;
  options.frameHeightUm = 15360;
  headworld::HeadWorld world(options);
  std::optional<EXPOSUREJOBSTRUCT> job =
      world.Allocate({world.TiffJob(1, path, 20000, 20000, 60000, 60000, 10.0f, 768, 0)});
  ASSERT_TRUE(job);
  ASSERT_EQ(job->jobRectPixel.right - job->jobRectPixel.left, 1000);
  ASSERT_EQ(job->jobRectPixel.top - job->jobRectPixel.bottom, 896);
  const PlateGeometry g = headworld::PlateAround(*job);
  ASSERT_DOUBLE_EQ(g.pixelPitch, 15.875);
  ASSERT_DOUBLE_EQ(g.linePitch, 20.0);
  PlateFromBoards plate(g);
  PlateGeometry fixed;  // the constants the rebuild had: 10 um, pixel 512, line 384
  fixed.rows = g.rows * 2;
  fixed.columns = static_cast<uint32_t>(g.columns * 1.6);
  fixed.originX = g.originX;
  fixed.originY = g.originY;
  fixed.lineSign = -1;
  PlateFromBoards fixedPlate(fixed);
  Hook(world.World(), world.Board(), {&plate, &fixedPlate});
  const headworld::Outcome out = world.Expose(*job);
  world.World().SetFormatterEdgeObserver(0, {});
  world.Board().Board().SetShownObserver({});
  EXPECT_TRUE(out.ready) << "EXPOSUREREADY0";
  EXPECT_EQ(out.headError, 0);

  EXPECT_EQ(plate.Disagreements(), 0u);
  EXPECT_EQ(plate.LitOutside(), 0u);
  EXPECT_EQ(plate.Unplaced(), 0u);
  const TiffImage want = headworld::PlateWanted(image, *job, g);
  EXPECT_EQ(FirstDifference(plate.Plate(), want), "");
  // At the fixed scale successive windows put one image line on different plate lines.
  EXPECT_GT(fixedPlate.Disagreements(), 0u);
}

}  // namespace
