#include "app/SystemMeter.h"


#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "app/Error.h"
#include "app/ThreadHelpers.h"
#include "platform/FileOps.h"
#include "platform/Waitable.h"

struct SystemMeter::Figures {
  std::atomic<float> diskFree{-1.0f};
  std::atomic<float> memoryFree{-1.0f};
};

namespace {

float ReadDiskFree() {
  uint64_t available = 0;
  uint64_t total = 0;
  if (!platform::GetDiskSpace(".", available, total)) return -1.0f;
  return SystemMeter::DiskFreePercentage(available, total);
}

// What the system can still hand out without swapping, as a share of its memory.
float ReadMemoryFree() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  uint64_t total = 0;
  uint64_t available = 0;
  bool haveAvailable = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    uint64_t kib = 0;
    fields >> name >> kib;
    if (name == "MemTotal:") total = kib;
    if (name == "MemAvailable:") {
      available = kib;
      haveAvailable = true;
    }
  }
  if (!haveAvailable) return -1.0f;
  return SystemMeter::MemoryFreePercentage(available, total);
}

}  // namespace

SystemMeter::SystemMeter(int64_t startDelayMs, int64_t memoryPeriodMs) : figures_(std::make_shared<Figures>()) {
  std::shared_ptr<Figures> figures = figures_;
  thread_ = std::make_unique<platform::Thread>(
      "SystemMeterThread",
      [figures, startDelayMs, memoryPeriodMs] {
        try {
          platform::SleepMs(startDelayMs, true);
          for (;;) {
            figures->diskFree = ReadDiskFree();
            for (int i = 0; i < 20; ++i) {
              // A failed read keeps the last figure instead of showing -1 between reads.
              const float memory = ReadMemoryFree();
              if (memory >= 0.0f || figures->memoryFree < 0.0f) figures->memoryFree = memory;
              platform::SleepMs(memoryPeriodMs, true);
            }
          }
        } catch (...) {
          platform::RethrowIfThreadExit();
          Error(1800, "Exception in thread 'Kommunikator::SystemMeterThreadRoutine'", Error::WARNING);
        }
        return 0;
      },
      platform::Priority::Idle);
  if (!thread_->Started()) throw Error(706, "SystemMeterThread", Error::FATAL);
}

SystemMeter::~SystemMeter() = default;

float SystemMeter::DiskFree() const { return figures_->diskFree; }
float SystemMeter::MemoryFree() const { return figures_->memoryFree; }

void SystemMeter::End(int64_t boundMs) { EndThread(thread_, boundMs, 736, Error::FATAL); }

float SystemMeter::DiskFreePercentage(uint64_t freeBytes, uint64_t totalBytes) {
  if (totalBytes == 0) return -1.0f;
  // In 128 bits: free x 10000 overflows 64 bits above 1.8 EB of free space only, but cheaply safe.
  const unsigned __int128 hundredths = static_cast<unsigned __int128>(freeBytes) * 10000u / totalBytes;
  return static_cast<float>(static_cast<uint64_t>(hundredths)) / 100.0f;
}

float SystemMeter::MemoryFreePercentage(uint64_t availableBytes, uint64_t totalBytes) {
  if (totalBytes == 0) return -1.0f;
  return static_cast<float>(static_cast<double>(availableBytes) * 100.0 / static_cast<double>(totalBytes));
}
