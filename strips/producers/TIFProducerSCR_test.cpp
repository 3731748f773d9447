// The TIFF producer over TIFF files written by libtiff, real DataStripFifos emptied by
// reader threads and a real MemoryManager on the manual clock: the plate rebuilt from
// the DataStrips, the strip positions, splits and the joining of ranges under texts.
#include "strips/producers/TIFProducerSCR.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "app/RegistryAccess.h"
#include "platform/Thread.h"
#include "strips/producers/StripProducer.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/StripPlateOracle.h"
#include "tests/support/TiffTestFiles.h"

namespace {

const std::string kScrolling = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\";

// Three blobs of noise along the lines, 1000 empty lines apart, the last touching the
// image's last column.
TiffImage ThreeBlobs(uint32_t width, uint32_t height, uint32_t seed) {
  TiffImage image{width, height, std::vector<uint8_t>(static_cast<size_t>((width + 7) / 8) * height, 0)};
  std::mt19937 rng(seed);
  const uint32_t from[3] = {100, 1500, 2900};
  for (uint32_t b = 0; b < 3; ++b)
    for (uint32_t y = 40; y + 40 < height; ++y)
      for (uint32_t x = from[b]; x < std::min(width, from[b] + 400 + (b == 2 ? width : 0)); ++x)
        if (rng() % 3 == 0) image.Set(y, x);
  return image;
}

// The stored rows of an image whose set pixels are exposed under photometric 1.
TiffImage Complement(const TiffImage& image) {
  TiffImage out = image;
  for (uint8_t& b : out.rows) b = static_cast<uint8_t>(~b);
  const uint32_t pad = (8 - image.width % 8) % 8;
  for (uint32_t y = 0; y < image.height; ++y) out.Row(y)[image.RowBytes() - 1] &= static_cast<uint8_t>(0xFF << pad);
  return out;
}

EXPOSUREJOBSTRUCT TifJob(const std::string& path, const RECT& part, int32_t id = 51) {
  EXPOSUREJOBSTRUCT job;
  SetText(job.fileName, path);
  job.jobID = id;
  job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
  job.jobRectPixel = part;
  for (PLATETYPEBLOCK& head : job.plateTypeBlock) {
    head.imageWidth = 1024;
    head.imageHeight = 768;
    head.lightTime = 1.0f;
    head.focusRangePixel = RECT{INT32_MIN / 2, 0, INT32_MIN / 2, 0};
  }
  return job;
}

// Every strip before the last has an image; the last is the end-of-job strip.
void ExpectEndStripLast(const std::vector<DataStrip>& strips) {
  ASSERT_FALSE(strips.empty());
  EXPECT_TRUE(strips.back().lastStrip);
  for (size_t k = 0; k + 1 < strips.size(); ++k) {
    EXPECT_FALSE(strips[k].lastStrip) << k;
    EXPECT_NE(strips[k].image, nullptr) << k;
  }
}

class TifProducerTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteTiffReaderSettings(false, false, false, false); }

  std::unique_ptr<TIFProducerSCR> Make(const EXPOSUREJOBSTRUCT& job, int32_t headId = 0,
                                       std::unique_ptr<TextRasterizer> rasterizer = nullptr) {
    // Fresh FIFOs: a FIFO's end of data is declared once. The old ones stay for the
    // producers still registered with them.
    retired_.push_back(std::move(fifo_));
    retired_.push_back(std::move(second_));
    fifo_ = ProducerTestBench::MakeFifo();
    second_ = ProducerTestBench::MakeFifo();
    std::array<EXPOSUREJOBSTRUCT, 2> jobs = {job, job};
    ProducerSCR::Fifos fifos = {headId == 1 ? nullptr : fifo_.get(), headId == 0 ? nullptr : second_.get()};
    return std::make_unique<TIFProducerSCR>(headId, fifos, jobs, bench_.Memory(),
                                            rasterizer ? std::move(rasterizer) : std::make_unique<FakeTextRasterizer>());
  }

  std::vector<DataStrip> Produce(TIFProducerSCR& producer, int32_t head, int32_t expectCode = 0) {
    DataStripFifo& fifo = head == 0 ? *fifo_ : *second_;
    FifoReader reader(fifo);
    EXPECT_EQ(RunProduce(producer, head), expectCode);
    EXPECT_TRUE(reader.Join());
    return reader.Strips();
  }

  std::string Write(const std::string& name, const TiffImage& image, const TiffWriteShape& shape = {}) {
    const std::string path = bench_.Path(name);
    EXPECT_TRUE(WriteTiffImage(path, image, shape));
    return path;
  }

  ProducerTestBench bench_;
  std::vector<std::unique_ptr<DataStripFifo>> retired_;
  std::unique_ptr<DataStripFifo> fifo_ = ProducerTestBench::MakeFifo();
  std::unique_ptr<DataStripFifo> second_ = ProducerTestBench::MakeFifo();
};

TEST_F(TifProducerTest, TheRebuiltPlateIsTheImageBitForBit) {
  const uint32_t width = 3301, height = 2500;
  const TiffImage exposed = ThreeBlobs(width, height, 7);
  struct Case {
    uint16_t compression;
    uint16_t photometric;
    bool rotate;
    RECT part;  // rows left..right, lines bottom..top
  };
  const RECT whole{0, static_cast<int32_t>(width), static_cast<int32_t>(height), 0};
  const RECT onBoundaries{1024, 2800, 2048, 1400};
  std::vector<Case> cases;
  for (uint16_t compression : {uint16_t{COMPRESSION_CCITTFAX4}, uint16_t{COMPRESSION_NONE}})
    for (uint16_t photometric : {uint16_t{PHOTOMETRIC_MINISWHITE}, uint16_t{PHOTOMETRIC_MINISBLACK}})
      for (bool rotate : {false, true})
        for (const RECT& part : {whole, onBoundaries}) cases.push_back({compression, photometric, rotate, part});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "compression " << c.compression << " photometric " << c.photometric
                                      << " rotate " << c.rotate << " part " << c.part.left << ".." << c.part.right);
    WriteTiffReaderSettings(false, false, false, c.rotate);
    const std::string path =
        Write("plate.tif", c.photometric == PHOTOMETRIC_MINISBLACK ? Complement(exposed) : exposed,
              {c.compression, c.photometric, 0, 2540.0f});
    std::unique_ptr<TIFProducerSCR> producer = Make(TifJob(path, c.part));
    const std::vector<DataStrip> strips = Produce(*producer, 0);
    ExpectEndStripLast(strips);
    const TiffImage turned = c.rotate ? Rotated180(exposed) : exposed;
    const TiffImage expected = Clipped(turned, c.part.left, c.part.right, c.part.bottom, c.part.top);
    EXPECT_EQ(FirstDifference(RebuildPlate(strips, width, height), expected), "");
    for (const DataStrip& s : strips) {
      if (s.lastStrip) continue;
      EXPECT_LT(LongestEmptyRun(s), 800) << s.firstImagePixel.x << "," << s.firstImagePixel.y;
      EXPECT_EQ(s.firstImagePixel.y % 1024, 0);
      EXPECT_TRUE(s.imagePrepared);
      EXPECT_EQ(s.imageBytes, s.validLines * 128);
    }
    EXPECT_EQ(producer->ProducedStrips(0), static_cast<int32_t>(strips.size()) - 1);
  }
}

// Lines 8 to 15 set on every row: one DataStrip per band.
TiffImage Column(uint32_t width, uint32_t height) {
  TiffImage image{width, height, std::vector<uint8_t>(static_cast<size_t>((width + 7) / 8) * height, 0)};
  for (uint32_t y = 0; y < height; ++y) image.Row(y)[1] = 0xFF;
  return image;
}

std::vector<int32_t> Tops(const std::vector<DataStrip>& strips) {
  std::vector<int32_t> tops;
  for (const DataStrip& s : strips)
    if (!s.lastStrip) tops.push_back(s.firstImagePixel.y);
  return tops;
}

TEST_F(TifProducerTest, StripPositionsFollowDisplacementAndOverlap) {
  const std::string path = Write("rows.tif", Column(64, 4000));
  struct Case {
    int32_t displacementY;
    int32_t overlap;
    int32_t left;
    std::vector<int32_t> tops;
  } cases[] = {
      {-100, 0, 2000, {1948, 2972, 3996}},
      {0, 24, 0, {0, 1000, 2000, 3000}},
      {0, 0, 0, {0, 1024, 2048, 3072}},
      {0, 0, 1500, {1024, 2048, 3072}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.displacementY << " " << c.overlap << " " << c.left);
    EXPOSUREJOBSTRUCT job = TifJob(path, RECT{c.left, 64, 4000, 0});
    job.displacement.y = c.displacementY;
    job.plateTypeBlock[0].stripOverlap = c.overlap;
    std::unique_ptr<TIFProducerSCR> producer = Make(job);
    RECT first;
    ASSERT_TRUE(producer->GetNextStripPosition(0, first));
    EXPECT_EQ(first.top, c.tops.front());
    EXPECT_EQ(first.bottom, first.top + 1024);
    EXPECT_EQ(first.left, 0);
    EXPECT_EQ(first.right, 64);
    const std::vector<DataStrip> strips = Produce(*producer, 0);
    ExpectEndStripLast(strips);
    EXPECT_EQ(Tops(strips), c.tops);
  }
}

TEST_F(TifProducerTest, AnOverlapOfAWholeStripIsRefusedWithBothValues) {
  const std::string path = Write("rows.tif", Column(64, 4000));
  for (int32_t overlap : {1024, 2000}) {
    EXPOSUREJOBSTRUCT job = TifJob(path, RECT{0, 64, 4000, 0});
    job.plateTypeBlock[0].stripOverlap = overlap;
    std::unique_ptr<TIFProducerSCR> producer = Make(job);
    ErrorList::Instance().Clear();
    const std::vector<DataStrip> strips = Produce(*producer, 0, 903);
    ASSERT_EQ(strips.size(), 1u);
    EXPECT_TRUE(strips[0].lastStrip);
    const std::vector<Error> refusals = TestEnvironment::ListEntries(903);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].GetInfo().find("strip width 1024 less strip overlap " + std::to_string(overlap)),
              std::string::npos)
        << refusals[0].GetInfo();
  }
}

TEST_F(TifProducerTest, ABandAtAFocusRangeIsSplitWithBlankRows) {
  RegistryAccess registry;
  ASSERT_TRUE(registry.WriteDword(kScrolling, "SplitStripAllowed[bool]", 1));
  const std::string path = Write("split.tif", Column(64, 5000));
  EXPOSUREJOBSTRUCT job = TifJob(path, RECT{3000, 64, 4024, 0});
  job.displacement.y = 3000;
  job.plateTypeBlock[0].focusRangePixel = RECT{3500, 0, 100000, 0};
  std::unique_ptr<TIFProducerSCR> producer = Make(job);
  EXPECT_TRUE(producer->SplitStripAllowed());
  const std::vector<DataStrip> strips = Produce(*producer, 0);
  ExpectEndStripLast(strips);
  ASSERT_EQ(strips.size(), 3u);
  struct Expect {
    int32_t top, blankFrom, blankTo;
    int firstSetPixel, endSetPixel;  // pixels of a line that hold the band's own rows
  } expect[] = {{2476, 2476, 2999, 524, 1024}, {3500, 4024, 4524, 0, 524}};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const DataStrip& s = strips[k];
    EXPECT_EQ(s.firstImagePixel.y, expect[k].top);
    EXPECT_EQ(s.blankRowsFrom, expect[k].blankFrom);
    EXPECT_EQ(s.blankRowsTo, expect[k].blankTo);
    EXPECT_EQ(s.firstImagePixel.x, 8);
    ASSERT_EQ(s.validLines, 8);
    for (int p = 0; p < 1024; ++p) {
      const bool set = (s.image[p / 8] & (0x80 >> (p % 8))) != 0;
      EXPECT_EQ(set, p >= expect[k].firstSetPixel && p < expect[k].endSetPixel) << "pixel " << p;
    }
  }
  ASSERT_FALSE(TestEnvironment::ListEntries(2029).empty());
}

TEST_F(TifProducerTest, ARangeUnderATextJoinsTheNextWithinAFrame) {
  // Lines 0..99 and 1064..1163 filled; a text from line x, 200 lines wide, overlaps the
  // first range's end (104) and ends at x + 200.
  TiffImage image{2048, 1024, std::vector<uint8_t>(256 * 1024, 0)};
  for (uint32_t y = 0; y < 1024; ++y) {
    for (uint32_t x = 0; x < 100; ++x) image.Set(y, x);
    for (uint32_t x = 1064; x < 1164; ++x) image.Set(y, x);
  }
  const std::string path = Write("text.tif", image);
  struct Case {
    int32_t textX;
    int joined;  // lines of the first DataStrip
  } cases[] = {{96, 1168}, {95, 295}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.textX);
    std::unique_ptr<TIFProducerSCR> producer = Make(TifJob(path, RECT{0, 2048, 1024, 0}));
    JobInfoText text;
    text.x = c.textX;
    text.y = 0;
    text.text = "AB";
    text.boxWidth = 1000;
    text.boxHeight = 1000;
    producer->InfoGenerator().AddText(text);
    DataStrip strip;
    ASSERT_TRUE(producer->GetDataStripBorders(0, RECT{0, 0, 2048, 1024}, strip));
    EXPECT_EQ(strip.firstImagePixel.x, 0);
    EXPECT_EQ(strip.validLines, c.joined);
  }
}

TEST_F(TifProducerTest, SkippingTheSecondHeadStillEndsItsJob) {
  RegistryAccess registry;
  ASSERT_TRUE(registry.WriteDword(kScrolling, "ProducerSkipHead2[bool]", 1));
  const std::string path = Write("skip.tif", Column(64, 3000));
  EXPOSUREJOBSTRUCT job = TifJob(path, RECT{0, 64, 3000, 0});
  job.headSelection = EXPOSUREJOBSTRUCT::kSecondHead;
  std::unique_ptr<TIFProducerSCR> second = Make(job, 1);
  const std::vector<DataStrip> skipped = Produce(*second, 1);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].lastStrip);
  EXPECT_EQ(second->StripIndex(1), 3);  // every position was walked
  std::unique_ptr<TIFProducerSCR> first = Make(TifJob(path, RECT{0, 64, 3000, 0}), 0);
  EXPECT_EQ(Tops(Produce(*first, 0)), (std::vector<int32_t>{0, 1024, 2048}));
}

TEST_F(TifProducerTest, AFileThatCannotBeReadIsRefusedAtConstruction) {
  const std::string path = bench_.Path("cut.tif");
  ASSERT_TRUE(RawTiffWriter().Bilevel(64, 64, COMPRESSION_NONE).Data(std::vector<uint8_t>(512, 0xFF)).Write(path, 40));
  EXPECT_THROW(Make(TifJob(path, RECT{0, 64, 64, 0})), Error);
  EXPECT_THROW(Make(TifJob(bench_.Path("none.tif"), RECT{0, 64, 64, 0})), Error);
}

TEST_F(TifProducerTest, AFileCutBehindItsHeaderEndsTheJobWithTheReadersCode) {
  const std::string path = bench_.Path("cut.tif");
  RawTiffWriter writer;
  writer.Bilevel(64, 3000, COMPRESSION_NONE).Data(std::vector<uint8_t>(8 * 3000, 0xFF));
  const size_t whole = writer.Bytes().size();
  ASSERT_TRUE(writer.Write(path, whole - 8 * 1500));
  std::unique_ptr<TIFProducerSCR> producer = Make(TifJob(path, RECT{0, 64, 3000, 0}));
  DataStripFifo& fifo = *fifo_;
  FifoReader reader(fifo);
  const int32_t code = RunProduce(*producer, 0);
  ASSERT_TRUE(reader.Join());
  EXPECT_EQ(code, 900);  // a job cut short is no success
  ExpectEndStripLast(reader.Strips());
  EXPECT_EQ(reader.Strips().size(), 2u);  // the first band was read whole
}

TEST_F(TifProducerTest, AStoppedProducerEnds2033) {
  const std::string path = Write("stop.tif", Column(64, 3000));
  std::unique_ptr<TIFProducerSCR> producer = Make(TifJob(path, RECT{0, 64, 3000, 0}));
  producer->Stop();
  FifoReader reader(*fifo_);
  EXPECT_EQ(RunProduce(*producer, 0), 2033);
  ASSERT_TRUE(reader.Join());
  EXPECT_TRUE(reader.Strips().empty());
  EXPECT_EQ(reader.LastResult(), fifo::kCancelled);
}

TEST_F(TifProducerTest, ATiffJobGoesThroughTheFrontEndsDefault) {
  const std::string path = Write("front.tif", Column(64, 2000));
  StripProducer front(bench_.Memory());
  front.RegisterExposureHead(0, TifJob(path, RECT{0, 64, 2000, 0}), fifo_.get());
  FifoReader reader(*fifo_);
  std::array<platform::Waitable*, 2> ends = {nullptr, nullptr};
  ASSERT_EQ(front.StartProducer(ends), 1);
  ASSERT_TRUE(reader.Join());
  EXPECT_EQ(Tops(reader.Strips()), (std::vector<int32_t>{0, 1024}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!front.IsIdle() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  EXPECT_TRUE(front.IsIdle());
}

}  // namespace
