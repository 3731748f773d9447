// The TIFF reader on a job of 20,000 x 4,096 pixels per codec: (a) libtiff's scan-line
// reads over all rows, (b) the reader's bands of 1024 rows, (c) the bands with the
// filled-column search and the turn of the filled columns into micromirror lines, (d) a
// producer's overlapping bands upright and turned by 180 degrees (Rotate180) on a tall
// job of 2,000 x 40,960 pixels (the same bytes, 40 bands), each pass a new reader. The
// jobs are stochastically screened, in one strip; files are opened once for (a) to (c),
// each pass reads all rows. Bytes processed are decoded image bytes. The files are made
// once and shared; each run has its own environment.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "strips/jobfiles/DataPreProcessor.h"
#include "strips/jobfiles/TiffReader.h"
#include "tests/support/BenchSupport.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

constexpr uint32_t kWidth = 20000;
constexpr uint32_t kLength = 4096;
constexpr int kBand = 1024;
constexpr uint32_t kTallWidth = 2000;
constexpr uint32_t kTallLength = 40960;

// The environment of one benchmark run (BenchSupport.h): reports off, the reader's
// settings plain or turned by 180 degrees.
struct BenchRun {
  TestEnvironment env;
  explicit BenchRun(bool turned = false) {
    Error::SetLogMask(0);
    Error::SetGuiMask(0);
    WriteTiffReaderSettings(false, false, false, turned);
  }
};

// The pictures, kept for the files of the other codecs (no environment in them).
const TiffImage& WideImage() {
  static const TiffImage image = MakeScreenedImage(kWidth, kLength);
  return image;
}
const TiffImage& TallImage() {
  static const TiffImage image = MakeScreenedImage(kTallWidth, kTallLength);
  return image;
}

// The job file of a codec, written on first use and shared by every run.
std::string JobFile(uint16_t codec, bool tall) {
  const std::string name = (tall ? "tall" : "bench") + std::to_string(codec) + ".tif";
  return benchsupport::BenchFiles::Instance().File(name, [codec, tall](const std::string& path) {
    return WriteTiffImage(path, tall ? TallImage() : WideImage(), {codec, PHOTOMETRIC_MINISWHITE, 0, 2540.0f});
  });
}

EXPOSUREJOBSTRUCT JobFor(uint16_t codec, bool tall = false) {
  EXPOSUREJOBSTRUCT job;
  job.jobID = 1;
  SetText(job.fileName, JobFile(codec, tall));
  job.jobRectPixel = RECT{0, 0, static_cast<int32_t>(tall ? kTallLength : kLength), 0};
  return job;
}

constexpr int64_t kImageBytes = static_cast<int64_t>(kLength) * ((kWidth + 7) / 8);

void BM_LibtiffScanlines(benchmark::State& state) {
  BenchRun run;
  const std::string path = JobFile(static_cast<uint16_t>(state.range(0)), false);
  std::vector<uint8_t> row((kWidth + 7) / 8);
  TIFF* tiff = path.empty() ? nullptr : TIFFOpen(path.c_str(), "rm");
  if (tiff == nullptr) {
    state.SkipWithError("the job file cannot be opened");
    return;
  }
  for (auto _ : state) {
    for (uint32_t y = 0; y < kLength; ++y) TIFFReadScanline(tiff, row.data(), y, 0);
    benchmark::DoNotOptimize(row.data());
  }
  TIFFClose(tiff);
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void BM_ReaderBands(benchmark::State& state) {
  BenchRun run;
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
  BenchRun run;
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

// Bands of 1024 rows that overlap by 64, as the producer asks for them; turned they go
// towards the file's start. "decoded rows" is libtiff's work per pass.
void BM_ReaderBandsUprightOrTurned(benchmark::State& state) {
  BenchRun run(state.range(1) != 0);
  const EXPOSUREJOBSTRUCT jobs[2] = {JobFor(static_cast<uint16_t>(state.range(0)), true), EXPOSUREJOBSTRUCT()};
  uint64_t decoded = 0;
  for (auto _ : state) {
    TiffReader reader(0, jobs, false);
    for (int y = 0; y < static_cast<int>(kTallLength); y += kBand - 64) reader.LoadStripToBuffer(0, y, y + kBand);
    benchmark::DoNotOptimize(reader.Buffer());
    decoded = reader.DecodedRows();
  }
  state.counters["decoded rows"] = static_cast<double>(decoded);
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
BENCHMARK(BM_ReaderBandsUprightOrTurned)
    ->ArgNames({"codec", "turned"})
    ->ArgsProduct({{COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                    COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4},
                   {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
