// Fuzz target of the SBX producer: each input is written as an SBX job file and, when
// its check takes it, produced for the first head into a FIFO that a thread drains.
// Records place their images themselves; whatever they say, production must end with
// the end-of-job DataStrip, give 0 or an Error's code, and place every strip inside the
// header's job image (a record outside it is refused, never worked out). Memory faults
// and overflows are the sanitizers' part. Reports are kept quiet.
#include <cstdint>
#include <memory>
#include <string>

#include "strips/jobfiles/OpenFileList.h"
#include "strips/producers/SBXProducerSCR.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/ProducerFuzzRun.h"

extern "C" const int orvix_fuzz_mutations = 1000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProducerTestBench& bench = QuietProducerBench();
  const std::string path = WriteFuzzJobFile("fuzz.sbx", data, size);
  EXPOSUREJOBSTRUCT job;
  job.jobID = 6;
  job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
  job.plateTypeBlock[0].lightTime = 2.0f;
  SetText(job.fileName, path);
  auto fifo = ProducerTestBench::MakeFifo(4);
  std::unique_ptr<SBXProducerSCR> producer;
  try {
    producer = std::make_unique<SBXProducerSCR>(0, ProducerSCR::Fifos{fifo.get(), nullptr}, job, bench.Memory(),
                                                std::make_unique<FakeTextRasterizer>());
  } catch (const Error&) {
    OpenFileList::Instance().Clear();
    return 0;  // refused by the file check
  }
  const int64_t width = producer->GetImageWidth();
  const int64_t height = producer->GetImageHeight();
  bool inside = true;
  const int32_t code = ProduceDrained(*producer, *fifo, [&](const DataStrip& strip) {
    if (strip.firstImagePixel.x < 0 || strip.firstImagePixel.x >= width || strip.firstImagePixel.y < 0 ||
        strip.firstImagePixel.y >= height)
      inside = false;
  });
  ORVIX_FUZZ_CHECK(inside);
  ORVIX_FUZZ_CHECK(code == 0 || code == 903 || code == 908);
  producer.reset();
  OpenFileList::Instance().Clear();
  return 0;
}
