// Fuzz target of the SDF producer: each input is written as an SDF job file and, when
// the reader takes it, produced for the first head into a FIFO that a thread drains.
// Records name their own sizes, offsets, rows and kinds; whatever they say, production
// must end with the end-of-job DataStrip, give 0 or an Error's code, and never read or
// write outside a buffer (the sanitizers' part). Reports are kept quiet.
#include <cstdint>
#include <memory>
#include <string>

#include "strips/jobfiles/OpenFileList.h"
#include "strips/producers/SDFProducerSCR.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerFuzzRun.h"

extern "C" const int orvix_fuzz_mutations = 1000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProducerTestBench& bench = QuietProducerBench();
  const std::string path = WriteFuzzJobFile("fuzz.sdf", data, size);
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
  const int32_t code = ProduceDrained(*producer, *fifo, [](const DataStrip&) {});
  ORVIX_FUZZ_CHECK(code == 0 || code == 2029 || code == 10001 || code > 0);
  producer.reset();
  OpenFileList::Instance().Clear();
  return 0;
}
