// StripProducer: the machine's one entry to strip production. Per exposure the machine
// registers each head's job and DataStripFifo, then StartProducer picks a producer by the
// job file's extension (a table from extension to factory; anything not entered is the
// TIFF default, which one producer may serve for both heads), and runs each on a
// producer thread of its own. The machine polls IsIdle and, once it holds, deletes the
// StripProducer and the FIFOs.
//
// A producer thread touches the StripProducer for the last time when it clears its
// running entry: the producer is deleted (and unregistered from the memory manager)
// and the end reported before that, so nothing runs on freed objects once IsIdle holds.
// The thread objects stay with the StripProducer; a thread still running at its
// deletion is detached, as platform::Thread does.
//
// Threads: RegisterExposureHead, StartProducer, StopProducers and IsIdle on the
// machine's exposure thread; the producer threads write running and producer.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/JobRecords.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"
#include "strips/producers/ProducerInterface.h"
#include "strips/producers/ProducerSCR.h"

class DataStripFifo;
class MemoryManager;

class StripProducer : public ProducerInterface {
 public:
  static constexpr int32_t kNoHead = 99;
  static constexpr const char* kThreadName = "ProducerThread";
  // Makes the producer for head id (0, 1, or 9999 for both), the jobs of both heads and
  // the FIFO pair. May throw the producer's Error.
  using Factory = std::function<std::unique_ptr<ProducerSCR>(int32_t headId, const std::array<EXPOSUREJOBSTRUCT, 2>& jobs,
                                                             const ProducerSCR::Fifos& fifos, MemoryManager& memory)>;
  struct Entry {
    Factory make;
    bool servesBothHeads = false;  // one producer may serve both heads exposing one file
  };

  explicit StripProducer(MemoryManager& memory);
  ~StripProducer() override;
  StripProducer(const StripProducer&) = delete;
  StripProducer& operator=(const StripProducer&) = delete;

  // The producer of an extension (".SBX"; compared without case); "" the default.
  void SetFactory(const std::string& extension, Entry entry);

  // head 0 or 1, else Error 2029 (FATAL) is thrown. Keeps the FIFO and a copy of the job.
  bool RegisterExposureHead(int head, const EXPOSUREJOBSTRUCT& job, DataStripFifo* fifo);
  // Starts a producer thread per registered head; ends[i] receives the end event of
  // head i's thread (valid while this object lives). The number of threads started.
  // Throws Error 804 (a head still produces), 805 (old producer left, or none made),
  // 801 (no thread).
  int32_t StartProducer(std::array<platform::Waitable*, 2>& ends);
  // Both heads' "ExposerDebugOptions" words, handed to every producer made afterwards.
  void SetExposerDebugOptions(const std::array<uint32_t, 2>& words) { debugOptions_ = words; }
  bool StopProducers() override;
  bool IsIdle() override;
  // The code head's last producer thread ended with (0 done, 2033 stopped, else the
  // failure it reported as 806); 0 before any end. Valid once the head is idle.
  int32_t EndCode(int head) const { return endCode[head & 1].load(); }

  bool UseSingleProducer() const { return useSingleProducer; }
  ProducerSCR* Producer(int head) const { return producer[head & 1].load(); }

 private:
  int ProducerThread();
  const Entry* EntryFor(const std::string& fileName) const;

  std::atomic<int32_t> startingHead{kNoHead};
  platform::Event startEvent{platform::Event::Reset::Auto, false};
  std::atomic<bool> running[2] = {false, false};
  std::atomic<int32_t> endCode[2] = {0, 0};
  DataStripFifo* headFifo[2] = {nullptr, nullptr};
  std::atomic<ProducerSCR*> producer[2] = {nullptr, nullptr};
  std::array<EXPOSUREJOBSTRUCT, 2> job;
  bool useSingleProducer = true;
  // Guards the deletion of producers against StopProducers and the other thread.
  std::recursive_mutex lock;
  MemoryManager& memory_;
  std::map<std::string, Entry> factories_;
  std::array<uint32_t, 2> debugOptions_{};
  std::unique_ptr<platform::Thread> threads_[2];
};
