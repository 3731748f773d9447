// The overlay of the new formatter: loading the plate type's overlay (file or value) and
// the overlay line tables of upload windows; files written into the test's directory.
#include "exposure_hw/ProjectorOverlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "tests/support/TestEnvironment.h"

namespace {

constexpr int kCols = ProjectorOverlay::kColumns;
constexpr int kRows = ProjectorOverlay::kLines;

// An overlay file as a board tool writes it; value(line, column) gives each mirror.
void WriteOverlayFile(const std::string& path, const std::function<double(int, int)>& value, uint32_t sizeX = 1024,
                      uint32_t sizeY = 768, bool header = true, int64_t checksumDelta = 0, size_t cutBytes = 0) {
  std::string bytes;
  if (header) bytes.append("overlay\0", 8);
  bytes.append(reinterpret_cast<const char*>(&sizeX), 4);
  bytes.append(reinterpret_cast<const char*>(&sizeY), 4);
  for (uint32_t k = 0; k < sizeY; ++k)
    for (uint32_t c = 0; c < sizeX; ++c) {
      const double v = value(static_cast<int>(k), static_cast<int>(c));
      bytes.append(reinterpret_cast<const char*>(&v), 8);
    }
  const uint32_t checksum = static_cast<uint32_t>(sizeX + sizeY + checksumDelta);
  bytes.append(reinterpret_cast<const char*>(&checksum), 4);
  bytes.resize(bytes.size() - cutBytes);
  std::ofstream(path, std::ios::binary) << bytes;
}

bool Reported(int32_t code, const std::string& part, uint32_t level) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo() == part && (e.GetLevel() & level) != 0) return true;
  return false;
}

class ProjectorOverlayTest : public ::testing::Test {
 protected:
  TestEnvironment env;
  ProjectorOverlay overlay;
  ProjectorOverlay::LineTable table{};
  int largest = -1;
  const JobIDs ids{41, 0};
};

TEST_F(ProjectorOverlayTest, ValueOverlayGivesALinearTable) {
  ASSERT_TRUE(overlay.Load("0.5", "", ids));
  EXPECT_TRUE(overlay.ByValue());
  EXPECT_EQ(overlay.Left(), 0.0);
  EXPECT_EQ(overlay.Right(), 0.5);
  overlay.CalculateLines(0, 768, -2.0, table, largest);
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[1023], 384);
  EXPECT_EQ(table[511], static_cast<int>(0.5 + 768 * (511 * 0.5 / 1023)));
  for (int c = 1; c < kCols; ++c) ASSERT_GE(table[c], table[c - 1]) << c;
  EXPECT_EQ(largest, 384);

  // A strip's own overlay value replaces the plate type's; a negative one runs from the left.
  overlay.CalculateLines(0, 768, -0.25, table, largest);
  EXPECT_EQ(table[0], 192);
  EXPECT_EQ(table[1023], 0);
}

TEST_F(ProjectorOverlayTest, ValueOverlayLimits) {
  struct Case {
    const char* name;
    bool ok;
    double left, right;
  } cases[] = {{"1.5", false, 0.0, 1.5}, {"-0.3", true, 0.3, 0.0}, {"1", true, 0.0, 1.0}, {"", true, 0.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    EXPECT_EQ(overlay.Load(c.name, "", ids), c.ok);
    EXPECT_DOUBLE_EQ(overlay.Left(), c.left);
    EXPECT_DOUBLE_EQ(overlay.Right(), c.right);
    EXPECT_EQ(Reported(431,
                       "Overlay value in plate type is to big. The maximum overlay value for Formatter NIOS version "
                       "4.22 or newer is '1'.",
                       Error::FATAL),
              !c.ok);
  }
}

TEST_F(ProjectorOverlayTest, BinFileLoadsAndEqualColumnsNeedNoLines) {
  WriteOverlayFile("flat.bin", [](int, int) { return 1.0; });
  ASSERT_TRUE(overlay.Load("flat.bin", "flat.bin", ids));
  EXPECT_FALSE(overlay.ByValue());
  EXPECT_TRUE(overlay.HasTable());
  overlay.CalculateLines(0, 768, -2.0, table, largest);
  EXPECT_EQ(largest, 0);
  for (int c = 0; c < kCols; ++c) ASSERT_EQ(table[c], 0) << c;
  EXPECT_TRUE(TestEnvironment::ListEntries(431).empty());
}

TEST_F(ProjectorOverlayTest, BrighterColumnsGetLinesToMakeUpTheirExcess) {
  // Column c is brighter by c / 1023 per line: its excess over column 0 is 768 c / 1023,
  // which lines of value 1 + c / 1023 around the middle make up.
  WriteOverlayFile("ramp.bin", [](int, int c) { return 1.0 + c / 1023.0; });
  ASSERT_TRUE(overlay.Load("Ramp.BIN", "ramp.bin", ids));
  overlay.CalculateLines(0, 768, -2.0, table, largest);
  EXPECT_EQ(table[0], 0);
  EXPECT_NEAR(overlay.ColumnSums()[1023] - overlay.SmallestColumnSum(), 768.0, 1e-6);
  EXPECT_EQ(largest, 384) << "768 / 2 lines of value 2 make up column 1023";
  EXPECT_EQ(table[1023], 384);
  for (int c = 1; c < kCols; ++c) ASSERT_GE(table[c], table[c - 1]) << c;
  // A window of 100 lines: sums over those lines only.
  overlay.CalculateLines(300, 100, -2.0, table, largest);
  EXPECT_NEAR(overlay.ColumnSums()[0], 100.0, 1e-9);
  EXPECT_EQ(table[1023], 50);
}

TEST_F(ProjectorOverlayTest, BadFilesAreRefusedWithTheirText) {
  auto one = [](int, int) { return 1.0; };
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string text;
    uint32_t level;
  } cases[] = {
      {"sizeX", [&] { WriteOverlayFile("bad.bin", one, 1000, 768); },
       "Invalid overlay file \"bad.bin\". The sizeX of file differs from image width (1000 != 1024).", Error::FATAL},
      {"sizeY", [&] { WriteOverlayFile("bad.bin", one, 1024, 700); },
       "Invalid overlay file \"bad.bin\". The sizeY of file differs from image height (700 != 768).", Error::FATAL},
      {"checksum", [&] { WriteOverlayFile("bad.bin", one, 1024, 768, true, 1); },
       "Invalid overlay file \"bad.bin\". Wrong checksum.", Error::FATAL},
      {"short", [&] { WriteOverlayFile("bad.bin", one, 1024, 768, true, 0, 1000); },
       "Invalid overlay file \"bad.bin\". The file is too short.", Error::FATAL},
      {"not a number", [&] {
         WriteOverlayFile("bad.bin", [](int k, int c) {
           return k == 5 && c == 6 ? std::numeric_limits<double>::quiet_NaN() : 1.0;
         });
       },
       "Invalid overlay file \"bad.bin\". It holds a value that is not a number.", Error::FATAL},
      {"missing", [] { std::remove("bad.bin"); }, "Overlay file \"bad.bin\" not found.", Error::FATAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorList::Instance().Clear();
    c.write();
    EXPECT_FALSE(overlay.Load("bad.bin", "bad.bin", ids));
    EXPECT_TRUE(Reported(431, c.text, c.level));
    const auto entries = TestEnvironment::ListEntries(431);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().GetJobIDs(), ids);
  }
}

TEST_F(ProjectorOverlayTest, HeaderlessFileIsReadFromItsStartAfterAWarning) {
  WriteOverlayFile("raw.bin", [](int, int) { return 2.0; }, 1024, 768, false);
  EXPECT_TRUE(overlay.Load("raw.bin", "raw.bin", ids));
  EXPECT_TRUE(Reported(431, "Overlay file \"raw.bin\" has a wrong format.", Error::WARNING));
  EXPECT_EQ(overlay.Value(767, 1023), 2.0);
}

TEST_F(ProjectorOverlayTest, OldTextFormatIsRefused) {
  EXPECT_FALSE(overlay.Load("plate.TXT", "", ids));
  EXPECT_TRUE(Reported(
      431, "Invalid overlay file \"plate.TXT\". Old file format is no longer supported. Generate new overlay files.",
      Error::FATAL));
  EXPECT_FALSE(overlay.ByValue());
}

}  // namespace
