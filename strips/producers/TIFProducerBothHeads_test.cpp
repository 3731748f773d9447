// One TIFF producer serving both heads of one job (head id 9999) on two producer threads
// at once, each head's FIFO emptied by its own reader thread. ORVIX_CONCURRENCY_TEST
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "strips/producers/TIFProducerSCR.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/StripPlateOracle.h"
#include "tests/support/TiffTestFiles.h"

namespace {

TEST(TifProducerBothHeadsTest, EachHeadGetsItsSideOfTheMiddleLine) {
  ProducerTestBench bench;
  WriteTiffReaderSettings(false, false, false, false);
  const uint32_t width = 3301, height = 2500;
  TiffImage image = MakeTestImage(width, height, 11);
  for (uint32_t y = 0; y < height; y += 7) image.Set(y, 1599), image.Set(y, 1600);  // both sides of the line
  const std::string path = bench.Path("both.tif");
  ASSERT_TRUE(WriteTiffImage(path, image, {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}));

  const int32_t middle = 1600;
  std::array<EXPOSUREJOBSTRUCT, 2> jobs;
  for (int i = 0; i < 2; ++i) {
    EXPOSUREJOBSTRUCT& job = jobs[i];
    SetText(job.fileName, path);
    job.jobID = 77;
    job.headSelection = EXPOSUREJOBSTRUCT::kAnyHead;
    job.allocation.middleLine = middle;
    job.jobRectPixel = RECT{0, static_cast<int32_t>(width), static_cast<int32_t>(height), 0};
    job.plateTypeBlock[i].imageWidth = 1024;
    job.plateTypeBlock[i].imageHeight = 768;
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto first = ProducerTestBench::MakeFifo(3);
    auto second = ProducerTestBench::MakeFifo(3);
    TIFProducerSCR producer(ProducerSCR::kBothHeads, {first.get(), second.get()}, jobs, bench.Memory(),
                            std::make_unique<FakeTextRasterizer>());
    EXPECT_EQ(producer.JobRectPixel(0).top, middle);
    EXPECT_EQ(producer.JobRectPixel(1).bottom, middle);
    FifoReader readFirst(*first);
    FifoReader readSecond(*second);
    int32_t codes[2] = {-1, -1};
    {
      platform::Thread one("produce0", [&] {
        codes[0] = producer.produce(0);
        return 0;
      });
      platform::Thread two("produce1", [&] {
        codes[1] = producer.produce(1);
        return 0;
      });
      ASSERT_TRUE(one.Join(60000));
      ASSERT_TRUE(two.Join(60000));
    }
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
    ASSERT_TRUE(readFirst.Join());
    ASSERT_TRUE(readSecond.Join());
    const std::vector<DataStrip>* strips[2] = {&readFirst.Strips(), &readSecond.Strips()};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(strips[i]->empty());
      EXPECT_TRUE(strips[i]->back().lastStrip);
      for (const DataStrip& s : *strips[i]) {
        if (s.lastStrip) continue;
        if (i == 0) {
          EXPECT_LE(s.firstImagePixel.x + s.validLines, middle);
        } else {
          EXPECT_GE(s.firstImagePixel.x, middle);
        }
      }
      const TiffImage expected = Clipped(image, 0, height, i == 0 ? 0 : middle, i == 0 ? middle : width);
      EXPECT_EQ(FirstDifference(RebuildPlate(*strips[i], width, height), expected), "");
    }
  }
}

}  // namespace
