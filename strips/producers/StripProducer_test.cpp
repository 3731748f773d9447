// ORVIX_CONCURRENCY_TEST: the front end's producer threads against the machine's thread:
// start, stop, the end reports and deleting everything once idle.
#include "strips/producers/StripProducer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
#include "platform/StringFormat.h"
#include "strips/producers/SBXProducerSCR.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/SbxSdfFixtures.h"

namespace {

template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

EXPOSUREJOBSTRUCT Job(const std::string& path) {
  EXPOSUREJOBSTRUCT job;
  std::snprintf(job.fileName, sizeof job.fileName, "%s", path.c_str());
  job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
  return job;
}

// Ends at once with a given code.
class CodeProducer : public ProducerSCR {
 public:
  CodeProducer(int32_t head, const Fifos& fifos, MemoryManager& memory, int32_t code)
      : ProducerSCR(head, fifos, memory), code_(code) {}
  int32_t produce(int32_t head) override {
    SetEndOfData(head);
    return code_;
  }

 private:
  int32_t code_;
};

// One producer for both heads: fills each head's FIFO with empty strips until it is
// refused, then declares the end of data; counts its deletions.
class BothHeadsProducer : public ProducerSCR {
 public:
  BothHeadsProducer(int32_t head, const Fifos& fifos, MemoryManager& memory, std::atomic<int>& deleted)
      : ProducerSCR(head, fifos, memory), deleted_(deleted) {}
  ~BothHeadsProducer() override { ++deleted_; }
  int32_t produce(int32_t head) override {
    DataStrip strip;
    strip.validLines = 8;
    while (InsertDataStrip(head, strip)) {
    }
    SetEndOfData(head);
    return 0;
  }

 private:
  std::atomic<int>& deleted_;
};

class StripProducerTest : public ::testing::Test {
 protected:
  std::string SbxFile(const std::string& name, size_t images) {
    SbxShape shape;
    shape.lines = 16;
    shape.images = SbxImages(images);
    const std::string path = bench_.Path(name);
    EXPECT_TRUE(WriteSbxFile(path, shape));
    return path;
  }
  ProducerTestBench bench_;
};

TEST_F(StripProducerTest, LowerCaseSbxSelectsTheSbxProducerAndStopEndsItWithoutEndStrip) {
  const std::string path = SbxFile("a.sbx", 5);
  auto fifo = ProducerTestBench::MakeFifo(1);
  StripProducer front(bench_.Memory());
  front.RegisterExposureHead(0, Job(path), fifo.get());
  std::array<platform::Waitable*, 2> ends = {nullptr, nullptr};
  EXPECT_EQ(front.StartProducer(ends), 1);
  ASSERT_NE(ends[0], nullptr);
  EXPECT_EQ(ends[1], nullptr);
  EXPECT_NE(dynamic_cast<SBXProducerSCR*>(front.Producer(0)), nullptr);
  // The FIFO holds one strip; the producer waits for the second slot.
  ASSERT_TRUE(Eventually([&] { return fifo->Count() == 1; }));
  EXPECT_FALSE(front.IsIdle());
  try {
    front.StartProducer(ends);
    ADD_FAILURE() << "started twice";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 804);
  }
  EXPECT_TRUE(front.StopProducers());
  ASSERT_TRUE(Eventually([&] { return front.IsIdle(); }));
  EXPECT_EQ(platform::WaitOne(*ends[0], 10000, false).status, platform::WaitStatus::Object);
  EXPECT_TRUE(fifo->IsAborted());
  EXPECT_TRUE(fifo->IsEndOfData());
  EXPECT_EQ(fifo->Count(), 1);  // the data strip only: no end strip in the aborted FIFO
  EXPECT_EQ(front.Producer(0), nullptr);
  EXPECT_TRUE(TestEnvironment::ListEntries(806).empty());
  // "UseSingleProducer[bool]" was missing.
  EXPECT_EQ(TestEnvironment::ListEntries(1109).size(), 1u);
}

TEST_F(StripProducerTest, ANonZeroEndIsReported806) {
  struct Case {
    int32_t code;
    uint32_t level;
  } cases[] = {{2033, Error::WARNING}, {7, Error::FATAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ErrorList::Instance().Clear();
    auto fifo = ProducerTestBench::MakeFifo();
    StripProducer front(bench_.Memory());
    front.SetFactory(".fak", {[&](int32_t head, const std::array<EXPOSUREJOBSTRUCT, 2>&, const ProducerSCR::Fifos& fifos,
                                  MemoryManager& memory) -> std::unique_ptr<ProducerSCR> {
                                return std::make_unique<CodeProducer>(head, fifos, memory, c.code);
                              },
                              false});
    front.RegisterExposureHead(1, Job("job.FAK"), fifo.get());
    std::array<platform::Waitable*, 2> ends = {nullptr, nullptr};
    EXPECT_EQ(front.StartProducer(ends), 1);
    ASSERT_NE(ends[1], nullptr);
    ASSERT_TRUE(Eventually([&] { return front.IsIdle(); }));
    const auto reports = TestEnvironment::ListEntries(806);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetLevel(), c.level);
    EXPECT_EQ(reports[0].GetInfo().rfind(platform::StringPrintf("Errorcode: %d ", c.code), 0), 0u);
  }
}

TEST_F(StripProducerTest, UnknownExtensionWithoutDefaultIs805AndABadHeadIs2029) {
  StripProducer front(bench_.Memory());
  front.SetFactory("", {});
  auto fifo = ProducerTestBench::MakeFifo();
  try {
    front.RegisterExposureHead(2, Job("a.sbx"), fifo.get());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 2029);
  }
  front.RegisterExposureHead(0, Job("a.tif"), fifo.get());
  std::array<platform::Waitable*, 2> ends = {nullptr, nullptr};
  try {
    front.StartProducer(ends);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 805);
    EXPECT_EQ(e.GetInfo(), "Failed to create producer");
  }
  EXPECT_TRUE(front.IsIdle());
}

TEST_F(StripProducerTest, DeletingEverythingOnceIdleIsSafe) {
  const std::string path = SbxFile("loop.sbx", 2);
  for (int round = 0; round < 1000; ++round) {
    auto fifo = ProducerTestBench::MakeFifo(2);
    auto front = std::make_unique<StripProducer>(bench_.Memory());
    front->RegisterExposureHead(0, Job(path), fifo.get());
    FifoReader reader(*fifo);
    std::array<platform::Waitable*, 2> ends = {nullptr, nullptr};
    ASSERT_EQ(front->StartProducer(ends), 1);
    if (round % 2 == 1) front->StopProducers();
    ASSERT_TRUE(Eventually([&] { return front->IsIdle(); })) << round;
    front.reset();
    ASSERT_TRUE(reader.Join()) << round;
  }
}

TEST_F(StripProducerTest, StopEndsOneProducerServingBothHeadsAndItIsDeletedOnce) {
  RegistryAccess().WriteDword(std::string(kRegistryRootKey) + "Heads\\", "UseSingleProducer[bool]", 1);
  std::atomic<int> deleted{0};
  int made = 0;
  auto first = ProducerTestBench::MakeFifo(2);
  auto second = ProducerTestBench::MakeFifo(2);
  {
    StripProducer front(bench_.Memory());
    front.SetFactory("", {[&](int32_t head, const std::array<EXPOSUREJOBSTRUCT, 2>&, const ProducerSCR::Fifos& fifos,
                              MemoryManager& memory) -> std::unique_ptr<ProducerSCR> {
                            ++made;
                            EXPECT_EQ(head, ProducerSCR::kBothHeads);
                            return std::make_unique<BothHeadsProducer>(head, fifos, memory, deleted);
                          },
                          true});
    front.RegisterExposureHead(0, Job("both.tif"), first.get());
    front.RegisterExposureHead(1, Job("both.tif"), second.get());
    std::array<platform::Waitable*, 2> ends = {nullptr, nullptr};
    ASSERT_EQ(front.StartProducer(ends), 2);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(front.UseSingleProducer());
    EXPECT_EQ(front.Producer(0), front.Producer(1));
    // Both threads wait on their full FIFO.
    ASSERT_TRUE(Eventually([&] { return first->Count() == 2 && second->Count() == 2; }));
    EXPECT_TRUE(front.StopProducers());
    ASSERT_TRUE(Eventually([&] { return front.IsIdle(); }));
    for (platform::Waitable* end : ends)
      EXPECT_EQ(platform::WaitOne(*end, 10000, false).status, platform::WaitStatus::Object);
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(front.Producer(0), nullptr);
    EXPECT_EQ(front.Producer(1), nullptr);
    for (DataStripFifo* fifo : {first.get(), second.get()}) {
      EXPECT_TRUE(fifo->IsAborted());
      EXPECT_TRUE(fifo->IsEndOfData());
    }
    EXPECT_TRUE(TestEnvironment::ListEntries(806).empty());
  }
  EXPECT_EQ(deleted.load(), 1);
}

// A default stack no system can map makes the producer thread's start fail.
TEST_F(StripProducerTest, FailedThreadStartIs801AndLeavesNoProducer) {
  const std::string path = SbxFile("once.sbx", 1);
  auto fifo = ProducerTestBench::MakeFifo();
  StripProducer front(bench_.Memory());
  front.RegisterExposureHead(0, Job(path), fifo.get());
  std::array<platform::Waitable*, 2> ends = {nullptr, nullptr};
  std::optional<int32_t> code;
  {
    pthread_attr_t before;
    ASSERT_EQ(pthread_getattr_default_np(&before), 0);
    pthread_attr_t huge;
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    try {
      front.StartProducer(ends);
    } catch (const Error& e) {
      code = e.GetCode();
    }
    pthread_setattr_default_np(&before);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&before);
  }
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 801);
  EXPECT_EQ(ends[0], nullptr);
  EXPECT_EQ(front.Producer(0), nullptr);
  EXPECT_TRUE(front.IsIdle());
  // Nothing is left behind: the next start makes a new producer and runs it.
  FifoReader reader(*fifo);
  ASSERT_EQ(front.StartProducer(ends), 1);
  ASSERT_TRUE(Eventually([&] { return front.IsIdle(); }));
  ASSERT_TRUE(reader.Join());
  EXPECT_EQ(reader.Strips().size(), 2u);  // the strip and the end-of-job strip
}
}  // namespace
