// A TIFF job exposed on one scrolling head end to end as far as the head's side goes:
// a libtiff-written G4 file, the real TIFF producer and strip memory, the "Imagebuffer
// FIFO", the head's deployer, image judge and hardware manager (its APIs idle), driven in
// the machine's order. The producer's DataStrips, rebuilt, are the file bit for bit; the
// strip viewer's records show every image DataStrip deployed once, at the plate position
// its pixels give, in scroll order.
// ORVIX_CONCURRENCY_TEST: producer, deployer and hardware threads run together.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "strips/MemoryManager.h"
#include "strips/producers/TIFProducerSCR.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/HeadJobBench.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/StripPlateOracle.h"
#include "tests/support/TiffTestFiles.h"

namespace {

using namespace headjob;

// Blobs, lines, the four corner pixels and an empty stretch of 768 columns.
TiffImage GoldenImage(uint32_t width, uint32_t height) {
  TiffImage image{width, height, std::vector<uint8_t>(static_cast<size_t>((width + 7) / 8) * height, 0)};
  std::mt19937 rng(11);
  for (uint32_t y = 100; y < 700; ++y)
    for (uint32_t x = 50; x < 900; ++x)
      if (rng() % 3 == 0) image.Set(y, x);
  for (uint32_t y = 1200; y + 100 < height; ++y)
    for (uint32_t x = 1700; x < width - 10; ++x)
      if ((x + y) % 97 < 3) image.Set(y, x);
  for (uint32_t x = 0; x < width; ++x)
    if (x < 900 || x >= 1668) image.Set(height / 2, x);  // a line across, broken by the empty stretch
  image.Set(0, 0);
  image.Set(0, width - 1);
  image.Set(height - 1, 0);
  image.Set(height - 1, width - 1);
  return image;
}

class OneTiffJobTest : public HeadJobTest {
 protected:
  OneTiffJobTest() { WriteTiffReaderSettings(false, false, false, false); }

  EXPOSUREJOBSTRUCT TiffJob(const std::string& path, uint32_t width, uint32_t height) {
    EXPOSUREJOBSTRUCT job = Job();
    SetText(job.fileName, path);
    job.fileResolutionX = job.fileResolutionY = 2540;
    // The file's rows run along X (left..right), its columns along Y (bottom..top).
    job.jobRectPixel = RECT{0, static_cast<int32_t>(width), static_cast<int32_t>(height), 0};
    job.jobRect = RECT{10000, 10000 + static_cast<int32_t>(width) * 10, 10000 + static_cast<int32_t>(height) * 10,
                       10000};
    for (PLATETYPEBLOCK& head : job.plateTypeBlock) head.focusRangePixel = RECT{INT32_MIN / 2, 0, INT32_MIN / 2, 0};
    return job;
  }

  std::unique_ptr<TIFProducerSCR> Producer(const EXPOSUREJOBSTRUCT& job, DataStripFifo& into) {
    std::array<EXPOSUREJOBSTRUCT, 2> jobs = {job, job};
    ProducerSCR::Fifos fifos = {&into, nullptr};
    return std::make_unique<TIFProducerSCR>(0, fifos, jobs, memory, std::make_unique<FakeTextRasterizer>());
  }

  ManualPacer stepping{env.Clock(), ManualPacer::Mode::Follow};
  ManualPacer following{env.Clock(), ManualPacer::Mode::Follow};
  MemoryManager memory{MemoryManager::Options{&stepping, &following}};
};

TEST_F(OneTiffJobTest, EveryImageDataStripOfTheFileIsDeployedOnceAtItsPlatePosition) {
  const uint32_t width = 2600, height = 3000;
  const TiffImage image = GoldenImage(width, height);
  const std::string path = env.Dir() + "/golden.tif";
  ASSERT_TRUE(WriteTiffImage(path, image, {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}));
  ScrollingExposureHead& h = Make();
  RunClock();
  const EXPOSUREJOBSTRUCT job = TiffJob(path, width, height);

  // What the producer makes of the file: the file itself, bit for bit.
  std::vector<DataStrip> produced;
  {
    std::unique_ptr<DataStripFifo> f = ProducerTestBench::MakeFifo();
    std::unique_ptr<TIFProducerSCR> p = Producer(job, *f);
    FifoReader reader(*f);
    ASSERT_EQ(RunProduce(*p, 0), 0);
    ASSERT_TRUE(reader.Join());
    produced = reader.Strips();
  }
  ASSERT_FALSE(produced.empty());
  EXPECT_EQ(FirstDifference(RebuildPlate(produced, width, height), image), "");

  // The same job through the head.
  int32_t code = -1;
  ASSERT_TRUE(Expose(job, [&](DataStripFifo& f) {
    std::unique_ptr<TIFProducerSCR> p = Producer(job, f);
    code = p->produce(0);
  }, 60000));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(h.GetErrorCode(), 0);
  EXPECT_FALSE(h.IsExposing());
  EXPECT_FALSE(h.IsDeployerRunning());

  // Each image DataStrip once, where its pixels lie on the plate.
  std::multiset<std::tuple<int32_t, int32_t, int32_t>> expected;  // x, image start, image end
  const PLATETYPEBLOCK& p = job.plateTypeBlock[0];
  for (const DataStrip& d : produced) {
    if (d.lastStrip || !d.image) continue;
    const double pitch = double(p.imageWidth) / job.framePixels;
    const int32_t x = static_cast<int32_t>(d.firstImagePixel.y * pitch + job.jobRect.left + (p.imageWidth + 1) * 0.5);
    const int32_t y0 = static_cast<int32_t>(d.firstImagePixel.x * 10.0 + job.jobRect.bottom);
    expected.emplace(x, y0, static_cast<int32_t>(y0 + d.validLines * 10.0));
  }
  std::multiset<std::tuple<int32_t, int32_t, int32_t>> deployed;
  bool jobRecordFirst = false;
  const std::vector<ViewerRecord> records = ViewerRecords();
  for (size_t i = 0; i < records.size(); ++i) {
    const ViewerRecord& r = records[i];
    if (r.type == pellucid::kTypeJob) jobRecordFirst = i == 0;
    if (r.type != pellucid::kTypeDatastrip) continue;
    deployed.emplace(r.x, r.y3, r.y4);
  }
  EXPECT_GT(expected.size(), 3u);
  EXPECT_TRUE(jobRecordFirst);
  EXPECT_EQ(deployed, expected);
}

}  // namespace
