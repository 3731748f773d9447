#include "strips/DataStripFifo.h"

#include "platform/Waitable.h"

DataStripFifo::DataStripFifo(int32_t capacity, int32_t budgetBytes, const std::string& name)
    : Base(capacity, name), budgetBytes_(budgetBytes) {
  if (writerEvent_.Fd() < 0) throw Error(2005, name, Error::FATAL);
}

DataStripFifo::~DataStripFifo() = default;

int DataStripFifo::GetWriteSlot(bool noWait, DataStrip** slot) {
  *slot = nullptr;
  {
    std::lock_guard lock(containedDataMutex_);
    pendingWrite_ = nullptr;
  }
  if (aborted_) return fifo::kCancelled;
  DataStrip* obtained = nullptr;
  const int result = Base::GetWriteSlot(noWait, &obtained);
  if (result != fifo::kOk) return result;
  // Wait until below the budget, not just once: a wake-up left over from a release the
  // writer did not wait for would otherwise let a second strip past the budget.
  while (bytesInFifo_.load() >= budgetBytes_ && !aborted_) {
    writerWaiting_ = true;
    const platform::WaitResult wait = platform::WaitOne(writerEvent_, platform::kInfinite, true);
    if (wait.status == platform::WaitStatus::Alerted) return fifo::kCancelled;
    if (wait.status == platform::WaitStatus::Failed) {
      Error(2004, Name(), Error::FATAL);
      return fifo::kCancelled;
    }
  }
  {
    std::lock_guard lock(containedDataMutex_);
    pendingWrite_ = obtained;
  }
  *slot = obtained;
  return fifo::kOk;
}

void DataStripFifo::CommitWrite() {
  std::lock_guard lock(containedDataMutex_);
  if (pendingWrite_ != nullptr && !IsCancelled()) bytesInFifo_ += pendingWrite_->imageBytes;
  Base::CommitWrite();
  pendingWrite_ = nullptr;
}

int DataStripFifo::Get(bool noWait, DataStrip** item) {
  {
    std::lock_guard lock(containedDataMutex_);
    pendingRead_ = nullptr;
  }
  const int result = Base::Get(noWait, item);
  if (result == fifo::kOk) {
    std::lock_guard lock(containedDataMutex_);
    pendingRead_ = *item;
  }
  return result;
}

void DataStripFifo::Release() {
  std::lock_guard lock(containedDataMutex_);
  const bool wasBelow = bytesInFifo_.load() < budgetBytes_;
  DataStrip* const released = pendingRead_;
  if (released != nullptr) {
    released->image.reset();
    if (!IsCancelled()) bytesInFifo_ -= released->imageBytes;
  }
  Base::Release();
  pendingRead_ = nullptr;
  if (bytesInFifo_.load() < budgetBytes_ && (!wasBelow || released == nullptr)) writerEvent_.Set();
}

void DataStripFifo::Abort() {
  aborted_ = true;
  Cancel();
  writerEvent_.Set();
}

void DataStripFifo::Drain() {
  std::lock_guard lock(containedDataMutex_);
  DrainSlots([](DataStrip& strip) { strip.image.reset(); });
  pendingRead_ = nullptr;
  bytesInFifo_ = 0;
  writerEvent_.Set();
}

void DataStripFifo::Reset() {
  std::lock_guard lock(containedDataMutex_);
  Base::Reset();
  bytesInFifo_ = 0;
  pendingRead_ = nullptr;
  pendingWrite_ = nullptr;
  writerEvent_.Reset();
}

void DataStripFifo::WaitForData() {
  while (bytesInFifo_.load() <= 0 && !writerWaiting_.load()) {
    if (IsEndOfData() || IsCancelled() || IsConsumerReady()) return;
    platform::SleepMs(pollMs_, true);
  }
}
