// What the strip producers' fuzz entries share: one quiet bench for the whole program
// (no log file, no error list), the input written as the job file, and produce(0) run
// while a thread drains the FIFO, checking that the end-of-job DataStrip comes, and
// comes last. Header-only, for fuzz entries linking orvix_producers.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/Thread.h"
#include "strips/DataStripFifo.h"
#include "tests/support/FuzzCheck.h"
#include "tests/support/ProducerTestBench.h"

inline ProducerTestBench& QuietProducerBench() {
  static ProducerTestBench* bench = [] {
    auto* b = new ProducerTestBench();  // kept to the end of the program
    Error::SetLogMask(0);
    Error::SetGuiMask(0);
    return b;
  }();
  return *bench;
}

// The input as the bench's file `name`; its path.
inline std::string WriteFuzzJobFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = QuietProducerBench().Path(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  ORVIX_FUZZ_CHECK(static_cast<bool>(out));
  return path;
}

// produce(0) of producer into fifo; onStrip(strip) sees every data strip on the draining
// thread. The producer's result.
template <class Producer, class OnStrip>
int32_t ProduceDrained(Producer& producer, DataStripFifo& fifo, OnStrip onStrip) {
  bool sawEnd = false;
  bool endLast = true;
  platform::Thread drain("drain", [&] {
    for (;;) {
      DataStrip* item = nullptr;
      if (fifo.Get(false, &item) != fifo::kOk) return 0;
      if (sawEnd) endLast = false;
      if (item->lastStrip)
        sawEnd = true;
      else
        onStrip(*item);
      if (item->image) ORVIX_FUZZ_CHECK(item->imageBytes > 0);
      fifo.Release();
    }
  });
  const int32_t code = producer.produce(0);
  ORVIX_FUZZ_CHECK(drain.Join(60000));
  ORVIX_FUZZ_CHECK(sawEnd && endLast);
  return code;
}
