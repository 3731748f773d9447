// ORVIX_CONCURRENCY_TEST: the producer-to-head FIFO with its byte budget, between a
// writer and a reader thread, also under ThreadSanitizer.
#include "strips/DataStripFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/TestEnvironment.h"
#include "platform/Thread.h"

namespace {

// Runs body on its own thread and keeps the int it returns, so a test can let one side of the FIFO
// block while the test thread carries on. Wait false means the thread was still running when the
// time was up.
class Call {
 public:
  explicit Call(std::function<int()> body)
      : thread_("fifo-call", [this, body = std::move(body)] {
          result_ = body();
          return 0;
        }) {}
  bool Wait(int64_t ms = 5000) { return thread_.Join(ms); }
  int Result() const { return result_.load(); }

 private:
  // Declared before thread_ because members are initialised in this order: the thread may store
  // its result at once, so the atomic must exist first. It reads -100 until body has returned.
  std::atomic<int> result_{-100};
  platform::Thread thread_;
};

// Polls pred for up to five seconds and yields between tries. A state that never comes makes the
// ASSERT around it fail instead of hanging the test.
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// imageBytes is set by hand to the size of the block, because the byte budget counts this field.
DataStrip WithImage(int32_t bytes, int32_t number = 0) {
  DataStrip s;
  s.image = MakePlainStripImage(bytes);
  s.imageBytes = bytes;
  s.number = number;
  return s;
}

// Writes one strip; the result of GetWriteSlot.
int Write(DataStripFifo& fifo, const DataStrip& strip) {
  DataStrip* slot = nullptr;
  const int r = fifo.GetWriteSlot(false, &slot);
  if (r != fifo::kOk) return r;
  *slot = strip;
  // Until here the strip does not count in the FIFO. This call may block on the byte budget,
  // whereas GetWriteSlot above blocks on a full FIFO.
  fifo.CommitWrite();
  return r;
}

class DataStripFifoTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees the environment of another.
  TestEnvironment env;
};

TEST_F(DataStripFifoTest, BytesAreCountedOnCommitAndReleaseDropsTheMainImage) {
  DataStripFifo fifo(4, 1000, "Imagebuffer FIFO");
  DataStrip strip = WithImage(300);
  strip.bumpImage[0].image = MakePlainStripImage(8);
  std::weak_ptr<uint8_t[]> main = strip.image;
  std::weak_ptr<uint8_t[]> bump = strip.bumpImage[0].image;
  ASSERT_EQ(Write(fifo, strip), fifo::kOk);
  // Drops the test's own references. Otherwise they would keep both blocks alive and the weak
  // pointers could not show when the FIFO lets go.
  strip = DataStrip();
  EXPECT_EQ(fifo.BytesInFifo(), 300);
  DataStrip* item = nullptr;
  ASSERT_EQ(fifo.Get(false, &item), fifo::kOk);
  EXPECT_EQ(item->imageBytes, 300);
  fifo.Release();
  EXPECT_EQ(fifo.BytesInFifo(), 0);
  EXPECT_TRUE(main.expired());   // freed as soon as the reader is done
  EXPECT_FALSE(bump.expired());  // stays until the slot is written again
  // Four writes go once round the four slots, so one of them overwrites the slot that still holds
  // the bump block and thereby frees it.
  for (int n = 0; n < 4; ++n) ASSERT_EQ(Write(fifo, WithImage(1, n)), fifo::kOk);
  EXPECT_TRUE(bump.expired());
}

TEST_F(DataStripFifoTest, AWriterAtTheBudgetWaitsWithItsSlotUntilARelease) {
  DataStripFifo fifo(8, 1000, "Imagebuffer FIFO");
  ASSERT_EQ(Write(fifo, WithImage(600, 1)), fifo::kOk);
  ASSERT_EQ(Write(fifo, WithImage(400, 2)), fifo::kOk);  // 600 < 1000: no wait
  ASSERT_EQ(fifo.BytesInFifo(), 1000);
  // The FIFO holds 1000 of 1000 bytes, so this strip must wait. Releasing strip 1 leaves 400, and
  // the 100 written here then make 500.
  Call writer([&] { return Write(fifo, WithImage(100, 3)); });
  ASSERT_TRUE(Eventually([&] { return fifo.WriterWaiting(); }));
  // The waiting strip has its slot but is not committed, so only the first two count.
  EXPECT_EQ(fifo.Count(), 2);
  DataStrip* item = nullptr;
  ASSERT_EQ(fifo.Get(false, &item), fifo::kOk);
  EXPECT_EQ(item->number, 1);
  fifo.Release();
  ASSERT_TRUE(writer.Wait());
  EXPECT_EQ(writer.Result(), fifo::kOk);
  EXPECT_EQ(fifo.BytesInFifo(), 500);
  // One strip larger than the whole budget still passes a FIFO below the budget.
  ASSERT_EQ(Write(fifo, WithImage(5000, 4)), fifo::kOk);
  // 500 + 5000: the budget is compared with the bytes already held, not with the sum after the
  // write.
  EXPECT_EQ(fifo.BytesInFifo(), 5500);
}

// A release the writer did not wait for leaves the writer event set; the writer must
// still not put a second strip past the budget on it.
TEST_F(DataStripFifoTest, ALeftOverWakeUpDoesNotLetASecondStripPastTheBudget) {
  DataStripFifo fifo(8, 100, "Imagebuffer FIFO");
  ASSERT_EQ(Write(fifo, WithImage(60, 1)), fifo::kOk);
  ASSERT_EQ(Write(fifo, WithImage(60, 2)), fifo::kOk);  // 120
  DataStrip* item = nullptr;
  ASSERT_EQ(fifo.Get(false, &item), fifo::kOk);
  fifo.Release();                                       // 60: below again, event set
  ASSERT_EQ(Write(fifo, WithImage(60, 3)), fifo::kOk);  // no wait needed: 120
  Call writer([&] { return Write(fifo, WithImage(60, 4)); });
  ASSERT_TRUE(Eventually([&] { return fifo.WriterWaiting(); }));
  // Here the timeout is the expected outcome: after 200 ms the writer must still be waiting.
  EXPECT_FALSE(writer.Wait(200)) << "wrote past the budget on a stale wake-up";
  EXPECT_EQ(fifo.BytesInFifo(), 120);
  ASSERT_EQ(fifo.Get(false, &item), fifo::kOk);
  // Releasing strip 2 brings 120 down to 60, which is below 100, so strip 4 may pass and the total
  // is 120 again.
  fifo.Release();
  ASSERT_TRUE(writer.Wait());
  EXPECT_EQ(fifo.BytesInFifo(), 120);
}

TEST_F(DataStripFifoTest, AbortWakesAWriterBlockedOnAFullFifo) {
  // One slot and a very large budget, so only the slot count can block the second write.
  DataStripFifo fifo(1, 1000000, "Imagebuffer FIFO");
  ASSERT_EQ(Write(fifo, WithImage(10)), fifo::kOk);
  Call writer([&] { return Write(fifo, WithImage(10)); });
  // Abort must come after the writer has really blocked, or the test would show only that a later
  // call is refused, not that a sleeping one is woken.
  ASSERT_TRUE(Eventually([&] { return fifo.WriterBlocked(); }));
  fifo.Abort();
  ASSERT_TRUE(writer.Wait());
  EXPECT_EQ(writer.Result(), fifo::kCancelled);
}

TEST_F(DataStripFifoTest, AbortWakesAWriterBlockedOnTheBudget) {
  DataStripFifo fifo(4, 100, "Imagebuffer FIFO");
  // 100 bytes fill the budget exactly while three slots stay free, so the writer gets a slot and
  // then blocks in CommitWrite.
  ASSERT_EQ(Write(fifo, WithImage(100, 1)), fifo::kOk);
  std::atomic<bool> gotSlot{false};
  Call writer([&] {
    DataStrip* slot = nullptr;
    const int r = fifo.GetWriteSlot(false, &slot);
    if (r != fifo::kOk) return r;
    gotSlot = slot != nullptr;
    *slot = WithImage(50, 2);
    fifo.CommitWrite();  // no effect once aborted
    // CommitWrite returns nothing that is looked at here, so the abort is confirmed by asking for
    // another slot: 0 when that is refused, 99 when it is not.
    return fifo.GetWriteSlot(false, &slot) == fifo::kCancelled ? 0 : 99;
  });
  ASSERT_TRUE(Eventually([&] { return fifo.WriterWaiting(); }));
  fifo.Abort();
  ASSERT_TRUE(writer.Wait());
  EXPECT_EQ(writer.Result(), 0);
  EXPECT_TRUE(gotSlot.load());
  // Strip 2 was written into its slot but never committed, so count and bytes are still those of
  // strip 1.
  EXPECT_EQ(fifo.Count(), 1);
  EXPECT_EQ(fifo.BytesInFifo(), 100);
}

// Abort only marks and wakes; the reader sees kCancelled and drains.
TEST_F(DataStripFifoTest, AbortWakesTheReaderWhichDrains) {
  DataStripFifo fifo(4, 1000000, "Imagebuffer FIFO");
  // Two FIFOs, because a reader blocks only on an empty one, while draining needs one that still
  // holds a strip.
  DataStripFifo empty(4, 1000000, "Imagebuffer FIFO");
  DataStrip strip = WithImage(64);
  std::weak_ptr<uint8_t[]> image = strip.image;
  ASSERT_EQ(Write(fifo, strip), fifo::kOk);
  strip = DataStrip();
  Call reader([&] {
    DataStrip* item = nullptr;
    return empty.Get(false, &item);
  });
  ASSERT_TRUE(Eventually([&] { return empty.ReaderBlocked(); }));
  empty.Abort();
  ASSERT_TRUE(reader.Wait());
  EXPECT_EQ(reader.Result(), fifo::kCancelled);

  fifo.Abort();
  EXPECT_EQ(fifo.Count(), 1);  // Abort released nothing
  EXPECT_FALSE(image.expired());
  DataStrip* item = nullptr;
  // The strip is still there, yet Get refuses it after an abort; only Drain removes it and frees
  // its image.
  EXPECT_EQ(fifo.Get(false, &item), fifo::kCancelled);
  fifo.Drain();
  EXPECT_EQ(fifo.Count(), 0);
  EXPECT_EQ(fifo.BytesInFifo(), 0);
  EXPECT_TRUE(image.expired());
  fifo.Reset();
  EXPECT_TRUE(fifo.IsAborted());  // an aborted FIFO stays aborted
  EXPECT_EQ(Write(fifo, WithImage(1)), fifo::kCancelled);
}

TEST_F(DataStripFifoTest, WaitForDataReturnsOnDataOrEnd) {
  DataStripFifo fifo(4, 1000, "Imagebuffer FIFO");
  fifo.SetWaitForDataPollMs(5);
  // The waiter may begin before or after the write below; it has to return in both cases.
  Call waiter([&] {
    fifo.WaitForData();
    return 0;
  });
  ASSERT_EQ(Write(fifo, WithImage(10)), fifo::kOk);
  ASSERT_TRUE(waiter.Wait());

  DataStripFifo ended(4, 1000, "Imagebuffer FIFO");
  ended.SetWaitForDataPollMs(5);
  Call endWaiter([&] {
    ended.WaitForData();
    return 0;
  });
  ended.SetEndOfData();
  ASSERT_TRUE(endWaiter.Wait());
}

// 100,000 strips with images pass in order; the writer never commits while the FIFO
// holds the budget, so it never holds more than the budget plus one strip.
TEST_F(DataStripFifoTest, HundredThousandStripsPassInOrderWithinTheBudget) {
  constexpr int kStrips = 100000;
  constexpr int32_t kBudget = 4000;
  constexpr int32_t kLargest = 1000;
  DataStripFifo fifo(64, kBudget, "Imagebuffer FIFO");
  std::atomic<int32_t> mostHeld{0};
  Call writer([&] {
    DataStrip strip;
    for (int n = 0; n < kStrips; ++n) {
      DataStrip* slot = nullptr;
      const int r = fifo.GetWriteSlot(false, &slot);
      if (r != fifo::kOk) return r;
      strip.number = n;
      // Sizes vary between 1 and 1000 bytes, for example 920 for n = 1 (7919 % 1000 + 1). The
      // largest product, 99999 * 7919, still fits in an int.
      strip.imageBytes = 1 + (n * 7919) % kLargest;
      strip.image = MakePlainStripImage(strip.imageBytes);
      *slot = strip;
      fifo.CommitWrite();
      const int32_t held = fifo.BytesInFifo();
      // Only this thread stores mostHeld, so a plain load and store is enough to keep the maximum.
      if (held > mostHeld.load()) mostHeld = held;
    }
    fifo.SetEndOfData();
    return 0;
  });
  int received = 0;
  bool inOrder = true;
  for (;;) {
    DataStrip* item = nullptr;
    const int r = fifo.Get(false, &item);
    // The end may be reported only after the last committed strip was read; the count of received
    // strips below proves it.
    if (r != fifo::kOk) {
      EXPECT_EQ(r, fifo::kEndOfData);
      break;
    }
    if (item->number != received || !item->image) inOrder = false;
    ++received;
    fifo.Release();
  }
  ASSERT_TRUE(writer.Wait());
  EXPECT_EQ(writer.Result(), 0);
  EXPECT_EQ(received, kStrips);
  EXPECT_TRUE(inOrder);
  // A commit goes ahead at 3999 bytes held at most and adds at most 1000, so 4999 is the highest
  // possible value.
  EXPECT_LT(mostHeld.load(), kBudget + kLargest);
  EXPECT_EQ(fifo.BytesInFifo(), 0);
}

}  // namespace
