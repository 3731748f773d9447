// The TIFF producer with its reader's decode workers, over files written by libtiff:
// the same DataStrips as the bands read on the producer's own thread, every row decoded
// once, a damaged strip in the middle ending the job with 900, a cancel ending it at
// once, and the "DecodeThreads" setting.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/Processors.h"
#include "strips/producers/TIFProducerSCR.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/TiffTestFiles.h"

namespace {

const std::string kScreening = std::string(kRegistryRootKey) + "Heads\\Screening\\";

EXPOSUREJOBSTRUCT Job(const std::string& path, uint32_t width, uint32_t height, int32_t overlap) {
  EXPOSUREJOBSTRUCT job;
  SetText(job.fileName, path);
  job.jobID = 61;
  job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
  job.jobRectPixel = RECT{0, static_cast<int32_t>(width), static_cast<int32_t>(height), 0};
  for (PLATETYPEBLOCK& head : job.plateTypeBlock) {
    head.imageWidth = 1024;
    head.imageHeight = 768;
    head.lightTime = 1.0f;
    head.stripOverlap = overlap;
    head.focusRangePixel = RECT{INT32_MIN / 2, 0, INT32_MIN / 2, 0};
  }
  return job;
}

// What a strip shows: its place, its lines and its image bytes.
struct Shown {
  int32_t x, y, lines;
  bool last;
  std::vector<uint8_t> image;
  bool operator==(const Shown&) const = default;
};

std::vector<Shown> Shows(const std::vector<DataStrip>& strips) {
  std::vector<Shown> out;
  for (const DataStrip& s : strips) {
    Shown shown{s.firstImagePixel.x, s.firstImagePixel.y, s.validLines, s.lastStrip, {}};
    if (s.image) shown.image.assign(s.image.get(), s.image.get() + s.imageBytes);
    out.push_back(std::move(shown));
  }
  return out;
}

struct JobRun {
  int32_t code = -1;
  std::vector<Shown> strips;
  uint64_t decodedRows = 0;
  int workers = 0;
};

class TifProducerDecodeThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteTiffReaderSettings(false, false, false, false); }

  static void SetDecodeThreads(int workers) {
    RegistryAccess registry;
    ASSERT_TRUE(registry.WriteDword(kScreening, "DecodeThreads", static_cast<uint32_t>(workers)));
  }

  // The producer's run with workers (0: every band read on the producer's thread).
  JobRun Produce(const EXPOSUREJOBSTRUCT& job, int workers) {
    SetDecodeThreads(std::max(workers, 1));
    auto fifo = ProducerTestBench::MakeFifo();
    std::array<EXPOSUREJOBSTRUCT, 2> jobs = {job, job};
    TIFProducerSCR producer(0, {fifo.get(), nullptr}, jobs, bench_.Memory(), std::make_unique<FakeTextRasterizer>());
    if (workers == 0) producer.Reader().StartDecoders(0, nullptr);
    JobRun run;
    run.workers = producer.Reader().DecodeWorkers();
    FifoReader reader(*fifo);
    run.code = RunProduce(producer, 0);
    EXPECT_TRUE(reader.Join());
    run.strips = Shows(reader.Strips());
    run.decodedRows = producer.Reader().DecodedRows();
    return run;
  }

  std::string Write(const std::string& name, const TiffImage& image, const TiffWriteShape& shape) {
    const std::string path = bench_.Path(name);
    EXPECT_TRUE(WriteTiffImage(path, image, shape));
    return path;
  }

  ProducerTestBench bench_;
};

TEST_F(TifProducerDecodeThreadsTest, WorkersGiveTheSameStripsAndDecodeEveryRowOnce) {
  const uint32_t width = 1500, height = 3300;
  const TiffImage image = MakeScreenedImage(width, height, 3);
  struct Case {
    uint16_t codec;
    uint32_t rowsPerStrip;  // 0: one strip
  } files[] = {{COMPRESSION_CCITTFAX4, 0}, {COMPRESSION_CCITTFAX4, 64}, {COMPRESSION_CCITTFAX4, 1000},
               {COMPRESSION_NONE, 0}, {COMPRESSION_NONE, 64}};
  int n = 0;
  for (const Case& f : files) {
    const std::string path = Write("job" + std::to_string(n++) + ".tif", image,
                                   {f.codec, PHOTOMETRIC_MINISWHITE, f.rowsPerStrip, 2540.0f});
    for (bool rotate : {false, true}) {
      for (int32_t overlap : {0, 100}) {
        WriteTiffReaderSettings(false, false, false, rotate);
        const EXPOSUREJOBSTRUCT job = Job(path, width, height, overlap);
        const JobRun alone = Produce(job, 0);
        ASSERT_EQ(alone.code, 0);
        ASSERT_GT(alone.strips.size(), 3u);
        for (int workers : {1, 2, 4}) {
          SCOPED_TRACE(::testing::Message() << "codec " << f.codec << " rows/strip " << f.rowsPerStrip << " rotate "
                                            << rotate << " overlap " << overlap << " workers " << workers);
          const JobRun run = Produce(job, workers);
          EXPECT_EQ(run.workers, workers);
          EXPECT_EQ(run.code, 0);
          EXPECT_TRUE(run.strips == alone.strips);
          // Each row once, also where bands overlap and turned (the file's own strips
          // and the band ends never line up here).
          EXPECT_EQ(run.decodedRows, height);
        }
      }
    }
  }
}

// The byte range of libtiff strip s of the file.
std::pair<uint64_t, uint64_t> StripBytes(const std::string& path, uint32_t s) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts);
  const std::pair<uint64_t, uint64_t> range{offsets[s], counts[s]};
  TIFFClose(tiff);
  return range;
}

void Damage(const std::string& path, uint64_t at, uint64_t count) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  ASSERT_LE(at + count, bytes.size());
  std::memset(bytes.data() + at, 0x80, count);  // bad code words
  ASSERT_TRUE(RawTiffWriter::WriteBytes(path, bytes));
}

TEST_F(TifProducerDecodeThreadsTest, ADamagedStripInTheMiddleEndsTheJobAsOnTheProducersThread) {
  const uint32_t width = 1200, height = 5200;
  const TiffImage image = MakeScreenedImage(width, height, 5);
  for (uint32_t rowsPerStrip : {0u, 64u}) {
    const std::string path = Write("damaged" + std::to_string(rowsPerStrip) + ".tif", image,
                                   {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, rowsPerStrip, 2540.0f});
    // Row 2600 lies in the third band either way.
    if (rowsPerStrip == 0) {
      const auto [at, count] = StripBytes(path, 0);
      Damage(path, at + count / 2, 64);
    } else {
      const auto [at, count] = StripBytes(path, 2600 / rowsPerStrip);
      Damage(path, at, count);
    }
    for (bool rotate : {false, true}) {
      WriteTiffReaderSettings(false, false, false, rotate);
      const EXPOSUREJOBSTRUCT job = Job(path, width, height, 0);
      const JobRun alone = Produce(job, 0);
      ASSERT_EQ(alone.code, 900);
      for (int workers : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << "rows/strip " << rowsPerStrip << " rotate " << rotate << " workers "
                                          << workers);
        ErrorList::Instance().Clear();
        const JobRun run = Produce(job, workers);
        EXPECT_EQ(run.code, 900);
        // The bands before the damage came, then the end-of-job strip.
        EXPECT_TRUE(run.strips == alone.strips);
        ASSERT_FALSE(run.strips.empty());
        EXPECT_TRUE(run.strips.back().last);
        if (!rotate && rowsPerStrip != 0) {
          EXPECT_GT(run.strips.size(), 1u);
        }
        bool reported = false;
        for (const Error& e : TestEnvironment::ListEntries(900))
          reported = reported || (e.GetInfo() == "libtiff reported an error (File: " + path + ")" &&
                                  (e.GetLevel() & Error::FATAL) != 0);
        EXPECT_TRUE(reported);
      }
    }
  }
}

TEST_F(TifProducerDecodeThreadsTest, ACancelInTheMiddleEndsTheJobAtOnce) {
  const uint32_t width = 2000, height = 40 * 1024;
  const TiffImage image = MakeScreenedImage(width, height, 9);
  const platform::SystemClock clock;  // the test's clock is the manual one
  for (uint32_t rowsPerStrip : {0u, 64u}) {
    const std::string path = Write("long" + std::to_string(rowsPerStrip) + ".tif", image,
                                   {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, rowsPerStrip, 2540.0f});
    for (bool rotate : {false, true}) {
      if (rotate && rowsPerStrip == 0) continue;  // one strip turned is decoded whole before its first band
      WriteTiffReaderSettings(false, false, false, rotate);
      const EXPOSUREJOBSTRUCT job = Job(path, width, height, 0);
      for (int workers : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << "rows/strip " << rowsPerStrip << " rotate " << rotate << " workers "
                                          << workers);
        const int64_t t0 = clock.NowUs();
        const JobRun whole = Produce(job, workers);
        const int64_t wholeUs = clock.NowUs() - t0;
        ASSERT_EQ(whole.code, 0);

        SetDecodeThreads(workers);
        auto fifo = ProducerTestBench::MakeFifo();
        std::array<EXPOSUREJOBSTRUCT, 2> jobs = {job, job};
        auto producer = std::make_unique<TIFProducerSCR>(0, ProducerSCR::Fifos{fifo.get(), nullptr}, jobs,
                                                         bench_.Memory(), std::make_unique<FakeTextRasterizer>());
        ASSERT_EQ(producer->Reader().DecodeWorkers(), workers);
        int64_t stoppedUs = 0;
        platform::Thread drain("drain", [&] {
          DataStrip* item = nullptr;
          if (fifo->Get(false, &item) == fifo::kOk) fifo->Release();
          stoppedUs = clock.NowUs();
          producer->Stop();
          fifo->Drain();
          return 0;
        });
        EXPECT_EQ(RunProduce(*producer, 0), 2033);
        ASSERT_TRUE(drain.Join(20000));
        const uint64_t decoded = producer->Reader().DecodedRows();
        producer.reset();  // the workers end with it
        const int64_t endedUs = clock.NowUs() - stoppedUs;
        EXPECT_LT(decoded, height / 4);
        EXPECT_LT(endedUs, wholeUs / 4) << "whole job " << wholeUs << " us";
      }
    }
  }
}

TEST_F(TifProducerDecodeThreadsTest, DecodeThreadsIsWrittenWhenMissingAndClamped) {
  const TiffImage image = MakeScreenedImage(300, 300, 1);
  const std::string path = Write("small.tif", image, {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 64, 2540.0f});
  const EXPOSUREJOBSTRUCT job = Job(path, 300, 300, 0);
  const int byDefault = std::clamp(platform::ProcessorCount() / 2, 1, 4);
  struct Case {
    bool present;
    uint32_t stored;
    int used;
    uint32_t reportLevel;  // of the 702 about the value, 0: none
  } cases[] = {{false, 0, byDefault, Error::INFO},
               {true, 3, 3, 0},
               {true, 0, 1, Error::WARNING},
               {true, 1000000, 16, Error::WARNING}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.present << " " << c.stored);
    RegistryAccess registry;
    registry.DeleteValue(kScreening, "DecodeThreads");
    if (c.present) {
      ASSERT_TRUE(registry.WriteDword(kScreening, "DecodeThreads", c.stored));
    }
    ErrorList::Instance().Clear();
    auto fifo = ProducerTestBench::MakeFifo();
    TIFProducerSCR producer(0, {fifo.get(), nullptr}, {job, job}, bench_.Memory(),
                            std::make_unique<FakeTextRasterizer>());
    EXPECT_EQ(producer.Reader().DecodeWorkers(), c.used);
    uint32_t value = 0;
    ASSERT_TRUE(registry.ReadDword(kScreening, "DecodeThreads", value, false));
    EXPECT_EQ(value, c.present ? c.stored : static_cast<uint32_t>(byDefault));
    uint32_t level = 0;
    for (const Error& e : TestEnvironment::ListEntries(702))
      if (e.GetInfo().find("DecodeThreads") != std::string::npos) level = e.GetLevel();
    EXPECT_EQ(level & (Error::INFO | Error::WARNING), c.reportLevel);
  }
  // Both heads from one producer: no workers.
  auto first = ProducerTestBench::MakeFifo(), second = ProducerTestBench::MakeFifo();
  TIFProducerSCR both(ProducerSCR::kBothHeads, {first.get(), second.get()}, {job, job}, bench_.Memory(),
                      std::make_unique<FakeTextRasterizer>());
  EXPECT_EQ(both.Reader().DecodeWorkers(), 0);
}

}  // namespace
