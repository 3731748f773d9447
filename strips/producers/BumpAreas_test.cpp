// Bump areas and test patterns: the pattern table through PrepareTestStrip (rows taken
// back from the turned block), and bump areas of TIFF jobs produced from real files.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "strips/producers/ProducerSCR.h"
#include "strips/producers/TIFProducerSCR.h"
#include "strips/producers/TestPatterns.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/StripPlateOracle.h"
#include "tests/support/TiffTestFiles.h"

namespace {

class TestPatternTest : public ::testing::Test {
 protected:
  ProducerTestBench bench_;
  std::unique_ptr<DataStripFifo> fifo_ = ProducerTestBench::MakeFifo();
};

TEST_F(TestPatternTest, EveryCodeFillsItsRowsCycleAndPixels) {
  ProducerSCR producer(0, {fifo_.get(), nullptr}, bench_.Memory());
  EXPOSUREJOBSTRUCT job;
  using Byte = std::function<uint8_t(int r, int j)>;
  const auto odd = [](int r, int period) { return r % period >= period / 2; };
  const auto inv = [](uint8_t b) { return static_cast<uint8_t>(~b); };
  struct Case {
    int32_t code;
    int32_t lines;        // validLines of the strip
    int32_t cycleBefore;
    int32_t cycleAfter;
    int64_t exposed;      // -1: unchanged (the strip's 5)
    Byte byte;
  };
  const std::vector<Case> cases = {
      {10, 13, 0, 2, 8192, [&](int r, int) { return odd(r, 2) ? uint8_t{0x55} : uint8_t{0xAA}; }},
      {11, 8, 3, 4, 4096, [&](int r, int) { return odd(r, 4) ? uint8_t{0x33} : uint8_t{0xCC}; }},
      {12, 8, 9, 9, 4096, [&](int r, int) { return odd(r, 8) ? uint8_t{0x0F} : uint8_t{0xF0}; }},
      {13, 16, 0, 16, 8192, [&](int r, int j) { const uint8_t b = j % 2 < 1 ? 0xFF : 0x00; return odd(r, 16) ? inv(b) : b; }},
      {14, 32, 0, 32, 16384, [&](int r, int j) { const uint8_t b = j % 4 < 2 ? 0xFF : 0x00; return odd(r, 32) ? inv(b) : b; }},
      {15, 64, 0, 64, 32768, [&](int r, int j) { const uint8_t b = j % 8 < 4 ? 0xFF : 0x00; return odd(r, 64) ? inv(b) : b; }},
      {17, 128, 0, 128, 65536, [&](int r, int j) { const uint8_t b = j % 16 < 8 ? 0xFF : 0x00; return odd(r, 128) ? inv(b) : b; }},
      {20, 8, 0, 2, 4096, [&](int r, int) { return odd(r, 2) ? uint8_t{0xFF} : uint8_t{0x00}; }},
      {21, 8, 0, 4, 4096, [&](int r, int) { return odd(r, 4) ? uint8_t{0xFF} : uint8_t{0x00}; }},
      {22, 8, 0, 8, 4096, [&](int r, int) { return odd(r, 8) ? uint8_t{0xFF} : uint8_t{0x00}; }},
      {30, 8, 0, 2, 4096, [](int, int) { return uint8_t{0xAA}; }},
      {31, 8, 0, 4, 4096, [](int, int) { return uint8_t{0xCC}; }},
      {32, 8, 0, 8, 4096, [](int, int) { return uint8_t{0xF0}; }},
      {40, 5, 0, 1, 8192, [](int, int) { return uint8_t{0xFF}; }},
      {41, 8, 0, 1, 0, [](int, int) { return uint8_t{0x00}; }},
      {41, 8, 6, 6, 0, [](int, int) { return uint8_t{0x00}; }},
      {42, 8, 1, 1, 8192, [](int, int) { return uint8_t{0xFF}; }},
      {99, 8, 3, 3, -1, [](int, int) { return uint8_t{0x00}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pattern " << c.code << " on " << c.lines << " lines");
    ErrorList::Instance().Clear();
    DataStrip strip;
    strip.validLines = c.lines;
    strip.projectorCycle = c.cycleBefore;
    strip.exposedPixels = 5;
    ASSERT_TRUE(producer.PrepareTestStrip(job, 0, strip, c.code, 1));
    const int32_t lines8 = (c.lines + 7) / 8 * 8;
    EXPECT_EQ(strip.bumpImage[1].imageBytes, 1024 * lines8 / 8);
    EXPECT_EQ(strip.bumpImage[0].image, nullptr);
    EXPECT_EQ(strip.projectorCycle, c.cycleAfter);
    EXPECT_EQ(strip.exposedPixels, c.exposed < 0 ? 5 : c.exposed);
    const std::vector<uint8_t> rows = RowsBeforeTurn(strip.bumpImage[1].image.get(), lines8);
    int wrong = 0;
    for (int r = 0; r < 1024 && wrong < 3; ++r)
      for (int j = 0; j < lines8 / 8 && wrong < 3; ++j)
        if (rows[static_cast<size_t>(r) * (lines8 / 8) + j] != c.byte(r, j)) {
          ++wrong;
          ADD_FAILURE() << "row " << r << " byte " << j << ": " << int{rows[static_cast<size_t>(r) * (lines8 / 8) + j]};
        }
    EXPECT_EQ(TestEnvironment::ListEntries(10000).size(), c.code == 99 ? 1u : 0u);
  }
}

TEST(TestPatternRowsTest, ALastByteOfFewerLinesKeepsOnlyTheirBits) {
  std::vector<uint8_t> rows(2 * 4, 0);
  FillPatternRows(*FindTestPattern(10, false), rows.data(), 2, 0, 4, 5);
  EXPECT_EQ(rows, (std::vector<uint8_t>{0xAA, 0xA8, 0x55, 0x50, 0xAA, 0xA8, 0x55, 0x50}));
  std::vector<uint8_t> wide(4 * 2, 0);
  FillPatternRows(*FindTestPattern(14, false), wide.data(), 4, 0, 2, 3);
  EXPECT_EQ(wide, (std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
  // A range that starts at row 3 goes on with row 3's phase.
  std::vector<uint8_t> later(4, 0);
  FillPatternRows(*FindTestPattern(10, false), later.data(), 1, 3, 4);
  EXPECT_EQ(later, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x55}));
  EXPECT_FALSE(FindTestPattern(42, false).has_value());
  EXPECT_TRUE(FindTestPattern(42, true).has_value());
  EXPECT_FALSE(FindTestPattern(16, true).has_value());
}

// Bump areas of TIFF jobs.

TiffImage Columns(uint32_t width, uint32_t height, uint32_t firstByte, uint32_t bytes, uint8_t value) {
  TiffImage image{width, height, std::vector<uint8_t>(static_cast<size_t>((width + 7) / 8) * height, 0)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t b = firstByte; b < firstByte + bytes; ++b) image.Row(y)[b] = value;
  return image;
}

class BumpAreaTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteTiffReaderSettings(false, false, false, false); }

  EXPOSUREJOBSTRUCT Job(const std::string& path, uint32_t rows) {
    EXPOSUREJOBSTRUCT job;
    SetText(job.fileName, path);
    job.jobID = 61;
    job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
    job.jobRectPixel = RECT{0, 256, static_cast<int32_t>(rows), 0};
    job.plateTypeBlock[0].imageWidth = 1024;
    job.plateTypeBlock[0].imageHeight = 768;
    job.headBump[0].active = 1;
    return job;
  }

  std::vector<DataStrip> Produce(const EXPOSUREJOBSTRUCT& job, std::unique_ptr<TIFProducerSCR>* keep = nullptr) {
    fifos_.push_back(ProducerTestBench::MakeFifo());  // outlives a producer kept by the test
    DataStripFifo* fifo = fifos_.back().get();
    auto producer = std::make_unique<TIFProducerSCR>(0, ProducerSCR::Fifos{fifo, nullptr},
                                                     std::array<EXPOSUREJOBSTRUCT, 2>{job, job}, bench_.Memory(),
                                                     std::make_unique<FakeTextRasterizer>());
    FifoReader reader(*fifo);
    EXPECT_EQ(RunProduce(*producer, 0), 0);
    EXPECT_TRUE(reader.Join());
    if (keep) *keep = std::move(producer);
    return reader.Strips();
  }

  ProducerTestBench bench_;
  std::vector<std::unique_ptr<DataStripFifo>> fifos_;
};

TEST_F(BumpAreaTest, AreasTakePartBySizeAndOnlyWhenEnabled) {
  const std::string path = bench_.Path("job.tif");
  ASSERT_TRUE(WriteTiffImage(path, Columns(256, 1024, 2, 2, 0xFF)));
  struct Case {
    uint8_t enabled;
    float width, height;
    bool filled;
  } cases[] = {{1, 0.005f, 0.02f, true}, {1, 0.02f, 0.005f, true}, {1, 0.005f, 0.005f, false}, {0, 1.0f, 1.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.enabled} << " " << c.width << " x " << c.height);
    EXPOSUREJOBSTRUCT job = Job(path, 1024);
    job.headBump[0].active = c.enabled;
    job.headBump[0].entries[2].bumpWidth = c.width;
    job.headBump[0].entries[2].bumpHeight = c.height;
    job.headBump[0].entries[2].kind = 40;
    const std::vector<DataStrip> strips = Produce(job);
    ASSERT_EQ(strips.size(), 2u);
    const DataStrip& s = strips[0];
    EXPECT_EQ(s.bumpImage[0].image, nullptr);
    EXPECT_EQ(s.bumpImage[1].image, nullptr);
    EXPECT_EQ(s.bumpImage[2].image != nullptr, c.filled);
    if (c.filled) {
      EXPECT_EQ(s.bumpImage[2].imageBytes, 1024 * 16 / 8);
      EXPECT_EQ(s.bumpImage[2].firstDMDLine, s.firstDMDLine);
      EXPECT_EQ(s.exposedPixels, 16 * 1024);  // the pattern's count replaces the image's
    } else {
      EXPECT_EQ(s.exposedPixels, 16 * 1024);  // the image's 16 full lines
    }
  }
}

TEST_F(BumpAreaTest, ABumpFileIsExposedAtTheStripsPlaceByOneReader) {
  // Five filled ranges per band, far apart, so that one band gives five DataStrips.
  const uint32_t width = 5 * 2048, rows = 1024;
  TiffImage image{width, rows, std::vector<uint8_t>(static_cast<size_t>(width / 8) * rows, 0)};
  for (uint32_t k = 0; k < 5; ++k)
    for (uint32_t y = 0; y < rows; ++y) image.Row(y)[k * 256 + 4] = 0x81;
  const std::string path = bench_.Path("job.tif");
  ASSERT_TRUE(WriteTiffImage(path, image));
  const TiffImage bumpImage = MakeTestImage(width, rows, 5);
  const std::string bumpPath = bench_.Path("job.bmp.tif");
  ASSERT_TRUE(WriteTiffImage(bumpPath, bumpImage, {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}));
  EXPOSUREJOBSTRUCT job = Job(path, rows);
  job.jobRectPixel = RECT{0, static_cast<int32_t>(width), static_cast<int32_t>(rows), 0};
  BUMPENTRYSTRUCT& area = job.headBump[0].entries[1];
  area.bumpWidth = 1.0f;
  area.kind = BUMPENTRYSTRUCT::kTiffPattern;
  SetText(area.bumpFileName, bumpPath);
  ErrorList::Instance().Clear();
  std::unique_ptr<TIFProducerSCR> producer;
  const std::vector<DataStrip> strips = Produce(job, &producer);
  ASSERT_EQ(strips.size(), 6u);
  ASSERT_NE(producer->BumpReader(0, 1), nullptr);
  EXPECT_EQ(producer->BumpReader(0, 0), nullptr);
  for (size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    DataStrip asImage = strips[k];
    asImage.image = strips[k].bumpImage[1].image;
    ASSERT_NE(asImage.image, nullptr);
    EXPECT_EQ(strips[k].bumpImage[1].imageBytes, strips[k].validLines * 128);
    const int64_t from = strips[k].firstImagePixel.x, to = from + strips[k].validLines;
    EXPECT_EQ(FirstDifference(RebuildPlate({asImage}, width, rows), Clipped(bumpImage, 0, rows, from, to)), "");
  }
  producer.reset();
  // The job's reader and one bump reader, each closed once.
  int closed = 0;
  for (const Error& e : TestEnvironment::ListEntries(2029))
    if (e.GetInfo().rfind("TiffReader: Time for LockMutex", 0) == 0) ++closed;
  EXPECT_EQ(closed, 2);
}

TEST_F(BumpAreaTest, AMissingBumpFileEndsEachPositionWithItsReport) {
  const std::string path = bench_.Path("job.tif");
  ASSERT_TRUE(WriteTiffImage(path, Columns(256, 2048, 2, 2, 0xFF)));
  EXPOSUREJOBSTRUCT job = Job(path, 2048);
  BUMPENTRYSTRUCT& area = job.headBump[0].entries[0];
  area.bumpHeight = 0.5f;
  area.kind = BUMPENTRYSTRUCT::kTiffPattern;
  SetText(area.bumpFileName, bench_.Path("gone.tif"));
  ErrorList::Instance().Clear();
  const std::vector<DataStrip> strips = Produce(job);
  ASSERT_EQ(strips.size(), 1u);
  EXPECT_TRUE(strips[0].lastStrip);
  int failed = 0;
  for (const Error& e : TestEnvironment::ListEntries(2029))
    if (e.GetInfo() == "TiffReader init failed for bump area") ++failed;
  EXPECT_EQ(failed, 2);  // one per strip position
}

TEST_F(BumpAreaTest, AnUnknownBumpPatternIsReportedAndAddsNothing) {
  const std::string path = bench_.Path("job.tif");
  ASSERT_TRUE(WriteTiffImage(path, Columns(256, 1024, 2, 2, 0xFF)));
  EXPOSUREJOBSTRUCT job = Job(path, 1024);
  job.headBump[0].entries[0].bumpWidth = 1.0f;
  job.headBump[0].entries[0].kind = 77;
  ErrorList::Instance().Clear();
  const std::vector<DataStrip> strips = Produce(job);
  ASSERT_EQ(strips.size(), 2u);
  EXPECT_EQ(strips[0].bumpImage[0].image, nullptr);
  const std::vector<Error> unknown = TestEnvironment::ListEntries(10000);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].GetInfo(), "Unknown bump pattern.");
}

}  // namespace
