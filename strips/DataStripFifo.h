// DataStripFifo: the FIFO from a head's strip producer (the one writer) to its deployer
// thread (the one reader), one per head and exposure. Besides its slot count it limits
// the image bytes it holds, so that a producer running ahead blocks instead of filling
// the memory: a writer that obtained a slot waits while the committed, unreleased bytes
// are at the budget or above, so at most one DataStrip beyond the budget is ever held
// (a single DataStrip larger than the whole budget still passes an emptier FIFO).
//
// Release drops the slot's main image reference at once, so the strip memory is freed
// as soon as the reader is done with it (unless another copy still holds it).
//
// Abort (owner, any thread) only marks the FIFO aborted, cancels it and wakes both
// sides; it touches no slot. The reader, on seeing kCancelled, calls Drain, so no
// second thread ever releases slots. An aborted FIFO is not used again (Reset keeps
// the mark).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include "strips/DataStrip.h"
#include "strips/RealFifoBufferTempl.h"
#include "platform/Event.h"

class DataStripFifo : public RealFifoBufferTempl<DataStrip> {
  using Base = RealFifoBufferTempl<DataStrip>;

 public:
  static constexpr int64_t kWaitForDataPollMs = 500;

  DataStripFifo(int32_t capacity, int32_t budgetBytes, const std::string& name);
  ~DataStripFifo() override;

  // Writer. kCancelled once aborted; else the template GetWriteSlot, whose other results
  // pass through; with a slot, waits (alertable) until the FIFO holds less than the
  // budget or is aborted, then kOk. A call queued to the thread that ends that wait
  // gives kCancelled.
  int GetWriteSlot(bool noWait, DataStrip** slot);
  // Counts the slot's imageBytes and commits it; nothing once cancelled.
  void CommitWrite();
  // Reader: the template Get.
  int Get(bool noWait, DataStrip** item);
  // Reader: drops the main image of the slot from the last Get, uncounts its bytes,
  // frees the slot and wakes a writer waiting on the budget once the FIFO holds less
  // than the budget. The bump images stay referenced until the slot is written again.
  void Release();
  // Owner: marks the FIFO aborted, cancels it, wakes a waiting writer and reader.
  void Abort();
  // Reader, after kCancelled (or the owner while the reader is idle): drops the main
  // image of every slot still committed and empties the FIFO.
  void Drain();
  // Owner: the template Reset, no bytes counted, the writer event reset; aborted stays.
  void Reset();
  // Polls (alertable) until the FIFO holds bytes or a writer has waited on the budget,
  // or until end of data, cancel or consumer ready.
  void WaitForData();

  int32_t BudgetBytes() const { return budgetBytes_; }
  int32_t BytesInFifo() const { return bytesInFifo_.load(); }
  bool WriterWaiting() const { return writerWaiting_.load(); }
  bool IsAborted() const { return aborted_.load(); }
  // Tests shorten the poll interval of WaitForData.
  void SetWaitForDataPollMs(int64_t ms) { pollMs_ = ms; }

 private:
  platform::Event writerEvent_{platform::Event::Reset::Auto, false};
  const int32_t budgetBytes_;
  std::atomic<int32_t> bytesInFifo_{0};
  DataStrip* pendingWrite_ = nullptr;  // writer only
  DataStrip* pendingRead_ = nullptr;   // reader only
  std::atomic<bool> writerWaiting_{false};
  std::atomic<bool> aborted_{false};
  std::recursive_mutex containedDataMutex_;  // bytesInFifo_ changes and the pending slots
  int64_t pollMs_ = kWaitForDataPollMs;
};
