/*
 * Hands out strip memory to two producer heads and makes a head wait when memory is short.
 * GetRamBytesForDataStrip records the producer's position, tries to allocate and otherwise waits
 * on that head's event. A background thread sets these events, choosing the head by producer
 * position after memory was freed and by FIFO fill level on every pass. Both sides meet in Shared,
 * whose mutex guards positions and FIFO pointers while the settings are atomics. FIFOs are
 * registered per head and must be unregistered before they are destroyed.
 */
#include "strips/MemoryManager.h"

#include <exception>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "platform/LastError.h"
#include "platform/MemoryStatus.h"
#include "strips/DataStripFifo.h"
#include "strips/RamBytesClass.h"

// What the thread shares with the manager; kept alive by the thread too, so a thread
// that outlives its bound never touches freed memory.
struct MemoryManager::Shared {
  // Auto-reset, so one Set lets one wait through; a Set made while nobody waits is kept for the
  // next wait.
  std::array<platform::Event, 2> freeEventHead{platform::Event(platform::Event::Reset::Auto, false, "freeEventHead[FIRST]"),
                                               platform::Event(platform::Event::Reset::Auto, false, "freeEventHead[SECOND]")};
  std::mutex lock;  // producerPosition, headFifo
  std::array<int32_t, 2> producerPosition{kNoProducer, kNoProducer};
  // Not owned. Buffered calls into the FIFO through this pointer, which is why it is read and
  // replaced only under the lock.
  std::array<DataStripFifo*, 2> headFifo{nullptr, nullptr};
  std::atomic<uint64_t> minFreePhysical{64ull * 1000000};
  std::atomic<uint32_t> minimumBufferSize{2};
  std::atomic<uint32_t> memoryScale{4};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passes{0};

  // REQUIRES: lock held.
  uint32_t Buffered(int32_t head) const {
    // As an unsigned number kNoFifo exceeds any fill level, so a head without a FIFO passes for
    // one with enough strips buffered.
    const DataStripFifo* fifo = headFifo[static_cast<size_t>(head)];
    return fifo == nullptr ? kNoFifo : static_cast<uint32_t>(fifo->Count());
  }
};

namespace {

constexpr const char* kHeadKey[2] = {"FirstHead", "SecondHead"};
constexpr const char* kEventName[2] = {"FIRST", "SECOND"};
constexpr const char* kHeadName[2] = {"First", "Second"};

void Trace(const std::string& text) { Error(2029, text, Error::SO_PERI); }

// 9999 addresses both heads at once.
bool ForHead(int32_t head, int index) { return head == index || head == 9999; }

int ThreadBody(const std::shared_ptr<MemoryManager::Shared>& s, platform::DrivePacer& pacer) {
  while (!s->stop.load()) {
    if (WaitForFreeRamBytes(MemoryManager::kThreadWaitMs, pacer)) {
      std::lock_guard lock(s->lock);
      const int32_t first = s->producerPosition[0];
      const int32_t second = s->producerPosition[1];
      // The smaller Y is the producer that lags: positions 1000 and 800 wake the second head.
      // Equal positions wake the first.
      const int behind = second < first ? 1 : 0;
      s->freeEventHead[static_cast<size_t>(behind)].Set();
      Error(Error::SO_PERI, 2029, -1, "SetEvent(freeEventHead[%s]) (Actual producer position: First: %d Second: %d)",
            kEventName[behind], first, second);
    }
    {
      // Runs even when the wait above ended without freed memory, so a head that is short of
      // strips still gets woken. With a minimum of 2, counts 1 and 3 signal the first head; 1 and
      // 1 signal the second.
      std::lock_guard lock(s->lock);
      const uint32_t first = s->Buffered(0);
      const uint32_t second = s->Buffered(1);
      const uint32_t minimum = s->minimumBufferSize.load();
      // Signed on purpose: a head without a FIFO (all bits set) counts as -1 here, so an
      // unregistered head never makes the other one look behind.
      if (static_cast<int32_t>(first) < static_cast<int32_t>(second) && first < minimum) {
        s->freeEventHead[0].Set();
        Trace("SetEvent(freeEventHead[FIRST]) after 'WaitForFreeEvent'");
      } else if (second < minimum) {
        s->freeEventHead[1].Set();
        Trace("SetEvent(freeEventHead[SECOND]) after 'WaitForFreeEvent'");
      }
    }
    s->passes.fetch_add(1);
  }
  return 0;
}

}  // namespace

MemoryManager::MemoryManager() : MemoryManager(Options{}) {}

MemoryManager::MemoryManager(Options options)
    : shared_(std::make_shared<Shared>()),
      pacer_(options.pacer != nullptr ? *options.pacer : platform::DrivePacer::Default()) {
  // Read before the thread starts, so its first pass already works with the configured minimum.
  ReadSettings(std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\", true);
  platform::DrivePacer& threadPacer = options.threadPacer != nullptr ? *options.threadPacer : platform::DrivePacer::Default();
  // The lambda holds its own reference to Shared but only a plain reference to the pacer, so a
  // pacer passed in the options must outlive the thread.
  thread_ = std::make_unique<platform::Thread>(kThreadName, [shared = shared_, &threadPacer] {
    try {
      return ThreadBody(shared, threadPacer);
    } catch (const Error&) {
      return 1;  // reported where it was made
    } catch (...) {
      Error(10001, "SYSTEMERROR in \"MemoryManager::MemoryManagerThread\": " + platform::DescribeCurrentException(),
            Error::FATAL);
      return 1;
    }
  });
  if (!thread_->Started()) {
    thread_.reset();
    throw Error(706, kThreadName, Error::FATAL, platform::GetLastError());
  }
}

MemoryManager::~MemoryManager() {
  // Has to precede EndThread: the loop leaves only when it sees this flag, and it looks once per
  // pass.
  shared_->stop.store(true);
  EndThread(thread_, kThreadEndBoundMs, 736, Error::WARNING);
}

// A value that cannot be read is replaced by its default, written back and reported. With all
// false the minimum buffer size keeps its earlier value.
void MemoryManager::ReadSettings(const std::string& key, bool all) {
  RegistryAccess registry;
  auto read = [&](const char* name, uint32_t defaultValue) {
    uint32_t value = defaultValue;
    if (!registry.ReadDword(key, name, value, true)) {
      value = defaultValue;
      registry.WriteDword(key, name, defaultValue);
      Error(702, key + name, Error::INFO);
    }
    return value;
  };
  // Widened before multiplying, since 5000 MB is 5,000,000,000 bytes and would overflow 32 bits.
  shared_->minFreePhysical.store(static_cast<uint64_t>(read("MinFreePhysicalMemory[MB]", 64)) * 1000000);
  if (all) shared_->minimumBufferSize.store(read("ProducerMinimumBufferSize", 2));
  const uint32_t scale = read("ProducerMemoryScale", 4);
  if (scale > kLargestExactScale)
    Error(Error::WARNING, 702, -1,
          "%sProducerMemoryScale: %u is above %u; each block keeps at least the requested size", key.c_str(), scale,
          kLargestExactScale);
  shared_->memoryScale.store(scale);
}

void MemoryManager::RegisterHeadFifos(int32_t head, const std::array<DataStripFifo*, 2>& fifos) {
  // Replaces the memory limit and scale taken by the constructor with those under this key. Done
  // before locking, so registry access does not hold up the thread.
  ReadSettings(std::string(kRegistryRootKey) + "Heads\\Screening\\", false);
  std::lock_guard lock(shared_->lock);
  for (int i = 0; i < 2; ++i) {
    if (!ForHead(head, i)) continue;
    const size_t index = static_cast<size_t>(i);
    shared_->producerPosition[index] = kNoProducer;
    // Drops a signal left from before the registration, which would otherwise end the first wait
    // of the new run at once.
    shared_->freeEventHead[index].Reset();
    shared_->headFifo[index] = fifos[index];
  }
}

void MemoryManager::UnregisterHeadFifos(int32_t head) {
  std::lock_guard lock(shared_->lock);
  for (int i = 0; i < 2; ++i)
    if (ForHead(head, i)) shared_->headFifo[static_cast<size_t>(i)] = nullptr;
}

// Takes the lock itself; std::mutex is not recursive, so callers must not hold it.
uint32_t MemoryManager::GetBufferedStrips(int32_t head) {
  if (head != 0 && head != 1) return kNoFifo;
  std::lock_guard lock(shared_->lock);
  return shared_->Buffered(head);
}

int32_t MemoryManager::ProducerPosition(int32_t head) {
  if (head != 0 && head != 1) return kNoProducer;
  std::lock_guard lock(shared_->lock);
  return shared_->producerPosition[static_cast<size_t>(head)];
}

uint64_t MemoryManager::MinFreePhysical() const { return shared_->minFreePhysical.load(); }
uint32_t MemoryManager::MinimumBufferSize() const { return shared_->minimumBufferSize.load(); }
uint32_t MemoryManager::MemoryScale() const { return shared_->memoryScale.load(); }
uint64_t MemoryManager::ThreadPasses() const { return shared_->passes.load(); }

// The block is four times the rounded-up part, but never less than the request. For 1001 bytes,
// scale 4 gives 4 * 251 = 1004, scale 2 gives 2004, and scale 8 gives 504, so 1001 is used. Scales
// 0 and 1 skip the division and give four times the request.
uint32_t MemoryManager::BlockBytes(int32_t bytes) const {
  if (bytes <= 0) return 0;
  const uint64_t requested = static_cast<uint64_t>(bytes);
  const uint32_t scale = shared_->memoryScale.load();
  const uint64_t part = scale > 1 ? (requested + scale - 1) / scale : requested;
  const uint64_t block = 4 * part > requested ? 4 * part : requested;
  // Four planes of a strip beyond 4 GiB cannot be mapped as one block; the request itself can.
  return block > UINT32_MAX ? static_cast<uint32_t>(requested) : static_cast<uint32_t>(block);
}

// Bad arguments and a time-out are reported and answered with an empty StripImage, so callers must
// test the result. A time-out of zero or less leaves no time for an attempt.
StripImage MemoryManager::GetRamBytesForDataStrip(int32_t head, const DataStrip& strip, int32_t bytes,
                                                  int32_t timeoutMs) {
  if (head != 0 && head != 1) {
    Error(752, "Wrong Head ID in function 'MemoryManager::GetRamBytesForDataStrip'", Error::FATAL);
    return {};
  }
  if (bytes <= 0) {
    Error(Error::FATAL, 752, -1, "Requested memory size '%d' in 'MemoryManager::GetRamBytesForDataStrip'", bytes);
    return {};
  }
  const size_t index = static_cast<size_t>(head);
  Shared& s = *shared_;
  platform::MemoryStatus status;
  if (platform::ReadMemoryStatus(status))
    Error(Error::SO_PERI, 2029, -1,
          "'MemoryManager': Actual memory status:  Available physical: %llu  Total physical: %llu  Available virtual: "
          "%llu  Total virtual: %llu",
          static_cast<unsigned long long>(status.availablePhysical), static_cast<unsigned long long>(status.totalPhysical),
          static_cast<unsigned long long>(status.availableVirtual), static_cast<unsigned long long>(status.totalVirtual));

  const int64_t start = pacer_.NowMs();
  std::array<int32_t, 2> remembered;
  {
    std::lock_guard lock(s.lock);
    s.producerPosition[index] = strip.firstImagePixel.y;
    // Copied under the same lock as the update, so the call's own new position does not count as
    // progress later.
    remembered = s.producerPosition;
  }
  const int64_t timeout = timeoutMs > 0 ? timeoutMs : 0;
  int64_t deadline = start + timeout;
  // Stays fixed while the deadline may move. With a time-out of 10000 ms, waiting for physical
  // memory ends after 5000 ms even if progress later extends the deadline.
  const int64_t halfDeadline = start + timeout / 2;
  const int64_t headWaitMs = timeout / 10 > kMinHeadWaitMs ? timeout / 10 : kMinHeadWaitMs;
  StripImage block;
  int passes = 0;
  while (pacer_.NowMs() < deadline) {
    // a: a head with enough DataStrips buffered waits (until half the time-out) for the
    // physical memory to be free.
    bool slept = false;
    bool enoughMemory = false;
    while (GetBufferedStrips(head) >= s.minimumBufferSize.load() && pacer_.NowMs() <= halfDeadline &&
           platform::ReadMemoryStatus(status)) {
      if (status.availablePhysical >= s.minFreePhysical.load()) {
        enoughMemory = true;
        break;
      }
      pacer_.SleepMs(kMemoryPollMs);
      slept = true;
    }
    // b, c: allocate.
    if (enoughMemory || !slept || GetBufferedStrips(head) < s.minimumBufferSize.load()) {
      // Skipped only if the head slept, memory stayed short and enough strips are still buffered.
      // Once half the time-out is over, the loop above no longer sleeps, so later passes do try to
      // allocate. A failed attempt is traced and retried.
      try {
        block = AllocateRamBytes(BlockBytes(bytes));
      } catch (const Error&) {
        Trace("Throw during 'new RAMBYTES'");
      } catch (const std::exception&) {
        Trace("Throw during 'new RAMBYTES'");
      }
    } else {
      Trace("Waiting for free memory");
    }
    if (block) break;
    // e: wait for a freed block meant for this head.
    if (!pacer_.WaitMs(s.freeEventHead[index], headWaitMs))
      Error(Error::SO_PERI, 2029, -1, "%s: Timeout while waiting for \"freeEventHead[%s]\". (new %i Bytes)",
            kHeadKey[head], kEventName[head], bytes);
    // f: progress of either producer restarts the time-out.
    {
      std::lock_guard lock(s.lock);
      // A registration that resets a position counts as a change too. With a time-out of 10000 ms,
      // a change seen at 8000 moves the deadline to 18000.
      if (s.producerPosition != remembered) {
        remembered = s.producerPosition;
        deadline = pacer_.NowMs() + timeout;
      }
    }
    ++passes;
  }
  // Success on the first try leaves the loop before passes is raised, so only calls that had to
  // wait are traced.
  if (passes > 0)
    Error(Error::SO_PERI, 2029, -1,
          "After Loop %d in 'MemoryManager: GetRamBytesForDataStrip'. Success: %s (Head: %s Start: %lld Stop: %lld)",
          passes, block ? "True" : "False", kHeadName[head], static_cast<long long>(start),
          static_cast<long long>(pacer_.NowMs()));
  if (!block)
    Error(Error::FATAL, 805, -1, "%s: Function 'MemoryManager: GetRamBytesForDataStrip': Timeout allocating memory",
          kHeadKey[head]);
  return block;
}
