// The TIFF reader on a job of 20,000 x 4,096 pixels per codec: (a) libtiff's scan-line
// reads over all rows, (b) the reader's bands of 1024 rows, (c) the bands with the
// filled-column search and the turn of the filled columns into micromirror lines. The
// job is stochastically screened; files are opened once, each pass reads all rows.
// Bytes processed are decoded image bytes.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "strips/jobfiles/DataPreProcessor.h"
#include "strips/jobfiles/TiffReader.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

constexpr uint32_t kWidth = 20000;
constexpr uint32_t kLength = 4096;
constexpr int kBand = 1024;

struct BenchJobs {
  TestEnvironment env;
  std::map<uint16_t, std::string> files;
  BenchJobs() {
    Error::SetLogMask(0);
    Error::SetGuiMask(0);
    WriteTiffReaderSettings(false, false, false, false);
    const TiffImage image = MakeScreenedImage(kWidth, kLength);
    for (uint16_t codec : {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                           COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4}) {
      const std::string path = env.Dir() + "/bench" + std::to_string(codec) + ".tif";
      WriteTiffImage(path, image, {codec, PHOTOMETRIC_MINISWHITE, 0, 2540.0f});
      files[codec] = path;
    }
  }
};

BenchJobs& Jobs() {
  static BenchJobs* jobs = new BenchJobs();  // kept to the end of the program
  return *jobs;
}

EXPOSUREJOBSTRUCT JobFor(uint16_t codec) {
  EXPOSUREJOBSTRUCT job;
  job.jobID = 1;
  SetText(job.fileName, Jobs().files[codec]);
  job.jobRectPixel = RECT{0, 0, static_cast<int32_t>(kLength), 0};
  return job;
}

constexpr int64_t kImageBytes = static_cast<int64_t>(kLength) * ((kWidth + 7) / 8);

void BM_LibtiffScanlines(benchmark::State& state) {
  const std::string path = Jobs().files[static_cast<uint16_t>(state.range(0))];
  std::vector<uint8_t> row((kWidth + 7) / 8);
  TIFF* tiff = TIFFOpen(path.c_str(), "rm");
  for (auto _ : state) {
    for (uint32_t y = 0; y < kLength; ++y) TIFFReadScanline(tiff, row.data(), y, 0);
    benchmark::DoNotOptimize(row.data());
  }
  TIFFClose(tiff);
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void BM_ReaderBands(benchmark::State& state) {
  const EXPOSUREJOBSTRUCT jobs[2] = {JobFor(static_cast<uint16_t>(state.range(0))), EXPOSUREJOBSTRUCT()};
  TiffReader reader(0, jobs, false);
  for (auto _ : state) {
    // Each pass reads the whole job again: the first band is never the one held.
    for (int y = 0; y < static_cast<int>(kLength); y += kBand) reader.LoadStripToBuffer(0, y, y + kBand);
    benchmark::DoNotOptimize(reader.Buffer());
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void BM_ReaderBandsFilledAndTurned(benchmark::State& state) {
  const EXPOSUREJOBSTRUCT jobs[2] = {JobFor(static_cast<uint16_t>(state.range(0))), EXPOSUREJOBSTRUCT()};
  DataPreProcessor turner(false);
  std::vector<uint8_t> lines(static_cast<size_t>(kWidth) * 128);
  TiffReader reader(0, jobs, false);
  for (auto _ : state) {
    for (int y = 0; y < static_cast<int>(kLength); y += kBand) {
      DataStrip strip;
      if (!reader.GetFilledLines(0, 0, y, static_cast<int>(kWidth), y + kBand, &strip)) continue;
      int64_t set = 0;
      turner.turn90_clockwise_and_flip_vertical_768x1024(lines.data(), reader.Buffer(), reader.BytesPerRow(),
                                                         strip.validLines,
                                                         static_cast<uint32_t>(strip.firstImagePixel.x), &set);
      benchmark::DoNotOptimize(set);
    }
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void Codecs(benchmark::internal::Benchmark* b) {
  b->ArgName("codec");
  for (int codec : {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                    COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4})
    b->Arg(codec);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_LibtiffScanlines)->Apply(Codecs);
BENCHMARK(BM_ReaderBands)->Apply(Codecs);
BENCHMARK(BM_ReaderBandsFilledAndTurned)->Apply(Codecs);

}  // namespace
