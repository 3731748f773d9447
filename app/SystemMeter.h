// SystemMeter: the disk and memory figures of the status record the GUI polls, kept by a
// thread of idle priority ("SystemMeterThread"): its first figures follow the start delay,
// then the memory every period and the disk every 20 periods. -1 until a figure is read; a
// failed memory read keeps the last figure.
//
// Lifetime: owned by the Kommunikator, which starts it in its constructor (706 FATAL
// "SystemMeterThread" thrown when the thread cannot be started) and ends it in Close. The
// thread owns its share of the figures, so a thread that ends late touches nothing freed.
//
// Locking: the figures are atomics; DiskFree and MemoryFree may be read on any thread. End
// is called by the owner only.
#pragma once
#include <cstdint>
#include <memory>
#include "platform/Thread.h"

class SystemMeter {
 public:
  SystemMeter(int64_t startDelayMs, int64_t memoryPeriodMs);
  ~SystemMeter();
  SystemMeter(const SystemMeter&) = delete;
  SystemMeter& operator=(const SystemMeter&) = delete;

  float DiskFree() const;
  float MemoryFree() const;
  // Asks the thread to end and joins it within boundMs; one that is let go is reported
  // with 736 FATAL.
  void End(int64_t boundMs);

  // (free x 10000 / total) / 100, two decimals; -1 when total is 0.
  static float DiskFreePercentage(uint64_t freeBytes, uint64_t totalBytes);
  // available x 100 / total; -1 when total is 0.
  static float MemoryFreePercentage(uint64_t availableBytes, uint64_t totalBytes);

 private:
  struct Figures;
  std::shared_ptr<Figures> figures_;
  std::unique_ptr<platform::Thread> thread_;
};
