// The TIFF producer on a job of 40,000 columns x 8,192 rows per codec (G4, LZW, none):
// one producer thread turns the whole job into DataStrips of a FIFO that a reader
// thread drains, releasing each strip at once as a head's deployer does. The job is
// stochastically screened. Reported: DataStrips/s, lines/s (micromirror lines) and
// MB/s of strip images. One producer must keep ahead of two heads' line rates.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "platform/Thread.h"
#include "strips/producers/TIFProducerSCR.h"
#include "tests/support/BenchSupport.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/TiffTestFiles.h"

namespace {

constexpr uint32_t kWidth = 40000;
constexpr uint32_t kLength = 8192;

// One run's environment (BenchSupport.h) and the job files, made once and shared.
struct ProducerBenchJobs {
  ProducerTestBench bench;
  std::map<uint16_t, std::string> files;
  ProducerBenchJobs() {
    Error::SetLogMask(0);
    Error::SetGuiMask(0);
    WriteTiffReaderSettings(false, false, false, false);
    for (uint16_t codec : {COMPRESSION_CCITTFAX4, COMPRESSION_LZW, COMPRESSION_NONE}) {
      files[codec] = benchsupport::BenchFiles::Instance().File(
          "producer" + std::to_string(codec) + ".tif", [codec](const std::string& path) {
            static const TiffImage image = MakeScreenedImage(kWidth, kLength);
            return WriteTiffImage(path, image, {codec, PHOTOMETRIC_MINISWHITE, 64, 2540.0f});
          });
    }
  }
};

void BM_TifProducer(benchmark::State& state) {
  ProducerBenchJobs jobs;
  EXPOSUREJOBSTRUCT job;
  job.jobID = 1;
  job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
  SetText(job.fileName, jobs.files[static_cast<uint16_t>(state.range(0))]);
  job.jobRectPixel = RECT{0, static_cast<int32_t>(kWidth), static_cast<int32_t>(kLength), 0};
  int64_t strips = 0, lines = 0, bytes = 0;
  for (auto _ : state) {
    auto fifo = ProducerTestBench::MakeFifo(8, 64 * 1024 * 1024);
    TIFProducerSCR producer(0, {fifo.get(), nullptr}, {job, job}, jobs.bench.Memory(),
                            std::make_unique<FakeTextRasterizer>());
    int64_t drainedBytes = 0;
    platform::Thread drain("drain", [&] {
      for (;;) {
        DataStrip* item = nullptr;
        if (fifo->Get(false, &item) != fifo::kOk) return 0;
        drainedBytes += item->imageBytes;
        fifo->Release();
      }
    });
    if (producer.produce(0) != 0) state.SkipWithError("produce failed");
    drain.Join(60000);
    strips += producer.ProducedStrips(0);
    lines += producer.InsertedLines();
    bytes += drainedBytes;
  }
  state.counters["DataStrips/s"] = benchmark::Counter(static_cast<double>(strips), benchmark::Counter::kIsRate);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TifProducer)
    ->Arg(COMPRESSION_CCITTFAX4)
    ->Arg(COMPRESSION_LZW)
    ->Arg(COMPRESSION_NONE)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
