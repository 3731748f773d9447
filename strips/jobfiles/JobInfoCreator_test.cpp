// The job-information imprint with a fake rasteriser (fixed advance): text preparation
// (pieces under 5000 pixels, font fitting), strip widening, merges into turned strip
// images and into raw rows, ZF debug lines and the producer-data dump; and the FreeType
// rasteriser with the real font.
#include "strips/jobfiles/JobInfoCreator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "strips/jobfiles/FreeTypeTextRasterizer.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/TestEnvironment.h"

namespace {

// A job with 1 µm per pixel and per line, 1024 pixels a line.
EXPOSUREJOBSTRUCT ImprintJob() {
  EXPOSUREJOBSTRUCT job;
  job.jobID = 7;
  job.plateTypeBlock[0].imageWidth = 1024;
  job.plateTypeBlock[0].imageHeight = 768;
  return job;
}

// The creator owns the fake rasteriser and rasterizer only points into it, so the pointer holds as
// long as this struct does. It lets a test read what was measured and ask which pixels were drawn.
struct Creator {
  explicit Creator(bool rotate180 = false, int32_t advance = 100) {
    auto fake = std::make_unique<FakeTextRasterizer>(advance);
    // Taken before the move below, after which fake is null.
    rasterizer = fake.get();
    creator = std::make_unique<JobInfoCreator>(ImprintJob(), std::move(fake), rotate180);
  }
  JobInfoCreator* operator->() { return creator.get(); }
  FakeTextRasterizer* rasterizer;
  std::unique_ptr<JobInfoCreator> creator;
};

// A text whose box keeps the 64-pixel font.
JobInfoText Text(int32_t x, int32_t y, std::string text) {
  JobInfoText t;
  t.x = x;
  t.y = y;
  // The default box height of 1024 would let the font grow to 1008. A box of 64 leaves it at the
  // minimum, so a text is 64 pixels high and its size follows from the advance alone.
  t.boxHeight = 64;
  t.text = std::move(text);
  return t;
}

// A turned strip: lines of 128 bytes, all filled with value.
DataStrip TurnedStrip(int32_t firstLine, int32_t pixelY, int32_t lines, uint8_t value) {
  DataStrip strip;
  strip.firstImagePixel = PixelPoint{firstLine, pixelY};
  strip.validLines = lines;
  strip.imageBytes = lines * 128;
  strip.image = MakePlainStripImage(strip.imageBytes);
  std::memset(strip.image.get(), value, static_cast<size_t>(strip.imageBytes));
  strip.imagePrepared = true;
  strip.imageStartY = 0;
  strip.imageEndY = 1000;
  return strip;
}

// The first pixel of a line sits in the top bit of its first byte: pixel 10 is byte 1, mask 0x80
// >> 2 = 0x20.
bool Bit(const DataStrip& strip, int32_t line, int32_t pixel) {
  return (strip.image[static_cast<size_t>(line * 128 + pixel / 8)] & (0x80 >> (pixel % 8))) != 0;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own env.
class JobInfoCreatorTest : public ::testing::Test {
 protected:
  TestEnvironment env;
};

TEST_F(JobInfoCreatorTest, ALongTextBecomesPiecesEachBehindTheLast) {
  Creator c;
  const std::string text(120, 'W');  // 12000 pixels at 100 a character
  ASSERT_TRUE(c->AddText(Text(1000, 30, text)));
  EXPECT_FALSE(c->HasNoInfo());
  RECT area{0, 0, 10, 10};
  // AddText only stores the text; this first widening measures and splits it. The area lies away
  // from the text, so the result of the call is of no interest here.
  c->ExtendStripArea(0, area);
  const std::vector<JobInfoText>& pieces = c->Texts();
  ASSERT_EQ(pieces.size(), 3u);
  // Runs along the pieces: each must start exactly where the one before it ended, without gap or
  // overlap.
  int32_t x = 1000;
  std::string joined;
  for (const JobInfoText& p : pieces) {
    EXPECT_TRUE(p.prepared);
    EXPECT_LT(p.extentX, 5000);
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, 30);
    EXPECT_EQ(p.extentY, 64);
    x += p.extentX;
    joined += p.text;
  }
  EXPECT_EQ(pieces[0].extentX, 4900) << "the longest prefix below 5000";
  EXPECT_EQ(joined, text);
  // The last piece keeps what two pieces of 4900 left of the default box width, 38400 - 9800 =
  // 28600.
  EXPECT_EQ(pieces[2].boxWidth, 38400 - 9800);
  // Prepared once: a second widening measures nothing.
  const size_t measured = c.rasterizer->measured.size();
  c->ExtendStripArea(0, area);
  EXPECT_EQ(c.rasterizer->measured.size(), measured);
}

// Heights go 64, 80, 96 and so on, and the text must stay strictly below the box: a box of 200
// gives 192, while one of exactly 128 gives 112. Eight characters need 800 pixels, more than the
// 500 allowed, so that text stays at the minimum of 64.
TEST_F(JobInfoCreatorTest, FontsAreFittedToTheirBoxes) {
  struct Case {
    const char* name;
    int32_t boxWidth, boxHeight;
    size_t characters;
    int32_t height;
  } cases[] = {
      {"box lower than the font", 38400, 50, 3, 64},
      {"tall box", 38400, 200, 3, 192},
      {"exactly a step", 38400, 128, 3, 112},
      {"too narrow for any", 500, 1024, 8, 64},
      {"negative box", -5, -5, 3, 64},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Creator c;
    JobInfoText t = Text(0, 0, std::string(k.characters, 'a'));
    t.boxWidth = k.boxWidth;
    t.boxHeight = k.boxHeight;
    c->AddText(t);
    RECT area{};
    c->ExtendStripArea(0, area);
    ASSERT_EQ(c->Texts().size(), 1u);
    EXPECT_EQ(c->Texts()[0].fontHeight, k.height);
    EXPECT_EQ(c->Texts()[0].extentY, k.height);
  }
  // Common height: the smallest that fits all, at least 64; a negative box makes it 64.
  for (int32_t third : {300, -1}) {
    Creator c;
    // On their own, boxes of 200, 130 and 300 would allow 192, 128 and 288, so the three texts
    // share 128. The box of -1 allows no height and pulls all three down to 64.
    for (int32_t box : {200, 130, third}) {
      JobInfoText t = Text(0, 0, "abc");
      t.fitCommonHeight = true;
      t.boxHeight = box;
      c->AddText(t);
    }
    JobInfoText free = Text(0, 0, "free");  // fitted on its own
    free.boxHeight = 1024;
    c->AddText(free);
    RECT area{};
    c->ExtendStripArea(0, area);
    ASSERT_EQ(c->Texts().size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c->Texts()[i].fontHeight, third < 0 ? 64 : 128) << third;
    // The text without fitCommonHeight neither follows the shared height nor lowers it: 64 + 59 *
    // 16 = 1008 is the last step below its box of 1024.
    EXPECT_EQ(c->Texts()[3].fontHeight, 1008);
  }
}

TEST_F(JobInfoCreatorTest, AStripIsWidenedToWholeTexts) {
  // One text of 10 characters (1000 lines) at lines 500..1499, pixels 100..163.
  struct Case {
    const char* name;
    int minLeft;
    RECT area;  // left, top (first pixel), right, bottom
    bool changed;
    RECT widened;
  } cases[] = {
      {"right end inside the text", 0, {0, 90, 800, 120}, true, {0, 90, 1500, 120}},
      {"text starts left of the area", 0, {700, 90, 1600, 120}, true, {500, 90, 1600, 120}},
      {"left of minLeft", 600, {700, 90, 1600, 120}, false, {700, 90, 1600, 120}},
      {"both ends", 0, {600, 150, 900, 400}, true, {500, 150, 1500, 400}},
      {"rows below the text", 0, {0, 164, 800, 300}, false, {0, 164, 800, 300}},
      {"rows above the text", 0, {0, 0, 800, 100}, false, {0, 0, 800, 100}},
      {"text wholly left of the area", 0, {1500, 90, 2000, 120}, true, {500, 90, 2000, 120}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Creator c;
    c->AddText(Text(500, 100, std::string(10, 'x')));
    // ExtendStripArea changes the area in place, so each case works on a copy. In the unchanged
    // cases the second check shows that it was left alone.
    RECT area = k.area;
    EXPECT_EQ(c->ExtendStripArea(k.minLeft, area), k.changed);
    EXPECT_EQ(area, k.widened);
  }
  Creator empty;
  RECT area{0, 0, 10, 10};
  EXPECT_FALSE(empty->ExtendStripArea(0, area));
  EXPECT_TRUE(empty->HasNoInfo());
}

// Both fills are needed: on 0xFF the box has to clear bits around the letters, on 0x00 the letters
// have to set them. Pixels outside the box must keep the fill in either case.
TEST_F(JobInfoCreatorTest, ATurnedStripGetsTheTextInADarkBox) {
  for (bool rotate : {false, true}) {
    for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}}) {
      SCOPED_TRACE(testing::Message() << "rotate " << rotate << " fill " << int(fill));
      Creator c(rotate, 20);
      c->AddText(Text(1050, 2100, "AB"));  // 40 x 64 pixels
      DataStrip strip = TurnedStrip(1000, 2000, 300, fill);
      ASSERT_TRUE(c->InsertJobInfo(strip));
      // The box: lines 50..89 of the strip, pixels 100..163 (rotated: 1023 - pixel).
      for (int32_t line = 0; line < 300; ++line) {
        for (int32_t pixel = 0; pixel < 1024; ++pixel) {
          const int32_t row = rotate ? 1023 - pixel : pixel;  // the text canvas row
          const bool inBox = line >= 50 && line < 90 && row >= 100 && row < 164;
          const bool expected = inBox ? c.rasterizer->Drawn(39 - (line - 50), row - 100, 64, 2) : fill != 0;
          ASSERT_EQ(Bit(strip, line, pixel), expected) << "line " << line << " pixel " << pixel;
        }
      }
    }
  }
}

// The text begins 10 lines before the strip and, with 30 characters of 20 pixels, ends far behind
// it. The bar starts inside and runs over the end, so both ends of the image are crossed.
TEST_F(JobInfoCreatorTest, ItemsAreClippedToTheStripImage) {
  Creator c(false, 20);
  c->AddText(Text(990, 2100, std::string(30, 'x')));  // lines 990..1589 of a strip from 1000
  JobInfoLine bar;
  bar.x = 1250;
  bar.y = 2500;
  bar.length = 400;  // lines 250..649 of the strip: beyond its 300
  c->AddLine(bar);
  DataStrip strip = TurnedStrip(1000, 2000, 300, 0);
  ASSERT_TRUE(c->InsertJobInfo(strip));  // ASan guards the image bytes
  bool set = false;
  for (int32_t i = 0; i < strip.imageBytes; ++i) set = set || strip.image[static_cast<size_t>(i)] != 0;
  EXPECT_TRUE(set);
  // The bar's white rows 500..519 on lines 250..299; its band 490..529 dark.
  EXPECT_TRUE(Bit(strip, 260, 505));
  EXPECT_FALSE(Bit(strip, 260, 495));
  // The line just before the bar's start stays dark, so the bar begins exactly at 1250 - 1000 =
  // 250.
  EXPECT_FALSE(Bit(strip, 249, 505));
}

// The positions cover starts inside a byte (103 is bit 7 of byte 12) and texts cut at an edge:
// from column 380 only 20 of 40 columns fit, and from row -30 only 10 of the 40 turned rows
// remain.
TEST_F(JobInfoCreatorTest, RawRowsTakeTextsAtTheirAngleWithinTheRows) {
  struct Case {
    const char* name;
    int32_t x, y, angle;
  } cases[] = {{"upright", 103, 10, 0}, {"turned", 200, 40, 90}, {"at the right end", 380, 0, 0},
               {"left of the rows", -13, 5, 0}, {"above the rows", 50, -30, 270}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Creator c(false, 20);
    JobInfoText t = Text(k.x, k.y, "ab");  // 40 x 64
    t.angle = k.angle;
    c->AddText(t);
    DataStrip strip;
    strip.firstImagePixel = PixelPoint{0, 0};
    strip.validLines = 400;
    // 1024 raw rows of 400 pixels (50 bytes), with a guard row behind them.
    std::vector<uint8_t> rows(51 * 1024 + 50, 0xEE);
    std::vector<uint8_t> raw(50 * 1024, 0);
    ASSERT_TRUE(c->InsertJobInfo(strip, raw.data(), 400, 1024) || k.x >= 400);
    // A quarter turn swaps the sides of the 40 x 64 canvas, so it covers 64 columns and 40 rows.
    const bool swapped = k.angle == 90 || k.angle == 270;
    const int32_t w = swapped ? 64 : 40, h = swapped ? 40 : 64;
    for (int32_t row = 0; row < 1024; ++row) {
      for (int32_t col = 0; col < 400; ++col) {
        const bool bit = (raw[static_cast<size_t>(row * 50 + col / 8)] & (0x80 >> (col % 8))) != 0;
        // Position inside the text's rectangle; it is negative or too large outside, where the raw
        // rows must stay 0.
        const int32_t bx = col - k.x, by = row - k.y;
        bool expected = false;
        if (bx >= 0 && bx < w && by >= 0 && by < h) {
          int32_t cx = bx, cy = by;  // canvas pixel
          // The canvas is 40 x 64: at 90 its (x, y) goes to column 63 - y of row x, at 270
          // to column y of row 39 - x.
          if (k.angle == 90) cx = by, cy = w - 1 - bx;
          if (k.angle == 270) cx = h - 1 - by, cy = bx;
          expected = c.rasterizer->Drawn(cx, cy, 64, 2);
        }
        // The rows follow each other without padding, so a bit written past column 399 would show
        // up at the start of the next row and fail here.
        ASSERT_EQ(bit, expected) << "row " << row << " column " << col;
      }
    }
  }
}

TEST_F(JobInfoCreatorTest, ZFRangesBecomeTextAndBar) {
  struct Case {
    int direction;
    const char* text;
  } cases[] = {{1, "   ZF ->"}, {2, "<- ZF   "}, {3, "<- ZF ->"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.direction);
    Creator c(false, 20);
    DataStrip strip = TurnedStrip(0, 0, 1000, 0);
    // Walked backward, a range opens at its upper end.
    strip.flags.SetZFFlag(k.direction == 1 ? 100 : 400, FlagListEntryStruct::kZFset);
    strip.flags.SetZFFlag(k.direction == 1 ? 400 : 100, FlagListEntryStruct::kZFreset);
    // The error list is shared by the whole process. Without clearing it, debug[0] below would be
    // the report of the case before.
    ErrorList::Instance().Clear();
    Error::SetLogMask(0xF | Error::DEBUG);
    c->AddZFLines(strip, k.direction);
    ASSERT_GE(c->Texts().size(), 1u);
    EXPECT_EQ(c->Texts()[0].text, k.text);
    EXPECT_EQ(c->Texts()[0].y, 400);
    // At 300 lines the bar is under the 5000-line limit, so imprinting leaves it in one piece.
    ASSERT_EQ(c->Lines().size(), 1u);
    const JobInfoLine& bar = c->Lines()[0];
    EXPECT_EQ(bar.length, 300);
    EXPECT_EQ(bar.thickness, 20);
    EXPECT_TRUE(bar.zfBar);
    EXPECT_EQ(bar.y, 568);
    // Lines are counted backward here, so the range's upper end comes first: 999 - 400 = 599, and
    // 300 lines follow from there.
    EXPECT_EQ(bar.x, 999 - 400) << "counted from the strip's last line";
    const std::vector<Error> debug = TestEnvironment::ListEntries(2029);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug[0].GetInfo(),
              "Adding \"ZF\" debug-line to image data. Y-FirstImagePixel: 0   X-Line FirstPixel: 100   X-Line LastPixel: 400");
    EXPECT_TRUE(Bit(strip, 999 - 400 + 10, 570)) << "the bar is drawn";
  }
  // A range still open at the end runs to the image end; a strip without image gets none.
  Creator c(false, 20);
  DataStrip strip = TurnedStrip(0, 0, 1000, 0);
  strip.flags.SetZFFlag(700, FlagListEntryStruct::kZFset);
  c->AddZFLines(strip, 1);
  ASSERT_EQ(c->Lines().size(), 1u);
  // Set at 700 and never reset, the range takes the remaining lines of 1000, which makes 300.
  EXPECT_EQ(c->Lines()[0].length, 300);
  Creator none;
  DataStrip empty;
  EXPECT_FALSE(none->AddZFLines(empty, 1));
  EXPECT_TRUE(none->HasNoInfo());
}

TEST_F(JobInfoCreatorTest, TheProducerDataDumpFollowsTheDebugBit) {
  Creator c;
  DataStrip strip;
  strip.validLines = 300;  // two bands of 128 columns
  std::vector<uint8_t> raw(1024 * 40);
  // The factor 7 is odd, so 256 bytes in a row all differ and a byte taken from a wrong nearby
  // column is noticed.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
  // The job uses the first head. Its word has every lower bit set but not 0x400, while the second
  // head's word has it, so neither a nonzero word nor the other head's bit may start the dump.
  ASSERT_TRUE(c->DumpProducerData(strip, raw.data(), 320, 1024, {0x3FF, 0x400}));
  EXPECT_FALSE(std::filesystem::exists("logs/ProducerData_00000-00128.txt")) << "bit clear for the first head";
  ASSERT_TRUE(c->DumpProducerData(strip, raw.data(), 320, 1024, {0x400, 0}));
  const std::string first = TestEnvironment::ReadFile("logs/ProducerData_00000-00128.txt");
  const std::string second = TestEnvironment::ReadFile("logs/ProducerData_00128-00256.txt");
  // Each of the 1024 rows gives the 16 bytes of 128 columns, without separators.
  ASSERT_EQ(first.size(), 1024u * 16);
  ASSERT_EQ(second.size(), 1024u * 16);
  EXPECT_EQ(static_cast<uint8_t>(first[16 * 5 + 3]), raw[5 * 40 + 3]);
  // The second band starts at byte 16 of a 40-byte row, so its byte 15 is byte 31 of the raw row.
  EXPECT_EQ(static_cast<uint8_t>(second[16 * 9 + 15]), raw[9 * 40 + 31]);
  // Columns 256..299 do not fill a band of 128 and get no file.
  EXPECT_FALSE(std::filesystem::exists("logs/ProducerData_00256-00384.txt"));
}

TEST_F(JobInfoCreatorTest, FreeTypeDrawsTheTextAtItsCellHeight) {
  FreeTypeTextRasterizer font;
  ASSERT_TRUE(font.Usable()) << FreeTypeTextRasterizer::kDefaultFontPath;
  int32_t width = 0, height = 0;
  ASSERT_TRUE(font.Measure("ZF", 64, width, height));
  // The real font gets a tolerance of a tenth of the height, since its metrics need not give
  // exactly 64.
  EXPECT_NEAR(height, 64, 6.4);
  EXPECT_GT(width, 50);
  EXPECT_LT(width, 90);
  GrayCanvas canvas(width, height);
  ASSERT_TRUE(font.Render("ZF", 64, 0, 0, canvas));
  // Start values beyond either edge, so that the first set pixel replaces both. On an empty canvas
  // bottom - top stays negative and the check below fails.
  int32_t top = height, bottom = -1, set = 0;
  for (int32_t y = 0; y < canvas.height; ++y)
    for (int32_t x = 0; x < canvas.width; ++x)
      if (canvas.At(x, y) != 0) {
        ++set;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  EXPECT_GT(set, 200);
  EXPECT_GT(bottom - top, 30) << "capitals fill most of the ascent";
  int32_t w128 = 0, h128 = 0;
  ASSERT_TRUE(font.Measure("ZF", 128, w128, h128));
  // Twice the height gives about twice the width; the 4 pixels leave room for rounding.
  EXPECT_NEAR(w128, 2 * width, 4);
  EXPECT_FALSE(font.Measure("ZF", 0, width, height));

  // Without its font the imprint drops the text with a report.
  auto missing = std::make_unique<FreeTypeTextRasterizer>("/nonexistent/font.ttf");
  EXPECT_FALSE(missing->Usable());
  // Passing false for the rotation keeps the creator from reading the Rotate180 setting.
  JobInfoCreator creator(ImprintJob(), std::move(missing), false);
  creator.AddText(Text(0, 0, "lost"));
  RECT area{};
  // The font is first needed when texts are prepared, so the loss shows here and not in AddText.
  creator.ExtendStripArea(0, area);
  EXPECT_TRUE(creator.Texts().empty());
  ASSERT_FALSE(TestEnvironment::ListEntries(2029).empty());
  EXPECT_EQ(TestEnvironment::ListEntries(2029).back().GetInfo(), "Unable to create Font for textoutput lost");
}

}  // namespace
