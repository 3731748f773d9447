#include "machine/StripProduction.h"

#include "app/Error.h"
#include "app/ThreadHelpers.h"
#include "heads/ExposureHead.h"

namespace {
constexpr int32_t kStoppedCode = 2033;  // a producer's end after a stop: no failure
}  // namespace

StripProduction::StripProduction(MemoryManager& memory, uint32_t entries, uint32_t budgetBytes, Configure configure)
    : memory_(memory), entries_(entries), budgetBytes_(budgetBytes), configure_(std::move(configure)) {}

StripProduction::~StripProduction() {
  // A producer still running is stopped first, so no thread writes into a freed FIFO.
  if (producer_ && !producer_->IsIdle()) producer_->StopProducers();
}

bool StripProduction::PrepareHead(int head, const EXPOSUREJOBSTRUCT& job) {
  if (head < 0 || head > 1) return false;
  try {
    fifos_[static_cast<size_t>(head)] = std::make_unique<DataStripFifo>(
        static_cast<int32_t>(entries_), static_cast<int32_t>(budgetBytes_), "Imagebuffer FIFO");
    if (!producer_) {
      producer_ = std::make_unique<StripProducer>(memory_);
      if (configure_) configure_(*producer_);
    }
    return producer_->RegisterExposureHead(head, job, fifos_[static_cast<size_t>(head)].get());
  } catch (...) {
    platform::RethrowIfThreadExit();
    (void)CaughtErrorCode();
    fifos_[static_cast<size_t>(head)].reset();
    return false;
  }
}

bool StripProduction::HasImageFifo(int head) { return ImageFifo(head) != nullptr; }

DataStripFifo* StripProduction::ImageFifo(int head) {
  return head == 0 || head == 1 ? fifos_[static_cast<size_t>(head)].get() : nullptr;
}

std::vector<platform::Waitable*> StripProduction::Start() {
  if (!producer_) return {};
  // The heads' pre-conditions have read their debug options by now.
  producer_->SetExposerDebugOptions({ExposureHead::DebugOptionsOf(0), ExposureHead::DebugOptionsOf(1)});
  std::array<platform::Waitable*, 2> ends = {nullptr, nullptr};
  producer_->StartProducer(ends);
  std::vector<platform::Waitable*> out;
  for (platform::Waitable* end : ends)
    if (end != nullptr) out.push_back(end);
  return out;
}

void StripProduction::Stop() {
  if (producer_) producer_->StopProducers();
  // A FIFO no producer thread writes any more still ends its reader.
  for (auto& fifo : fifos_)
    if (fifo) fifo->Abort();
}

bool StripProduction::IsIdle() { return !producer_ || producer_->IsIdle(); }

int32_t StripProduction::FailureCode(int head) {
  if (!producer_ || head < 0 || head > 1 || !fifos_[static_cast<size_t>(head)]) return 0;
  const int32_t code = producer_->EndCode(head);
  return code == kStoppedCode ? 0 : code;
}

void StripProduction::Free() {
  producer_.reset();
  for (auto& fifo : fifos_) fifo.reset();
}
