// MemoryManager: the one process-wide arbiter of locked strip memory. Two strip
// producers (one per head) ask it for a block per DataStrip; it lets a head whose FIFO
// runs low have one at once, lets the others have one while enough physical memory is
// free, and otherwise makes them wait for a freed block. Its thread forwards every freed
// block to the head whose producer is behind (the smaller file row; the first head on a
// tie), so two heads on one plate share the memory and neither starves.
//
// Settings under "Heads\Screening\Scrolling\": "MinFreePhysicalMemory[MB]" (64),
// "ProducerMinimumBufferSize" (2 DataStrips), "ProducerMemoryScale" (4); a missing value
// is written back and reported (702 INFO). A block is never smaller than the request:
// max(bytes, 4 x ceil(bytes / scale)) (4 x bytes for scale 0 or 1); a scale above 4
// would shrink blocks below the strip's four planes and is reported (702 WARNING).
//
// Threads: the producers call GetRamBytesForDataStrip concurrently, one per head, and
// register and unregister from their own threads; the lock guards the positions and FIFO
// pointers, the waits happen outside it. Every wait goes through the pacer.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include "app/interfaces/MemoryManagerInterface.h"
#include "platform/DrivePacer.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "strips/DataStrip.h"

class DataStripFifo;

class MemoryManager : public MemoryManagerInterface {
 public:
  static constexpr int32_t kNoProducer = 2147483647;        // position of a head without a producer
  static constexpr uint32_t kNoFifo = 4294967295u;          // buffered strips of a head without a FIFO
  static constexpr int32_t kThreadWaitMs = 1000;            // one pass of the thread
  static constexpr int64_t kThreadEndBoundMs = 1000;
  static constexpr int64_t kMemoryPollMs = 100;
  static constexpr int32_t kMinHeadWaitMs = 1000;
  static constexpr uint32_t kLargestExactScale = 4;
  static constexpr const char* kThreadName = "MemoryManager::MemoryManagerThread";

  struct Options {
    platform::DrivePacer* pacer = nullptr;        // the producers' waits; null: platform::DrivePacer::Default()
    platform::DrivePacer* threadPacer = nullptr;  // the thread's waits; null: platform::DrivePacer::Default()
  };

  // Reads the settings and starts MemoryManagerThread; a thread that cannot be started
  // throws Error 706 "MemoryManager::MemoryManagerThread" (FATAL).
  MemoryManager();
  explicit MemoryManager(Options options);
  // Ends the thread (exit requested, joined within 1000 ms, else 736 WARNING).
  ~MemoryManager() override;
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  // A producer's FIFOs for head 0, 1 or 9999 (both; fifos[0] for the first head,
  // fifos[1] for the second): the head's position is reset, its event cleared. Re-reads
  // "MinFreePhysicalMemory[MB]" and "ProducerMemoryScale" under "Heads\Screening\".
  void RegisterHeadFifos(int32_t head, const std::array<DataStripFifo*, 2>& fifos);
  void UnregisterHeadFifos(int32_t head) override;
  // The DataStrips in the head's FIFO; kNoFifo when it has none.
  uint32_t GetBufferedStrips(int32_t head);
  // A block of at least bytes for the DataStrip (its first file row is the producer's
  // position), or null: 752 for a head other than 0 or 1 or for bytes below 1, 805 when
  // no block came within timeoutMs during which neither producer advanced.
  StripImage GetRamBytesForDataStrip(int32_t head, const DataStrip& strip, int32_t bytes, int32_t timeoutMs);

  // The block size for a request (see above).
  uint32_t BlockBytes(int32_t bytes) const;
  uint64_t MinFreePhysical() const;
  uint32_t MinimumBufferSize() const;
  uint32_t MemoryScale() const;
  int32_t ProducerPosition(int32_t head);
  // Passes of the thread's loop so far (for watchers that wait for a pass to end).
  uint64_t ThreadPasses() const;

  struct Shared;

 private:
  // The settings of a key; reports 702 for each value written back.
  void ReadSettings(const std::string& key, bool all);

  std::shared_ptr<Shared> shared_;
  platform::DrivePacer& pacer_;
  std::unique_ptr<platform::Thread> thread_;
};
