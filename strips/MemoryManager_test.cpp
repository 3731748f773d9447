// ORVIX_CONCURRENCY_TEST: the memory manager between two producer threads and its own
// thread, over the manual clock, also under ThreadSanitizer.
#include "strips/MemoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/RegistryAccess.h"
#include "platform/Thread.h"
#include "strips/DataStripFifo.h"
#include "strips/RamBytesClass.h"
#include "tests/support/FaultyMemory.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"

namespace {

// The expected times below follow from this value: half of it is 60000 ms, where polling for free
// memory gives way to waits on the head event, and one such wait takes a tenth, 12000 ms.
constexpr int32_t kTimeoutMs = 120000;
const std::string kScrolling = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\";
const std::string kScreening = std::string(kRegistryRootKey) + "Heads\\Screening\\";

// Polls the predicate on the calling thread against real time, because other threads need real
// time to reach a state while the manual clock stands still. It gives up after ten seconds, so a
// hang becomes a failed expectation.
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int Count(int32_t code, const std::string& text) {
  int n = 0;
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo().find(text) != std::string::npos) ++n;
  return n;
}

// Compares the whole text, so the INFO entry that consists of the bare registry path is not mixed
// up with a WARNING that only mentions the value name. One common bit in level is enough.
int CountExact(int32_t code, const std::string& text, uint32_t level) {
  int n = 0;
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo() == text && (e.GetLevel() & level) != 0) ++n;
  return n;
}

DataStrip AtRow(int32_t row) {
  DataStrip strip;
  strip.firstImagePixel.y = row;
  return strip;
}

// A FIFO holding n DataStrips without images.
std::unique_ptr<DataStripFifo> FifoWith(int n) {
  auto fifo = std::make_unique<DataStripFifo>(10, 2000000, "Imagebuffer FIFO");
  for (int i = 0; i < n; ++i) {
    DataStrip* slot = nullptr;
    EXPECT_EQ(fifo->GetWriteSlot(false, &slot), fifo::kOk);
    *slot = DataStrip();
    fifo->CommitWrite();
  }
  return fifo;
}

// One producer's call on a thread of its own.
class Request {
 public:
  Request(MemoryManager& manager, int32_t head, int32_t row, int32_t bytes, int32_t timeoutMs = kTimeoutMs)
      : thread_("producer", [this, &manager, head, row, bytes, timeoutMs] {
          block_ = manager.GetRamBytesForDataStrip(head, AtRow(row), bytes, timeoutMs);
          // Set after block_ is stored, so a test can ask whether the call has returned without
          // joining the thread.
          done_ = true;
          return 0;
        }) {}
  bool Wait(int64_t ms = 10000) { return thread_.Join(ms); }
  bool Done() const { return done_.load(); }
  // Read this only after Wait returned true: block_ is a plain member that the producer thread
  // writes.
  const StripImage& Block() const { return block_; }

 private:
  StripImage block_;
  std::atomic<bool> done_{false};
  // Declared last, because members are initialised in declaration order and the lambda may write
  // block_ and done_ as soon as the thread runs.
  platform::Thread thread_;
};

// Gives each case a fake clock, fake memory figures and two kinds of pacer. A stepping pacer moves
// the clock itself when a producer waits; a following one holds the waiter until something else
// moves the clock. The manager's thread follows, so its passes happen at points the test controls.
class MemoryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 2029 traces carry SO_PERI, so the masks must let that level through for the tests to
    // count them.
    Error::SetLogMask(0xF | Error::SO_PERI);
    Error::SetGuiMask(0xF | Error::SO_PERI);
    while (platform::WaitOne(freeRamBytesEvent(), 0, false).status == platform::WaitStatus::Object) {
    }
  }
  std::unique_ptr<MemoryManager> Make(platform::DrivePacer& producers) {
    // Blocks freed by an earlier case must not reach this manager's thread.
    while (platform::WaitOne(freeRamBytesEvent(), 0, false).status == platform::WaitStatus::Object) {
    }
    MemoryManager::Options options;
    // Producers and thread get separate pacers, so a test can count the waiters of each side on
    // their own.
    options.pacer = &producers;
    options.threadPacer = &threadPacer;
    auto manager = std::make_unique<MemoryManager>(options);
    // Returns only when the new thread is parked in its wait; pass counts taken afterwards then
    // have a settled starting point.
    EXPECT_TRUE(Eventually([&] { return threadPacer.Waiting() == 1; }));
    return manager;
  }
  // 10 MB lies below the default minimum of 64 MB, so a head with enough buffered strips has to
  // wait.
  void SetLow() { status.availablePhysical = 10 * FakeMemoryStatus::kMB; }

  // Comes first because the pacers below are built on its clock; reverse destruction then keeps
  // the clock alive until they are gone.
  TestEnvironment env;
  FaultyLockedMemory memory;
  FakeMemoryStatus status;
  ManualPacer threadPacer{env.Clock(), ManualPacer::Mode::Follow};
  ManualPacer stepping{env.Clock(), ManualPacer::Mode::Step};
  ManualPacer following{env.Clock(), ManualPacer::Mode::Follow};
};

// Checks the block size through the size that reaches the mapping call. Scale 3 with 10 bytes
// gives 4 x ceil(10 / 3) = 16; scale 8 gives 4 x 2 = 8, which is below the request, so 10 is
// mapped.
TEST_F(MemoryManagerTest, SettingsAreWrittenBackAndTheBlockNeverSmallerThanTheRequest) {
  struct Case {
    uint32_t scale;  // 0: the default (missing value)
    int32_t bytes;
    size_t mapped;
    bool warned;
  } cases[] = {{0, 10, 12, false}, {4, 10, 12, false}, {1, 10, 40, false}, {3, 10, 16, false},
               {8, 10, 10, true},  {8, 100, 100, true}, {16, 4096, 4096, true}};
  for (const Case& c : cases) {
    ErrorList::Instance().Clear();
    RegistryAccess registry;
    // The manager of the previous pass may have written the default back, and a stored value would
    // hide the default case.
    registry.DeleteValue(kScrolling, "ProducerMemoryScale");
    if (c.scale != 0) registry.WriteDword(kScrolling, "ProducerMemoryScale", c.scale);
    const size_t before = memory.MapRequests().size();
    auto manager = Make(stepping);
    EXPECT_EQ(manager->MemoryScale(), c.scale == 0 ? 4u : c.scale);
    StripImage block = manager->GetRamBytesForDataStrip(0, AtRow(0), c.bytes, kTimeoutMs);
    ASSERT_TRUE(block);
    ASSERT_EQ(memory.MapRequests().size(), before + 1);
    EXPECT_EQ(memory.MapRequests().back(), c.mapped) << c.scale << " " << c.bytes;
    // The colon tells the warning about a large scale from the INFO entry, which ends with the
    // value name.
    EXPECT_EQ(Count(702, "ProducerMemoryScale: ") > 0, c.warned) << c.scale;
    EXPECT_EQ(CountExact(702, kScrolling + "ProducerMemoryScale", Error::INFO), c.scale == 0 ? 1 : 0);
  }
  // The defaults must now stand in the registry itself, not just in the managers that used them.
  uint32_t value = 0;
  RegistryAccess registry;
  EXPECT_TRUE(registry.ReadDword(kScrolling, "MinFreePhysicalMemory[MB]", value, false));
  EXPECT_EQ(value, 64u);
  EXPECT_TRUE(registry.ReadDword(kScrolling, "ProducerMinimumBufferSize", value, false));
  EXPECT_EQ(value, 2u);

  // A producer's registration re-reads two values under "Heads\Screening\".
  registry.WriteDword(kScreening, "MinFreePhysicalMemory[MB]", 100);
  auto manager = Make(stepping);
  auto fifo = FifoWith(0);
  manager->RegisterHeadFifos(0, {fifo.get(), nullptr});
  // The constructor found 64 under the Scrolling key, so 100 can only come from the registration.
  // A megabyte counts as 1000000 bytes here.
  EXPECT_EQ(manager->MinFreePhysical(), 100u * 1000000);
  EXPECT_TRUE(registry.ReadDword(kScreening, "ProducerMemoryScale", value, false));
  EXPECT_EQ(CountExact(702, kScreening + "ProducerMemoryScale", Error::INFO), 1);
  // The FIFO is destroyed before the manager, being declared after it, so its pointer has to be
  // withdrawn while the manager's thread still runs.
  manager->UnregisterHeadFifos(0);
}

TEST_F(MemoryManagerTest, WrongHeadsAndEmptyRequestsAreRefusedWithoutWaiting) {
  auto manager = Make(stepping);
  const int64_t start = env.Clock().NowMs();
  const size_t maps = memory.MapRequests().size();
  struct Case {
    int32_t head;
    int32_t bytes;
    const char* text;
  } cases[] = {{2, 100, "Wrong Head ID in function 'MemoryManager::GetRamBytesForDataStrip'"},
               {-1, 100, "Wrong Head ID"},
               {0, 0, "Requested memory size '0' in 'MemoryManager::GetRamBytesForDataStrip'"},
               {1, -5, "Requested memory size"}};
  for (const Case& c : cases) {
    ErrorList::Instance().Clear();
    EXPECT_FALSE(manager->GetRamBytesForDataStrip(c.head, AtRow(0), c.bytes, kTimeoutMs));
    ASSERT_EQ(Count(752, c.text), 1) << c.text;
    EXPECT_NE(TestEnvironment::ListEntries(752)[0].GetLevel() & Error::FATAL, 0u);
  }
  // Both checks come before any wait or mapping; a single wait would have moved the clock, since
  // this pacer steps it.
  EXPECT_EQ(env.Clock().NowMs(), start);
  EXPECT_EQ(stepping.Entered(), 0);
  EXPECT_EQ(memory.MapRequests().size(), maps);
}

// With the default minimum of 2 DataStrips, 0 and 1 count as running low and are served at once
// even when memory is short. A head with 2 is served at once only while memory is plentiful.
TEST_F(MemoryManagerTest, AHeadRunningLowGetsItsBlockAtOnceOthersWaitForFreeMemory) {
  struct Case {
    int buffered;
    bool low;
    int64_t waitedMs;  // clock time the request took
  } cases[] = {
      {0, true, 0},
      {1, true, 0},
      {2, false, 0},
      // Polls every 100 ms until half the time-out (60100), no block in that pass, one
      // head-event wait (12000), then every pass allocates.
      {2, true, 60100 + 12000},
  };
  for (const Case& c : cases) {
    ErrorList::Instance().Clear();
    status.availablePhysical = c.low ? 10 * FakeMemoryStatus::kMB : 4000 * FakeMemoryStatus::kMB;
    auto manager = Make(stepping);
    auto fifo = FifoWith(c.buffered);
    manager->RegisterHeadFifos(1, {nullptr, fifo.get()});
    const int64_t start = env.Clock().NowMs();
    StripImage block = manager->GetRamBytesForDataStrip(1, AtRow(700), 4096, kTimeoutMs);
    EXPECT_TRUE(block) << c.buffered;
    // For the last case the first poll to pass 60000 ms ends at 60100, and one event wait of 12000
    // follows, which makes 72100.
    EXPECT_EQ(env.Clock().NowMs() - start, c.waitedMs) << c.buffered << (c.low ? " low" : " free");
    EXPECT_EQ(Count(2029, "Waiting for free memory"), c.waitedMs > 0 ? 1 : 0);
    EXPECT_EQ(manager->ProducerPosition(1), 700);
    manager->UnregisterHeadFifos(1);
    EXPECT_EQ(manager->GetBufferedStrips(1), MemoryManager::kNoFifo);
  }
}

// Both heads hold 2 strips while memory is low, so neither is served at once and both end up
// waiting on their own events. One freed block must then wake exactly the head with the smaller
// row, or the first head when the rows are equal.
TEST_F(MemoryManagerTest, AFreedBlockWakesTheHeadThatIsBehind) {
  struct Case {
    int32_t firstRow, secondRow;
    int woken;
    const char* trace;
  } cases[] = {{500, 300, 1, "SetEvent(freeEventHead[SECOND]) (Actual producer position: First: 500 Second: 300)"},
               {300, 500, 0, "SetEvent(freeEventHead[FIRST]) (Actual producer position: First: 300 Second: 500)"},
               {400, 400, 0, "SetEvent(freeEventHead[FIRST]) (Actual producer position: First: 400 Second: 400)"}};
  for (const Case& c : cases) {
    ErrorList::Instance().Clear();
    SetLow();
    // A new pacer for each case starts its Entered count at zero, which the expected count of 4
    // relies on.
    ManualPacer producers(env.Clock(), ManualPacer::Mode::Follow);
    auto manager = Make(producers);
    auto first = FifoWith(2);
    auto second = FifoWith(2);
    manager->RegisterHeadFifos(9999, {first.get(), second.get()});
    // Allocated directly, outside the manager, so the test decides when a block is freed.
    StripImage held = AllocateRamBytes(4096);
    Request one(*manager, 0, c.firstRow, 1000);
    Request two(*manager, 1, c.secondRow, 2000);
    // Both poll the free memory; past half the time-out they wait on their head events.
    ASSERT_TRUE(Eventually([&] { return producers.Waiting() == 2; }));
    // One millisecond past 60000 ends both polls and puts both producers beyond the half. Each
    // then enters a second wait, so two polls and two event waits make 4 entries.
    env.Clock().Advance(kTimeoutMs / 2 + 1);
    ASSERT_TRUE(Eventually([&] { return producers.Waiting() == 2 && producers.Entered() == 4; }));
    // The clock jump also ended a wait of the manager's thread; it has to be parked again before
    // its passes are counted.
    ASSERT_TRUE(Eventually([&] { return threadPacer.Waiting() == 1; }));
    const uint64_t passes = manager->ThreadPasses();
    held.reset();  // the freed block goes to the head that is behind
    Request& woken = c.woken == 0 ? one : two;
    Request& other = c.woken == 0 ? two : one;
    ASSERT_TRUE(woken.Wait());
    EXPECT_TRUE(woken.Block());
    // Once the pass has ended the forwarding is complete, so the other head still waiting is a
    // real result and not just a matter of timing.
    ASSERT_TRUE(Eventually([&] { return manager->ThreadPasses() > passes; }));
    EXPECT_FALSE(other.Done());
    EXPECT_EQ(Count(2029, c.trace), 1);
    // The woken producer's block is still held by its Request, so no second free event can end
    // this wait; the 12000 ms have to run out.
    env.Clock().Advance(kTimeoutMs / 10);  // the other head's wait runs out; then it allocates
    ASSERT_TRUE(other.Wait());
    EXPECT_TRUE(other.Block());
    manager->UnregisterHeadFifos(9999);
  }
}

// Here no block is freed: the thread's own wait times out and it looks at the buffer levels
// instead. At most one head is woken per pass, and with both FIFOs empty it is the second.
TEST_F(MemoryManagerTest, TheThreadWakesAHeadWhoseFifoRunsLow) {
  struct Case {
    int first, second;  // buffered DataStrips; -1: no FIFO registered
    const char* woken;  // the trace of the head woken, or null
  } cases[] = {
      {0, 3, "SetEvent(freeEventHead[FIRST]) after 'WaitForFreeEvent'"},
      {3, 1, "SetEvent(freeEventHead[SECOND]) after 'WaitForFreeEvent'"},
      {0, 0, "SetEvent(freeEventHead[SECOND]) after 'WaitForFreeEvent'"},
      {-1, 1, "SetEvent(freeEventHead[SECOND]) after 'WaitForFreeEvent'"},
      // A head without a FIFO counts 4294967295 (signed: -1): never woken, and the
      // registered head does not look behind it.
      {3, -1, nullptr},
      {1, -1, nullptr},
      {-1, -1, nullptr},
  };
  for (const Case& c : cases) {
    ErrorList::Instance().Clear();
    auto manager = Make(stepping);
    // A count of -1 still builds an empty FIFO, but a null pointer is registered in its place.
    auto first = FifoWith(c.first < 0 ? 0 : c.first);
    auto second = FifoWith(c.second < 0 ? 0 : c.second);
    manager->RegisterHeadFifos(9999, {c.first < 0 ? nullptr : first.get(), c.second < 0 ? nullptr : second.get()});
    EXPECT_EQ(manager->GetBufferedStrips(0), c.first < 0 ? MemoryManager::kNoFifo : static_cast<uint32_t>(c.first));
    const uint64_t passes = manager->ThreadPasses();
    // Exactly one wait of the thread, so one pass is enough to see the decision.
    env.Clock().Advance(MemoryManager::kThreadWaitMs);
    ASSERT_TRUE(Eventually([&] { return manager->ThreadPasses() > passes; }));
    // The word "after" selects the trace of a timed-out pass; the trace for a freed block
    // continues with the producer positions.
    const int firstWoken = Count(2029, "SetEvent(freeEventHead[FIRST]) after");
    const int secondWoken = Count(2029, "SetEvent(freeEventHead[SECOND]) after");
    EXPECT_EQ(firstWoken + secondWoken, c.woken != nullptr ? 1 : 0) << c.first << " " << c.second;
    if (c.woken != nullptr) {
      EXPECT_EQ(Count(2029, c.woken), 1) << c.first << " " << c.second;
    }
    manager->UnregisterHeadFifos(9999);
  }
}

TEST_F(MemoryManagerTest, NoBlockWithinTheTimeOutGives805) {
  // At the default scale a request for 1000 bytes maps 4 x 250 = 1000, so the filter matches this
  // request and leaves other sizes alone.
  memory.refuseMap = [](size_t bytes) { return bytes == 1000; };  // the first head's blocks
  auto manager = Make(stepping);
  const int64_t start = env.Clock().NowMs();
  EXPECT_FALSE(manager->GetRamBytesForDataStrip(0, AtRow(10), 1000, kTimeoutMs));
  // Ten event waits of 12000 ms fill the time-out exactly, which is why ten time-out traces are
  // expected below.
  EXPECT_EQ(env.Clock().NowMs() - start, kTimeoutMs);
  EXPECT_EQ(Count(805, "FirstHead: Function 'MemoryManager: GetRamBytesForDataStrip': Timeout allocating memory"), 1);
  EXPECT_EQ(Count(2029, "FirstHead: Timeout while waiting for \"freeEventHead[FIRST]\". (new 1000 Bytes)"), 10);
  EXPECT_EQ(Count(2029, "After Loop 10 in 'MemoryManager: GetRamBytesForDataStrip'. Success: False (Head: First"), 1);
}

// The first head can never get a block, while the second advances once during the wait. The
// time-out must then count from the moment that advance is noticed, not from the start of the
// call.
TEST_F(MemoryManagerTest, AProducerThatMovesRestartsTheOtherOnesTimeOut) {
  memory.refuseMap = [](size_t bytes) { return bytes == 1000; };
  auto manager = Make(stepping);
  const int64_t start = env.Clock().NowMs();
  bool moved = false;
  bool reportedEarly = false;
  StripImage otherBlock;  // held, so that no freed block wakes the first head early
  stepping.OnAdvance([&](int64_t now) {
    // Passes end at multiples of 12000, so 220000 lies between the one at 216000 and the new
    // deadline of 228000. An 805 seen before it would mean the first deadline of 120000 had been
    // kept.
    if (now - start < 220000 && Count(805, "Timeout allocating memory") > 0) reportedEarly = true;
    if (moved || now - start < 100000) return;
    // Set before the second producer starts, so the callback does this only once. The first pass
    // end at or after 100000 is 108000.
    moved = true;
    // The second head's producer gets a block for its next strip at 100000 ms or later.
    platform::Thread other("second producer", [&] {
      // 2000 bytes pass the refusal filter, so this request succeeds and moves the second head to
      // row 5000.
      otherBlock = manager->GetRamBytesForDataStrip(1, AtRow(5000), 2000, kTimeoutMs);
      return 0;
    });
    // Joining inside the callback completes the move before the first head's wait returns, so the
    // same pass sees it.
    EXPECT_TRUE(other.Join(10000));
  });
  EXPECT_FALSE(manager->GetRamBytesForDataStrip(0, AtRow(10), 1000, kTimeoutMs));
  EXPECT_TRUE(moved);
  EXPECT_TRUE(otherBlock);
  EXPECT_FALSE(reportedEarly);
  // Seen at the end of the pass that ended at 108000: a new deadline of 228000.
  EXPECT_EQ(env.Clock().NowMs() - start, 108000 + kTimeoutMs);
  EXPECT_EQ(Count(805, "FirstHead: Function 'MemoryManager: GetRamBytesForDataStrip': Timeout allocating memory"), 1);
  // The callback refers to locals of this test, while the pacer belongs to the fixture and
  // outlives them.
  stepping.OnAdvance(nullptr);
}

TEST_F(MemoryManagerTest, TheThreadEndsWithTheManager) {
  {
    auto manager = Make(stepping);
  }
  // An entry would mean the join ran past its bound; a waiter left on threadPacer would mean the
  // thread was still in its wait.
  EXPECT_EQ(TestEnvironment::ListEntries(736).size(), 0u);
  EXPECT_EQ(threadPacer.Waiting(), 0);
}

}  // namespace
