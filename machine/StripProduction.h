// StripProduction: the exposure thread's strip production of one pass over the strip
// producer of strips/producers: per head with a job an "Imagebuffer FIFO" of
// "StripElementsToBuffer" entries within "StripBufferSize" bytes, the StripProducer made
// for the first head of the pass and told each head's job, its producer threads started
// once the heads are prepared, and everything deleted once the producer is idle.
//
// Threads: every call from the machine's exposure thread; the FIFOs are read by the
// heads' deployers and written by the producer threads.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include "machine/ExposureSeams.h"
#include "strips/DataStripFifo.h"
#include "strips/producers/StripProducer.h"

class MemoryManager;

class StripProduction : public ExposureStripProduction {
 public:
  // Lets a caller enter its own producers (tests: a text rasteriser without fonts).
  using Configure = std::function<void(StripProducer&)>;
  // REQUIRES: memory outlives this object. entries and budgetBytes size each FIFO.
  StripProduction(MemoryManager& memory, uint32_t entries, uint32_t budgetBytes, Configure configure = {});
  ~StripProduction() override;
  StripProduction(const StripProduction&) = delete;
  StripProduction& operator=(const StripProduction&) = delete;

  bool PrepareHead(int head, const EXPOSUREJOBSTRUCT& job) override;
  bool HasImageFifo(int head) override;
  std::vector<platform::Waitable*> Start() override;
  void Stop() override;
  bool IsIdle() override;
  int32_t FailureCode(int head) override;
  void Free() override;

  // Head h's FIFO of the pass, or null.
  DataStripFifo* ImageFifo(int head);

 private:
  MemoryManager& memory_;
  const uint32_t entries_;
  const uint32_t budgetBytes_;
  Configure configure_;
  std::unique_ptr<StripProducer> producer_;
  std::array<std::unique_ptr<DataStripFifo>, 2> fifos_;
};
