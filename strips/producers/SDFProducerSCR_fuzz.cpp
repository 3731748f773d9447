// Fuzz target of the SDF producer: each input is written as an SDF job file and, when
// the reader takes it, produced for the first head into a FIFO that a thread drains.
// Records name their own sizes, offsets, rows and kinds; whatever they say, production
// must end with the end-of-job DataStrip, give 0 or an Error's code, and never read or
// write outside a buffer (the sanitizers' part). Reports are kept quiet.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/Thread.h"
#include "strips/jobfiles/OpenFileList.h"
#include "strips/producers/SDFProducerSCR.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/FuzzCheck.h"
#include "tests/support/ProducerTestBench.h"

extern "C" const int orvix_fuzz_mutations = 1000;

namespace {

ProducerTestBench& Bench() {
  static ProducerTestBench* bench = [] {
    auto* b = new ProducerTestBench();  // kept to the end of the program
    Error::SetLogMask(0);
    Error::SetGuiMask(0);
    return b;
  }();
  return *bench;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProducerTestBench& bench = Bench();
  const std::string path = bench.Path("fuzz.sdf");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    ORVIX_FUZZ_CHECK(static_cast<bool>(out));
  }
  EXPOSUREJOBSTRUCT job;
  job.jobID = 5;
  job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
  job.jobRectPixel = RECT{0, 4096, 4096, 0};
  job.plateTypeBlock[0].imageWidth = 1024;
  job.plateTypeBlock[0].imageHeight = 768;
  SetText(job.fileName, path);
  auto fifo = ProducerTestBench::MakeFifo(4);
  std::unique_ptr<SDFProducerSCR> producer;
  try {
    producer = std::make_unique<SDFProducerSCR>(0, ProducerSCR::Fifos{fifo.get(), nullptr}, job, bench.Memory(),
                                                std::make_unique<FakeTextRasterizer>());
  } catch (const Error&) {
    OpenFileList::Instance().Clear();
    return 0;  // refused by the reader
  }
  bool sawEnd = false;
  bool endLast = true;
  platform::Thread drain("drain", [&] {
    for (;;) {
      DataStrip* item = nullptr;
      if (fifo->Get(false, &item) != fifo::kOk) return 0;
      if (sawEnd) endLast = false;
      if (item->lastStrip) sawEnd = true;
      if (item->image) ORVIX_FUZZ_CHECK(item->imageBytes > 0);
      fifo->Release();
    }
  });
  const int32_t code = producer->produce(0);
  ORVIX_FUZZ_CHECK(drain.Join(60000));
  ORVIX_FUZZ_CHECK(sawEnd && endLast);
  ORVIX_FUZZ_CHECK(code == 0 || code == 2029 || code == 10001 || code > 0);
  producer.reset();
  OpenFileList::Instance().Clear();
  return 0;
}
