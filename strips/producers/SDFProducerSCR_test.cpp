// The SDF producer over SDF files from the fixture writer, a real DataStripFifo emptied
// by a reader thread and a real MemoryManager on the manual clock.
#include "strips/producers/SDFProducerSCR.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "strips/producers/StripProducer.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/SbxSdfFixtures.h"
#include "tests/support/StripPlateOracle.h"

namespace {

constexpr uint32_t kDataAt = 64 * 1024;  // image data lie behind every record

FILEINFO_STRIP_SCR_STRUCT ImageRecord(int32_t firstLine, int32_t lineCount, int32_t firstPixel = 0) {
  FILEINFO_STRIP_SCR_STRUCT r;
  r.kind = FILEINFO_STRIP_SCR_STRUCT::kImageStrip;
  r.firstLine = firstLine;
  r.lineCount = lineCount;
  r.firstPixel = firstPixel;
  r.hasFileImage = 1;
  std::snprintf(r.stripText, sizeof r.stripText, "strip at %d", firstLine);
  return r;
}

std::vector<uint8_t> Patterned(size_t n, size_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t at = 0; at < n; ++at) bytes[at] = fixtures::PatternByte(seed, at);
  return bytes;
}

int WarningsWith(const std::string& text) {
  int n = 0;
  for (const Error& e : TestEnvironment::ListEntries(2029))
    if (e.GetInfo().find(text) != std::string::npos) ++n;
  return n;
}

class SdfProducerTest : public ::testing::Test {
 protected:
  EXPOSUREJOBSTRUCT Job(const RECT& part) {
    EXPOSUREJOBSTRUCT job;
    job.jobID = 71;
    job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
    job.jobRectPixel = part;
    job.plateTypeBlock[0].lightTime = 2.0f;
    job.plateTypeBlock[0].focusValue = 300;
    job.plateTypeBlock[0].imageWidth = 1024;
    job.plateTypeBlock[0].imageHeight = 768;
    return job;
  }

  // Writes the records (data behind them, in order) and produces them for the first head.
  std::vector<DataStrip> Produce(std::vector<FILEINFO_STRIP_SCR_STRUCT> records,
                                 const std::vector<std::vector<uint8_t>>& data, EXPOSUREJOBSTRUCT job,
                                 int32_t expectCode = 0, int32_t testJob = 0) {
    SdfShape shape;
    shape.header.testJob = testJob;
    uint32_t at = kDataAt;
    for (size_t k = 0; k < records.size(); ++k) {
      if (k < data.size() && !data[k].empty()) {
        records[k].dataOffset = at;
        if (records[k].dataLength == 0) records[k].dataLength = static_cast<uint32_t>(data[k].size());
        shape.data.push_back({at, data[k]});
        at += static_cast<uint32_t>(data[k].size());
      }
      SdfRecordShape r;
      r.fields = records[k];
      shape.records.push_back(r);
    }
    const std::string path = bench_.Path("job.sdf");
    EXPECT_TRUE(WriteSdfFile(path, shape));
    SetText(job.fileName, path);
    producer_.reset();  // before its FIFO goes
    fifo_ = ProducerTestBench::MakeFifo();
    DataStripFifo* fifo = fifo_.get();
    producer_ = std::make_unique<SDFProducerSCR>(0, ProducerSCR::Fifos{fifo, nullptr}, job, bench_.Memory(),
                                                 std::make_unique<FakeTextRasterizer>());
    FifoReader reader(*fifo);
    EXPECT_EQ(RunProduce(*producer_, 0), expectCode);
    EXPECT_TRUE(reader.Join());
    const std::vector<DataStrip> strips = reader.Strips();
    EXPECT_FALSE(strips.empty());
    if (!strips.empty()) {
      EXPECT_TRUE(strips.back().lastStrip);
    }
    return strips;
  }

  ProducerTestBench bench_;
  std::unique_ptr<DataStripFifo> fifo_;  // outlives the producer registered with it
  std::unique_ptr<SDFProducerSCR> producer_;
};

TEST_F(SdfProducerTest, AStripIsClippedToTheHeadsPartAndCopiedFromItsLines) {
  const std::vector<uint8_t> data = Patterned(500 * 128, 3);
  const std::vector<DataStrip> strips = Produce({ImageRecord(100, 500)}, {data}, Job(RECT{0, 500, 4096, 300}));
  ASSERT_EQ(strips.size(), 2u);
  const DataStrip& s = strips[0];
  EXPECT_EQ(s.firstImagePixel.x, 300);
  EXPECT_EQ(s.validLines, 200);
  ASSERT_EQ(s.imageBytes, 200 * 128);
  EXPECT_TRUE(s.imagePrepared);
  EXPECT_EQ(std::vector<uint8_t>(s.image.get(), s.image.get() + s.imageBytes),
            std::vector<uint8_t>(data.begin() + 12800, data.begin() + 12800 + 200 * 128));
}

TEST_F(SdfProducerTest, StripsOutsideThePartAreSkippedWithAWarning) {
  struct Case {
    int32_t firstPixel;
    int32_t firstLine;
    bool produced;
    bool warned;
  } cases[] = {{2000 - 1025, 0, false, true}, {2000 - 1024, 0, true, false}, {3001, 0, false, true},
               {3000, 0, true, false},        {0 + 2000, 600, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.firstPixel << " " << c.firstLine);
    ErrorList::Instance().Clear();
    const std::vector<DataStrip> strips =
        Produce({ImageRecord(c.firstLine, 64, c.firstPixel)}, {Patterned(64 * 128, 1)}, Job(RECT{2000, 500, 3000, 0}));
    EXPECT_EQ(strips.size(), c.produced ? 2u : 1u);
    EXPECT_EQ(WarningsWith("Strip 0 outside of \"jobRectPixel\""), c.warned ? 1 : 0);
  }
}

// The labels of the first strip are placed 10 pixels past its corner; at the limit of
// 32 bits they stay there instead of wrapping (the sanitizer build checks the sums).
TEST_F(SdfProducerTest, LabelledStripAtTheEndOfA32BitImageKeepsItsPlace) {
  const int32_t firstLine = INT32_MAX - 64;
  const int32_t firstPixel = INT32_MAX - 1024;
  EXPOSUREJOBSTRUCT job = Job(RECT{0, INT32_MAX, INT32_MAX, 0});
  job.alternative.stripsPerStep = 1;
  const std::vector<DataStrip> strips =
      Produce({ImageRecord(firstLine, 64, firstPixel)}, {Patterned(64 * 128, 2)}, job);
  ASSERT_EQ(strips.size(), 2u);
  EXPECT_EQ(strips[0].firstImagePixel.x, firstLine);
  EXPECT_EQ(strips[0].firstImagePixel.y, firstPixel);
  EXPECT_EQ(strips[0].validLines, 64);
}

TEST_F(SdfProducerTest, PerStripSettingsComeFromTheRecord) {
  struct Case {
    float lightFactor;
    float percent;
    const char* projector;
    float light;
    float factor;
    double value;
    bool individual;
  } cases[] = {
      {0.0f, 100.0f, "-2", 0.0f, 1.0f, -2.0, false},  {0.5f, 100.0f, "-2", 2.0f, 0.5f, -2.0, true},
      {0.0f, 100.0f, "0", 0.0f, 1.0f, 0.0, true},     {0.0f, 99.99f, "-2", 0.0f, 1.0f, -2.0, true},
      {0.0f, 100.0f, " 12.5", 0.0f, 1.0f, 12.5, true}, {0.0f, 100.0f, "1,5", 0.0f, 1.0f, 1.0, true},
      {0.0f, 100.0f, "x", 0.0f, 1.0f, -2.0, false},   {0.0f, 100.0f, "inf", 0.0f, 1.0f, -2.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.projector);
    FILEINFO_STRIP_SCR_STRUCT r = ImageRecord(0, 16);
    r.lightFactor = c.lightFactor;
    r.projectorPercent = c.percent;
    SetText(r.projectorValue, c.projector);
    r.focusOffset = -7;
    r.shiftX = 0;
    const std::vector<DataStrip> strips = Produce({r}, {Patterned(16 * 128, 2)}, Job(RECT{0, 500, 4096, 0}));
    ASSERT_EQ(strips.size(), 2u);
    const DataStrip& s = strips[0];
    EXPECT_FLOAT_EQ(s.light, c.light);
    EXPECT_FLOAT_EQ(s.lightFactor, c.factor);
    EXPECT_DOUBLE_EQ(s.projectorValue, c.value);
    EXPECT_EQ(s.individualSettings, c.individual);
    EXPECT_EQ(s.focus, 293);
    EXPECT_FALSE(s.hasCorrection);
  }
}

TEST_F(SdfProducerTest, Pattern10OnThirteenLinesKeepsOnlyTheirBits) {
  FILEINFO_STRIP_SCR_STRUCT pattern;
  pattern.kind = 10;
  pattern.firstLine = 3000;  // far from the job texts of the first strip
  pattern.lineCount = 13;
  pattern.projectorPercent = 100.0f;
  const std::vector<DataStrip> strips =
      Produce({ImageRecord(0, 8), pattern}, {Patterned(8 * 128, 4)}, Job(RECT{0, 4096, 4096, 0}));
  ASSERT_EQ(strips.size(), 3u);
  const DataStrip& s = strips[1];
  ASSERT_EQ(s.validLines, 13);
  EXPECT_EQ(s.imageBytes, 1024 * 2);
  EXPECT_EQ(s.exposedPixels, 13 * 512);
  EXPECT_GE(s.projectorCycle, 2);
  EXPECT_TRUE(s.hasCorrection);
  const std::vector<uint8_t> rows = RowsBeforeTurn(s.image.get(), 13);
  for (int r = 0; r < 1024; ++r) {
    ASSERT_EQ(rows[r * 2], r % 2 ? 0x55 : 0xAA) << r;
    ASSERT_EQ(rows[r * 2 + 1], r % 2 ? 0x50 : 0xA8) << r;
  }
}

TEST_F(SdfProducerTest, AnOverlayScaleHasTicksOnItsFields) {
  EXPOSUREJOBSTRUCT job = Job(RECT{0, 4096, 4096, 0});
  job.alternative.overlayAmplitude = 5;
  FILEINFO_STRIP_SCR_STRUCT first;
  first.kind = 40;
  first.firstLine = 2000;
  first.lineCount = 110;
  FILEINFO_STRIP_SCR_STRUCT last = first;
  last.kind = 41;
  last.firstLine = 3000;
  const std::vector<DataStrip> strips = Produce({first, last}, {}, job);
  ASSERT_EQ(strips.size(), 3u);
  const DataStrip& s = strips[0];
  EXPECT_EQ(s.stepCount, 10);
  EXPECT_EQ(s.stepMode, 0);
  const std::vector<uint8_t> rows = RowsBeforeTurn(s.image.get(), 110);
  const auto lineSet = [&](int r, int line) { return (rows[r * 14 + line / 8] & (0x80 >> (line % 8))) != 0; };
  // Upper part: the record's own kind (all on) before the scale took its place.
  EXPECT_TRUE(lineSet(400, 100));
  for (int r = 502; r < 522; ++r) EXPECT_FALSE(lineSet(r, 50)) << r;  // the gap
  std::set<int> lines;
  for (int r = 522; r < 1024; ++r)
    for (int line = 0; line < 110; ++line)
      if (lineSet(r, line)) lines.insert(line);
  std::set<int> expected;
  for (int step = -5; step <= 3; ++step) {
    const int centre = (5 + step) * 10 + 5;
    int half = 2;
    if (step % 5 != 0) half /= 2;
    if (step == 0) half *= 2;
    for (int line = centre - half; line <= centre + half; ++line) expected.insert(line);
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(producer_->PreviousPattern(), 41);
  EXPECT_EQ(strips[1].stepMode, 0);  // the last strip
}

TEST_F(SdfProducerTest, DataStoredByRowsAreCopiedOnlyFromInsideTheRecord) {
  // 32 lines per row (4 bytes), rows r holding bytes r, r+1, r+2, r+3.
  std::vector<uint8_t> rowsData(1024 * 4);
  for (size_t r = 0; r < 1024; ++r)
    for (size_t j = 0; j < 4; ++j) rowsData[r * 4 + j] = static_cast<uint8_t>(r * 4 + j + 1);
  struct Case {
    const char* name;
    int32_t partBottom;   // first line of the head's part
    uint32_t dataLength;  // 0: all
    int32_t rowBytes;
    int coveredRows;      // rows with data, the rest zero
    bool warned;
  } cases[] = {
      {"whole", 0, 0, 4, 1024, false},
      {"short data", 0, 512 * 4, 4, 512, true},
      {"clip by bits", 4, 0, 4, 1024, false},
      {"rows narrower than the skip", 24, 0, 2, 0, true},
      {"negative row bytes", 0, 0, -4, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    FILEINFO_STRIP_SCR_STRUCT r = ImageRecord(0, 32);
    r.hasFileImage = 0;
    r.dataRows = 1024;
    r.dataRowBytes = c.rowBytes;
    r.dataLength = c.dataLength;
    const std::vector<DataStrip> strips = Produce({r}, {rowsData}, Job(RECT{0, 4096, 4096, c.partBottom}));
    ASSERT_EQ(strips.size(), 2u);
    const DataStrip& s = strips[0];
    const int32_t lines = 32 - c.partBottom;
    ASSERT_EQ(s.validLines, lines);
    const std::vector<uint8_t> got = RowsBeforeTurn(s.image.get(), lines);
    const int32_t rowBytes = (lines + 7) / 8;
    for (int row = 0; row < 1024; ++row) {
      for (int line = 0; line < lines; ++line) {
        const int source = line + c.partBottom;
        const bool want = row < c.coveredRows &&
                          (rowsData[static_cast<size_t>(row) * 4 + source / 8] & (0x80 >> (source % 8))) != 0;
        const bool have = (got[static_cast<size_t>(row) * rowBytes + line / 8] & (0x80 >> (line % 8))) != 0;
        ASSERT_EQ(have, want) << "row " << row << " line " << line;
      }
    }
    EXPECT_EQ(WarningsWith("(Failed to read data from SDF-file)"), c.warned ? 1 : 0);
  }
}

TEST_F(SdfProducerTest, DataBeyondTheFileLeaveTheStripEmptyWithAWarning) {
  FILEINFO_STRIP_SCR_STRUCT r = ImageRecord(0, 64);
  r.dataLength = 0xFFFFFF00u;  // far more than the file holds: no buffer of that size
  ErrorList::Instance().Clear();
  const std::vector<DataStrip> strips = Produce({r}, {Patterned(64 * 128, 5)}, Job(RECT{0, 4096, 4096, 0}));
  ASSERT_EQ(strips.size(), 2u);
  const DataStrip& s = strips[0];
  ASSERT_EQ(s.imageBytes, 64 * 128);
  EXPECT_EQ(std::vector<uint8_t>(s.image.get(), s.image.get() + s.imageBytes), std::vector<uint8_t>(64 * 128, 0));
  EXPECT_EQ(WarningsWith("Unable to generate teststrip: strip at 0 (Failed to read data from SDF-file)"), 1);
}

TEST_F(SdfProducerTest, AnImageStripForTheOtherHeadIsSkipped) {
  FILEINFO_STRIP_SCR_STRUCT other = ImageRecord(0, 16);
  other.headId = 1;
  FILEINFO_STRIP_SCR_STRUCT both = ImageRecord(100, 16);
  both.headId = FILEINFO_STRIP_SCR_STRUCT::kBothHeads;
  const std::vector<DataStrip> strips =
      Produce({other, both}, {Patterned(16 * 128, 1), Patterned(16 * 128, 2)}, Job(RECT{0, 4096, 4096, 0}));
  ASSERT_EQ(strips.size(), 2u);
  EXPECT_EQ(strips[0].firstImagePixel.x, 100);
}

TEST_F(SdfProducerTest, AnSdfJobGoesThroughTheFrontEnd) {
  SdfShape shape;
  SdfRecordShape record;
  record.fields = ImageRecord(0, 16);
  record.fields.dataOffset = kDataAt;
  record.fields.dataLength = 16 * 128;
  shape.records.push_back(record);
  shape.data.push_back({kDataAt, Patterned(16 * 128, 9)});
  const std::string path = bench_.Path("front.SDF");
  ASSERT_TRUE(WriteSdfFile(path, shape));
  EXPOSUREJOBSTRUCT job = Job(RECT{0, 4096, 4096, 0});
  SetText(job.fileName, path);
  auto fifo = ProducerTestBench::MakeFifo();
  StripProducer front(bench_.Memory());
  front.RegisterExposureHead(0, job, fifo.get());
  FifoReader reader(*fifo);
  std::array<platform::Waitable*, 2> ends = {nullptr, nullptr};
  ASSERT_EQ(front.StartProducer(ends), 1);
  ASSERT_TRUE(reader.Join());
  ASSERT_EQ(reader.Strips().size(), 2u);
  EXPECT_EQ(reader.Strips()[0].validLines, 16);
  EXPECT_TRUE(reader.Strips()[1].lastStrip);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!front.IsIdle() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  EXPECT_TRUE(front.IsIdle());
}

}  // namespace
