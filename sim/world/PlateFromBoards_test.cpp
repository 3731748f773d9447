// The plate rebuilt from shown windows: placement by the head's position, agreement of
// the windows, windows without a position or without a lit mirror, two boards.
#include "sim/world/PlateFromBoards.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// lineCount lines of 128 bytes; line n lights pixel pixelOf(n) (none when negative).
template <typename F>
std::vector<uint8_t> Lines(uint32_t lineCount, F pixelOf) {
  std::vector<uint8_t> bytes(static_cast<size_t>(lineCount) * 128, 0);
  for (uint32_t n = 0; n < lineCount; ++n) {
    const int p = pixelOf(n);
    if (p >= 0) bytes[n * 128 + static_cast<size_t>(p) / 8] |= static_cast<uint8_t>(0x80 >> (p % 8));
  }
  return bytes;
}

PlateGeometry Small(int lineSign) {
  PlateGeometry g;
  g.rows = 1024;
  g.columns = 64;
  g.originX = 5000 - 512 * 10;  // a head at X 5000 puts pixel p on row p
  g.originY = 10000;
  g.lineSign = lineSign;
  return g;
}

int LitCells(const TiffImage& image) {
  int lit = 0;
  for (uint32_t r = 0; r < image.height; ++r)
    for (uint32_t c = 0; c < image.width; ++c) lit += image.Pixel(r, c);
  return lit;
}

// The head moves 10 um a trigger; an image that moves one mirror line a trigger against
// the line sign stays on the plate, image line i (pixel 100 + i) on one column each.
TEST(PlateFromBoardsTest, AScrollOfAStationaryImagePutsEachImageLineOnOneColumn) {
  for (const int lineSign : {1, -1}) {
    SCOPED_TRACE(lineSign);
    PlateGeometry g = Small(lineSign);
    g.originY -= 100;  // ten columns below the head's start
    PlateFromBoards plate(g);
    for (int j = 0; j < 20; ++j) {
      plate.Position(0, 5000, 10000 + 10.0 * j);
      // Mirror line 376 + n shows image line i = n - 4 + lineSign x j.
      const std::vector<uint8_t> w = Lines(16, [&](uint32_t n) {
        const int i = static_cast<int>(n) - 4 + lineSign * j;
        return i >= 0 && i < 8 ? 100 + i : -1;
      });
      plate.Window(0, 376, 16, w.data());
    }
    EXPECT_EQ(plate.Disagreements(), 0u);
    EXPECT_EQ(plate.Unplaced(), 0u);
    EXPECT_EQ(plate.Windows(), 20u);
    const TiffImage image = plate.Plate();
    EXPECT_EQ(LitCells(image), 8) << "each image line once";
    // Image line i shows on mirror line 380 + i - lineSign x j at trigger j: plate Y
    // 10000 + lineSign x (i - 4) x 10, column 10 + lineSign x (i - 4).
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(image.Pixel(static_cast<uint32_t>(100 + i), static_cast<uint32_t>(10 + lineSign * (i - 4)))) << i;
    }
    EXPECT_EQ(plate.LitOutside(), 0u);
  }
}

TEST(PlateFromBoardsTest, DisagreeingWindowsAreCountedBlankAndUnplacedOnesDoNotVote) {
  PlateFromBoards plate(Small(1));
  const std::vector<uint8_t> seven = Lines(1, [](uint32_t) { return 7; });
  const std::vector<uint8_t> eight = Lines(1, [](uint32_t) { return 8; });
  const std::vector<uint8_t> blank(128, 0);
  const double y = 10000 - 10 * (390 - 384);  // mirror line 390 on column 0
  plate.Position(0, 5000, y);
  plate.Window(0, 390, 1, seven.data());
  plate.Position(0, 5000, y);
  plate.Window(0, 390, 1, blank.data());  // no lit mirror: no vote
  plate.Window(0, 390, 1, seven.data());  // no position since the last window: only counted
  EXPECT_EQ(plate.Disagreements(), 0u);
  plate.Position(0, 5000, y);
  plate.Window(0, 390, 1, eight.data());  // row 7 dark now, row 8 lit
  EXPECT_EQ(plate.Disagreements(), 2u);
  EXPECT_EQ(plate.Blank(), 1u);
  EXPECT_EQ(plate.Unplaced(), 1u);
  EXPECT_EQ(plate.Windows(), 4u);
  plate.Position(0, 5000, 90000);
  plate.Window(0, 390, 1, seven.data());
  EXPECT_EQ(plate.LitOutside(), 1u);
}

// Pixel order against the rows: a window's pixel p lands on row 1023 - p, on the fast
// path (all rows inside) and pixel by pixel (some outside).
TEST(PlateFromBoardsTest, AMirroredPixelOrderPutsPixelsOnMirroredRows) {
  for (const double originX : {-110.0, -100.0}) {
    SCOPED_TRACE(originX);
    PlateGeometry g = Small(1);
    g.pixelSign = -1;
    g.originX = originX;  // -110: pixel p on row 1023 - p; -100: one row lower, pixel 1023 off the plate
    PlateFromBoards plate(g);
    const std::vector<uint8_t> w = Lines(2, [](uint32_t n) { return n == 0 ? 3 : 700; });
    plate.Position(0, 5000, 10000);
    plate.Window(0, 384, 2, w.data());
    const TiffImage image = plate.Plate();
    const int shift = originX == -110.0 ? 0 : -1;
    EXPECT_TRUE(image.Pixel(static_cast<uint32_t>(1020 + shift), 0));
    EXPECT_TRUE(image.Pixel(static_cast<uint32_t>(323 + shift), 1));
    EXPECT_EQ(LitCells(image), 2);
    EXPECT_EQ(plate.Disagreements(), 0u);
  }
}

// Where two heads' parts meet, each head shows the other's lines dark: the boards are
// judged apart and the light adds up; a cell both lit is exposed twice.
TEST(PlateFromBoardsTest, BoardsAreJudgedApartAndACellBothLitIsDoubleExposed) {
  PlateFromBoards plate(Small(1));
  const std::vector<uint8_t> seven = Lines(1, [](uint32_t) { return 7; });
  const std::vector<uint8_t> eight = Lines(1, [](uint32_t) { return 8; });
  const double y = 10000 - 10 * (390 - 384);  // mirror line 390 on column 0
  for (int n = 0; n < 3; ++n) {
    plate.Position(0, 5000, y);
    plate.Window(0, 390, 1, seven.data());
    plate.Position(1, 5000, y);
    plate.Window(1, 390, 1, eight.data());
  }
  EXPECT_EQ(plate.Disagreements(), 0u);
  EXPECT_EQ(plate.DoubleExposed(), 0u);
  const TiffImage image = plate.Plate();
  EXPECT_TRUE(image.Pixel(7, 0));
  EXPECT_TRUE(image.Pixel(8, 0));
  plate.Position(1, 5000, y);
  plate.Window(1, 390, 1, seven.data());
  EXPECT_EQ(plate.DoubleExposed(), 1u);
  EXPECT_EQ(plate.Disagreements(), 2u) << "board 1 no longer agrees with itself on rows 7 and 8";
}

TEST(PlateFromBoardsTest, TwoBoardsKeepTheirOwnPositions) {
  PlateFromBoards plate(Small(1));
  const std::vector<uint8_t> line = Lines(1, [](uint32_t) { return 0; });
  plate.Position(0, 5000, 10000);
  plate.Position(1, 5000 + 10 * 100, 10000 + 10 * 5);
  plate.Window(1, 384, 1, line.data());
  plate.Window(0, 384, 1, line.data());
  const TiffImage image = plate.Plate();
  EXPECT_TRUE(image.Pixel(0, 0));
  EXPECT_TRUE(image.Pixel(100, 5));
  EXPECT_EQ(plate.Unplaced(), 0u);
  // The lit extent spans both boards' pixels, also those that fall outside the plate.
  plate.Position(0, 5000 - 10 * 20, 10000 + 10 * 70);
  plate.Window(0, 384, 1, line.data());
  const std::optional<PlateFromBoards::Extent> extent = plate.LitExtent();
  ASSERT_TRUE(extent.has_value());
  EXPECT_EQ(extent->firstRow, -20);
  EXPECT_EQ(extent->lastRow, 100);
  EXPECT_EQ(extent->firstColumn, 0);
  EXPECT_EQ(extent->lastColumn, 70);
  EXPECT_EQ(plate.LitOutside(), 1u);
}

}  // namespace
