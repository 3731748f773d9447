// ORVIX_CONCURRENCY_TEST: the strip FIFO template and the actor FIFOs between a writer
// and a reader thread, also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdint>
#include <vector>

#include "tests/support/TestEnvironment.h"
#include "strips/RealFifoBufferForExposureStrips.h"
#include "strips/RealFifoBufferTempl.h"
#include "platform/Thread.h"

namespace {

// A thread that runs one FIFO call and keeps its result; Wait() joins within 5 s.
class Call {
 public:
  explicit Call(std::function<int()> body)
      : thread_("fifo-call", [this, body = std::move(body)] {
          result_ = body();
          return 0;
        }) {}
  bool Wait() { return thread_.Join(5000); }
  int Result() const { return result_.load(); }

 private:
  std::atomic<int> result_{-100};
  platform::Thread thread_;
};

// Polls pred until it holds, 5 s at most (used to see that the other thread is blocked).
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

ExposureStrip Strip(double x) {
  ExposureStrip s;
  s.xPos = x;
  DataStrip d;
  d.image = MakePlainStripImage(64);
  d.imageBytes = 64;
  s.AddDataStrip(d);
  return s;
}

using IntFifo = RealFifoBufferTempl<int32_t>;

class StripFifoTest : public ::testing::Test {
 protected:
  TestEnvironment env;
};

TEST_F(StripFifoTest, CapacityBelowOneIsRefused) {
  for (int32_t capacity : {0, -3}) {
    try {
      IntFifo fifo(capacity, "Trigger");
      FAIL() << capacity;
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 2015);
      EXPECT_EQ(e.GetLevel(), Error::FATAL);
    }
  }
}

TEST_F(StripFifoTest, ResultsWithoutWaiting) {
  IntFifo fifo(2, "Projector");
  int32_t* slot = nullptr;
  int32_t* item = nullptr;
  EXPECT_EQ(fifo.Get(true, &item), fifo::kEmpty);
  EXPECT_EQ(item, nullptr);
  ASSERT_EQ(fifo.GetWriteSlot(true, &slot), fifo::kOk);
  *slot = 11;
  fifo.CommitWrite();
  ASSERT_EQ(fifo.GetWriteSlot(true, &slot), fifo::kOk);
  *slot = 12;
  fifo.CommitWrite();
  EXPECT_EQ(fifo.GetWriteSlot(true, &slot), fifo::kFull);
  EXPECT_EQ(slot, nullptr);
  ASSERT_EQ(fifo.Get(true, &item), fifo::kOk);
  EXPECT_EQ(*item, 11);
  ASSERT_EQ(fifo.Get(true, &item), fifo::kOk);  // left in its slot until released
  EXPECT_EQ(*item, 11);
  fifo.Release();
  EXPECT_FALSE(fifo.SetEndOfData());
  EXPECT_EQ(fifo.GetWriteSlot(true, &slot), fifo::kEndOfData);
  ASSERT_EQ(fifo.Get(true, &item), fifo::kOk);  // data before the end still comes
  EXPECT_EQ(*item, 12);
  fifo.Release();
  EXPECT_EQ(fifo.Get(true, &item), fifo::kEndOfData);
  EXPECT_EQ(fifo.Get(false, &item), fifo::kEndOfData);

  fifo.Reset();
  EXPECT_EQ(fifo.Count(), 0);
  EXPECT_EQ(fifo.Get(true, &item), fifo::kEmpty);
  EXPECT_TRUE(fifo.SetConsumerReady() == false);
  EXPECT_EQ(fifo.GetWriteSlot(false, &slot), fifo::kConsumerReady);  // even with room
  fifo.Cancel();
  EXPECT_EQ(fifo.GetWriteSlot(false, &slot), fifo::kCancelled);
  EXPECT_EQ(fifo.Get(false, &item), fifo::kCancelled);
}

TEST_F(StripFifoTest, ABlockedReaderWakesWithEndOfData) {
  IntFifo fifo(3, "XYDrive");
  Call reader([&] {
    int32_t* item = nullptr;
    return fifo.Get(false, &item);
  });
  ASSERT_TRUE(Eventually([&] { return fifo.ReaderBlocked(); }));
  fifo.SetEndOfData();
  ASSERT_TRUE(reader.Wait());
  EXPECT_EQ(reader.Result(), fifo::kEndOfData);
}

TEST_F(StripFifoTest, CancelWakesABlockedWriterAndABlockedReader) {
  IntFifo full(1, "Focus");
  int32_t* slot = nullptr;
  ASSERT_EQ(full.GetWriteSlot(false, &slot), fifo::kOk);
  full.CommitWrite();
  Call writer([&] {
    int32_t* s = nullptr;
    return full.GetWriteSlot(false, &s);
  });
  IntFifo empty(1, "Trigger");
  Call reader([&] {
    int32_t* item = nullptr;
    return empty.Get(false, &item);
  });
  ASSERT_TRUE(Eventually([&] { return full.WriterBlocked() && empty.ReaderBlocked(); }));
  full.Cancel();
  empty.Cancel();
  ASSERT_TRUE(writer.Wait());
  ASSERT_TRUE(reader.Wait());
  EXPECT_EQ(writer.Result(), fifo::kCancelled);
  EXPECT_EQ(reader.Result(), fifo::kCancelled);
}

TEST_F(StripFifoTest, FinishConsumerReleasesABlockedWriterWithConsumerReady) {
  RealFifoBufferForExposureStrips fifo(2, "Projector");
  for (double x : {1.0, 2.0}) {
    ExposureStrip* slot = nullptr;
    ASSERT_EQ(fifo.GetWriteSlot(false, &slot), fifo::kOk);
    *slot = Strip(x);
    fifo.CommitWrite();
  }
  Call writer([&] {
    ExposureStrip* slot = nullptr;
    return fifo.GetWriteSlot(false, &slot);
  });
  ASSERT_TRUE(Eventually([&] { return fifo.WriterBlocked(); }));
  EXPECT_FALSE(fifo.FinishConsumer());  // the writer has not ended: strips stay
  ASSERT_TRUE(writer.Wait());
  EXPECT_EQ(writer.Result(), fifo::kConsumerReady);
  EXPECT_EQ(fifo.Count(), 2);
}

TEST_F(StripFifoTest, FinishProducerAfterTheReaderGaveUpEmptiesTheFifo) {
  RealFifoBufferForExposureStrips fifo(4, "Trigger");
  std::weak_ptr<uint8_t[]> image;
  for (double x : {1.0, 2.0}) {
    ExposureStrip* slot = nullptr;
    ASSERT_EQ(fifo.GetWriteSlot(false, &slot), fifo::kOk);
    *slot = Strip(x);
    image = slot->GetFirst()->image;
    fifo.CommitWrite();
  }
  EXPECT_FALSE(image.expired());
  fifo.SetConsumerReady();
  EXPECT_TRUE(fifo.FinishProducer());
  EXPECT_EQ(fifo.Count(), 0);
  EXPECT_TRUE(image.expired());  // the strips were cleared, not only unlinked

  RealFifoBufferForExposureStrips before(4, "Focus");
  ExposureStrip* slot = nullptr;
  ASSERT_EQ(before.GetWriteSlot(false, &slot), fifo::kOk);
  *slot = Strip(3.0);
  before.CommitWrite();
  EXPECT_FALSE(before.FinishProducer());
  EXPECT_EQ(before.Count(), 1);  // left to the reader
  ExposureStrip* item = nullptr;
  ASSERT_EQ(before.Get(false, item), fifo::kOk);
  EXPECT_EQ(item->xPos, 3.0);
  before.RemoveOne();
  EXPECT_EQ(before.Get(false, item), fifo::kEndOfData);
  before.RemoveOne();  // end of data: takes nothing, does not block
}

TEST_F(StripFifoTest, FlushOfACancelledFifoEnds) {
  RealFifoBufferForExposureStrips fifo(3, "XYDrive");
  ExposureStrip* slot = nullptr;
  ASSERT_EQ(fifo.GetWriteSlot(false, &slot), fifo::kOk);
  *slot = Strip(1.0);
  fifo.CommitWrite();
  fifo.Cancel();
  EXPECT_EQ(fifo.FlushIfAborted(), 1);
  EXPECT_EQ(fifo.Count(), 0);
  fifo.Reset();
  EXPECT_EQ(fifo.FlushIfAborted(), 0);
  EXPECT_FALSE(fifo.IsCancelled());
}

// The update thread's way of reading: Get, work on the strip in place, RemoveOne.
TEST_F(StripFifoTest, StripsPassInOrderBetweenTwoThreads) {
  constexpr int kStrips = 10000;
  RealFifoBufferForExposureStrips fifo(8, "Trigger");
  const ExposureStrip prototype = Strip(0.0);
  Call writer([&] {
    ExposureStrip strip = prototype;
    for (int n = 0; n < kStrips; ++n) {
      ExposureStrip* slot = nullptr;
      const int r = fifo.GetWriteSlot(false, &slot);
      if (r != fifo::kOk) return r;
      strip.xPos = n;
      *slot = strip;
      fifo.CommitWrite();
    }
    return fifo.FinishProducer() ? 1 : 0;
  });
  int received = 0;
  bool inOrder = true;
  for (;;) {
    ExposureStrip* item = nullptr;
    const int r = fifo.Get(false, item);
    if (r != fifo::kOk) {
      EXPECT_EQ(r, fifo::kEndOfData);
      break;
    }
    if (item->xPos != received || item->GetCount() != 1) inOrder = false;
    ++received;
    fifo.RemoveOne();
  }
  ASSERT_TRUE(writer.Wait());
  EXPECT_EQ(writer.Result(), 0);
  EXPECT_EQ(received, kStrips);
  EXPECT_TRUE(inOrder);
}

}  // namespace
