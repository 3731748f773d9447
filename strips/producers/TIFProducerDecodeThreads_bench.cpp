// The TIFF producer of one head on a 180 mm job (18,000 lines by 3,000 pixels at 2540
// dpi, three strips, stochastically screened, G4) with 0 (every band decoded on the
// producer's thread), 1, 2, 4 and 8 decode workers; the file in one libtiff strip (as
// the GUI's jobs in the simulated world come) and in strips of 64 rows. A reader thread
// drains the FIFO as a head's deployer does. Reported: micromirror lines/s of the
// producer, to set against a head's line rate. Each run writes its file into a folder of
// its own and removes it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/Thread.h"
#include "strips/producers/TIFProducerSCR.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/TiffTestFiles.h"

namespace {

constexpr uint32_t kLines = 18000;
constexpr uint32_t kPixels = 3000;

void BM_TifProducerDecodeThreads(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const uint32_t rowsPerStrip = static_cast<uint32_t>(state.range(1));
  ProducerTestBench bench;  // its folder goes with it
  Error::SetLogMask(0);
  Error::SetGuiMask(0);
  WriteTiffReaderSettings(false, false, false, false);
  RegistryAccess registry;
  registry.WriteDword(std::string(kRegistryRootKey) + "Heads\\Screening\\", "DecodeThreads",
                      static_cast<uint32_t>(std::max(workers, 1)));
  const std::string path = bench.Path("job180mm.tif");
  if (!WriteTiffImage(path, MakeScreenedImage(kLines, kPixels),
                      {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, rowsPerStrip, 2540.0f})) {
    state.SkipWithError("no job file");
    return;
  }
  EXPOSUREJOBSTRUCT job;
  job.jobID = 1;
  job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
  SetText(job.fileName, path);
  job.jobRectPixel = RECT{0, static_cast<int32_t>(kLines), static_cast<int32_t>(kPixels), 0};
  int64_t lines = 0;
  for (auto _ : state) {
    auto fifo = ProducerTestBench::MakeFifo(8, 64 * 1024 * 1024);
    TIFProducerSCR producer(0, {fifo.get(), nullptr}, {job, job}, bench.Memory(),
                            std::make_unique<FakeTextRasterizer>());
    if (workers == 0) producer.Reader().StartDecoders(0, nullptr);
    platform::Thread drain("drain", [&] {
      for (;;) {
        DataStrip* item = nullptr;
        if (fifo->Get(false, &item) != fifo::kOk) return 0;
        fifo->Release();
      }
    });
    if (producer.produce(0) != 0) state.SkipWithError("produce failed");
    drain.Join(60000);
    lines += producer.InsertedLines();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TifProducerDecodeThreads)
    ->ArgNames({"workers", "rowsPerStrip"})
    ->ArgsProduct({{0, 1, 2, 4, 8}, {0, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
