// The turn of 1024-row bands into micromirror lines against a bit-by-bit reference, its
// checks and counter, the bit reversal and the rotation setting.
#include "strips/jobfiles/DataPreProcessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/RegistryAccess.h"
#include "strips/jobfiles/BandTurn.h"
#include "tests/support/TestEnvironment.h"

namespace {

constexpr int kRows = 1024;
const std::string kScrolling = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\";

// The turn pixel by pixel, as the rule reads.
std::vector<uint8_t> ReferenceTurn(const std::vector<uint8_t>& source, int rowBytes, int lineCount,
                                   uint32_t firstColumn, bool rotate, int64_t& setPixels) {
  // The lines start at zero because the loop below only ORs in set pixels and skips clear ones.
  std::vector<uint8_t> dest(static_cast<size_t>(lineCount) * 128, 0);
  setPixels = 0;
  for (int64_t b = firstColumn; b < static_cast<int64_t>(firstColumn) + lineCount; ++b) {
    const int64_t k = firstColumn + lineCount - 1 - b;
    for (int r = 0; r < kRows; ++r) {
      const uint8_t byte = source[static_cast<size_t>(r * rowBytes + b / 8)];
      // Column 10 lies in byte 1 at b % 8 = 2: mask 0x20 without rotation, 0x04 with it.
      const bool set = rotate ? (byte & (1 << (b % 8))) != 0 : (byte & (0x80 >> (b % 8))) != 0;
      if (!set) continue;
      // Rotated, row 0 becomes pixel 1023, which is byte 127 under mask 0x01.
      const int x = rotate ? kRows - 1 - r : r;
      dest[static_cast<size_t>(k * 128 + x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
      ++setPixels;
    }
  }
  return dest;
}

std::vector<uint8_t> RandomBand(std::mt19937& rng, int rowBytes) {
  std::vector<uint8_t> band(static_cast<size_t>(rowBytes) * kRows);
  // Mixed density: sparse, dense and random bytes, so every bit position is exercised.
  std::uniform_int_distribution<int> kind(0, 2), byte(0, 255);
  for (uint8_t& v : band) {
    switch (kind(rng)) {
      case 0: v = 0; break;
      case 1: v = static_cast<uint8_t>(1u << (byte(rng) % 8)); break;
      default: v = static_cast<uint8_t>(byte(rng)); break;
    }
  }
  return band;
}

class DataPreProcessorTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so env is constructed before each test
  // body and destroyed after it.
  TestEnvironment env;
};

// Four routes must agree with the reference: TurnFast with popcnt allowed, TurnFast without it,
// TurnPortable, and the object's checked entry. The seed is fixed and the trace names the sizes,
// so a failing round can be repeated.
TEST_F(DataPreProcessorTest, EveryKernelEqualsTheReferenceOnRandomBands) {
  std::mt19937 rng(17);
  for (bool rotate : {false, true}) {
    for (int round = 0; round < 40; ++round) {
      // Widths below 16 bytes leave no full tile, so the SSE2 kernel works from padded copies
      // alone; wider rows add tiles loaded straight from the source.
      const int rowBytes = std::uniform_int_distribution<int>(1, 300)(rng);
      const std::vector<uint8_t> band = RandomBand(rng, rowBytes);
      const int total = rowBytes * 8;
      const uint32_t firstColumn = std::uniform_int_distribution<uint32_t>(0, static_cast<uint32_t>(total - 1))(rng);
      // At least one line and an end no later than the last column: the kernels do not check this
      // themselves, and outside it they would access memory beyond the vectors. Arbitrary starts
      // and ends also cut through bytes and tiles, which exercises the column filter.
      const int lineCount = std::uniform_int_distribution<int>(1, total - static_cast<int>(firstColumn))(rng);
      SCOPED_TRACE(testing::Message() << "rotate " << rotate << " rowBytes " << rowBytes << " first " << firstColumn
                                      << " lines " << lineCount);
      int64_t expectedCount = 0;
      const std::vector<uint8_t> expected = ReferenceTurn(band, rowBytes, lineCount, firstColumn, rotate, expectedCount);

      // Stale bytes in dest: every byte of the lines must be written.
      std::vector<uint8_t> fast(expected.size(), 0xA5), portable(expected.size(), 0x5A), viaObject(expected.size(), 0xFF);
      EXPECT_EQ(band_turn::TurnFast(fast.data(), band.data(), rowBytes, lineCount, firstColumn, rotate, true),
                expectedCount);
      std::vector<uint8_t> swar(expected.size(), 0x11);
      // The last argument forbids popcnt, so on an SSE2 build the bytewise counter is tested even
      // where the processor has the instruction.
      EXPECT_EQ(band_turn::TurnFast(swar.data(), band.data(), rowBytes, lineCount, firstColumn, rotate, true, false),
                expectedCount);
      EXPECT_EQ(swar, expected);
      band_turn::TurnPortable(portable.data(), band.data(), rowBytes, lineCount, firstColumn, rotate);
      DataPreProcessor turner(rotate);
      // A turn cannot produce -1, so a counter that was never set would show up.
      int64_t count = -1;
      ASSERT_TRUE(turner.turn90_clockwise_and_flip_vertical_768x1024(viaObject.data(), band.data(), rowBytes, lineCount,
                                                                     firstColumn, &count));
      EXPECT_EQ(fast, expected);
      EXPECT_EQ(portable, expected);
      EXPECT_EQ(viaObject, expected);
      EXPECT_EQ(count, expectedCount);
    }
  }
}

TEST_F(DataPreProcessorTest, TheFirstPixelEndsInTheLastLine) {
  struct Case {
    bool rotate;
    uint8_t sourceByte;
    int destByte;
    uint8_t destValue;
  } cases[] = {{false, 0x80, 0, 0x80}, {true, 0x01, 127, 0x01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotate);
    std::vector<uint8_t> band(96 * kRows, 0);
    band[0] = c.sourceByte;  // column 0 of row 0
    std::vector<uint8_t> dest(768 * 128, 0x33);
    int64_t count = 0;
    DataPreProcessor turner(c.rotate);
    ASSERT_TRUE(turner.turn90_clockwise_and_flip_vertical_768x1024(dest.data(), band.data(), 96, 768, 0, &count));
    std::vector<uint8_t> expected(768 * 128, 0);
    expected[767 * 128 + static_cast<size_t>(c.destByte)] = c.destValue;
    EXPECT_EQ(dest, expected);
    EXPECT_EQ(count, 1);
  }
}

TEST_F(DataPreProcessorTest, AnAllSetFrameCountsEveryPixel) {
  for (bool rotate : {false, true}) {
    std::vector<uint8_t> swarDest(768 * 128, 0);
    std::vector<uint8_t> all(96 * kRows, 0xFF);
    // 768 x 1024 = 786432. All bits set is the extreme case for the bytewise counter: sixteen rows
    // add 16 x 8 = 128 to each byte lane, which still fits in its 8 bits. The 96 bytes form six
    // whole tiles, so the count is taken from the source bytes.
    EXPECT_EQ(band_turn::TurnFast(swarDest.data(), all.data(), 96, 768, 0, rotate, true, false), 786432);
    std::vector<uint8_t> band(96 * kRows, 0xFF);
    std::vector<uint8_t> dest(768 * 128, 0);
    int64_t count = 0;
    DataPreProcessor turner(rotate);
    ASSERT_TRUE(turner.turn90_clockwise_and_flip_vertical_768x1024(dest.data(), band.data(), 96, 768, 0, &count));
    EXPECT_EQ(count, 786432);
    EXPECT_EQ(dest, std::vector<uint8_t>(768 * 128, 0xFF));
  }
}

TEST_F(DataPreProcessorTest, RefusedOrEmptyTurnsLeaveDestAndCounterAlone) {
  std::vector<uint8_t> band(96 * kRows, 0xFF);
  struct Case {
    const char* name;
    bool nullSource, nullDest;
    int rowBytes, lineCount;
    uint32_t firstColumn;
    bool result;
    const char* report;  // 752 text part, null: none
  } cases[] = {
      {"nothing to turn", false, false, 96, 0, 0, true, nullptr},
      {"negative count", false, false, 96, -5, 10, true, nullptr},
      {"one line too many", false, false, 96, 768, 1, false, "Invalid line count in funtion"},
      {"column past the row", false, false, 96, 1, 768, false, "Invalid line count in funtion"},
      {"huge first column", false, false, 96, 8, 0xFFFFFFF0u, false, "Invalid line count in funtion"},
      {"no source", true, false, 96, 8, 0, false, "Parameter 'source' not defined"},
      {"no dest", false, true, 96, 8, 0, false, "Parameter 'dest' not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error list is shared by the cases; without clearing it, an earlier case's 752 would be
    // counted again here.
    ErrorList::Instance().Clear();
    // The largest request has 768 lines, so 800 lines leave room behind it and a stray write would
    // show in the comparison below.
    std::vector<uint8_t> dest(800 * 128, 0x5C);
    int64_t count = -7;
    DataPreProcessor turner(false);
    // The negative count gives an end of 10 - 5 = 5, passes the range check and is then answered
    // as empty. The column past the row gives 768 + 1 = 769 and is refused.
    EXPECT_EQ(turner.turn90_clockwise_and_flip_vertical_768x1024(c.nullDest ? nullptr : dest.data(),
                                                                 c.nullSource ? nullptr : band.data(), c.rowBytes,
                                                                 c.lineCount, c.firstColumn, &count),
              c.result);
    EXPECT_EQ(dest, std::vector<uint8_t>(800 * 128, 0x5C));
    EXPECT_EQ(count, -7);
    const std::vector<Error> reports = TestEnvironment::ListEntries(752);
    if (c.report == nullptr) {
      EXPECT_TRUE(reports.empty());
    } else {
      // Each check returns at once, so a refused turn leaves exactly one report.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(reports[0].GetInfo().find(c.report), std::string::npos) << reports[0].GetInfo();
      EXPECT_NE(reports[0].GetInfo().find("'turn90_clockwise_and_flip_vertical_768x1024'"), std::string::npos);
      // Compared under the mask, so other bits in the level would not fail the test.
      EXPECT_EQ(reports[0].GetLevel() & Error::FATAL, Error::FATAL);
    }
  }
}

TEST_F(DataPreProcessorTest, ReverseBitsMirrorsEachByteAlsoInPlace) {
  DataPreProcessor turner(false);
  // 0xA5 reads the same in both directions, 0x00 and 0xFF are the extremes, and 0x01, 0xF0 and
  // 0x12 change, so a plain copy would be caught.
  const uint8_t source[] = {0x01, 0xF0, 0xA5, 0x00, 0xFF, 0x12};
  const uint8_t expected[] = {0x80, 0x0F, 0xA5, 0x00, 0xFF, 0x48};
  uint8_t dest[6] = {};
  ASSERT_TRUE(turner.ReverseBits(dest, source, 6));
  EXPECT_EQ(0, std::memcmp(dest, expected, 6));
  uint8_t inPlace[6];
  std::memcpy(inPlace, source, 6);
  // Reversing in place works because each output byte depends only on the input byte at the same
  // index, which is read before it is overwritten.
  ASSERT_TRUE(turner.ReverseBits(inPlace, inPlace, 6));
  EXPECT_EQ(0, std::memcmp(inPlace, expected, 6));
  EXPECT_FALSE(turner.ReverseBits(nullptr, source, 6));
  EXPECT_FALSE(turner.ReverseBits(dest, nullptr, 6));
}

TEST_F(DataPreProcessorTest, OnlyTheFullLineIsAValidStripWidth) {
  DataPreProcessor turner(false);
  // Includes both neighbours of 1024, its double and its negative, so neither a range test nor a
  // multiple-of-1024 test would pass.
  for (int pixels : {0, 768, 1023, 1025, 2048, -1024}) EXPECT_FALSE(turner.IsValidStripWidth(pixels)) << pixels;
  EXPECT_TRUE(turner.IsValidStripWidth(1024));
}

TEST_F(DataPreProcessorTest, TheRotationComesFromTheRegistry) {
  {
    // The default constructor is the one that reads the registry. With no value there it must
    // choose no rotation, store 0 and report.
    DataPreProcessor missing;
    EXPECT_FALSE(missing.Rotate180());
  }
  // Starts at 7 so that the 0 expected below can only come from the registry.
  uint32_t written = 7;
  RegistryAccess registry;
  ASSERT_TRUE(registry.ReadDword(kScrolling, "Rotate180[bool]", written, false));
  EXPECT_EQ(written, 0u);
  const std::vector<Error> reports = TestEnvironment::ListEntries(702);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), kScrolling + "Rotate180[bool]");
  EXPECT_EQ(reports[0].GetLevel(), Error::INFO);

  registry.WriteDword(kScrolling, "Rotate180[bool]", 1);
  // A new object is needed because the flag is read only during construction.
  DataPreProcessor set;
  EXPECT_TRUE(set.Rotate180());
  // Still the one report from the first object: a value that is present is read without a 702.
  EXPECT_EQ(TestEnvironment::ListEntries(702).size(), 1u);
}

}  // namespace
