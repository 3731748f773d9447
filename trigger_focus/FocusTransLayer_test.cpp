// The focus transport against the simulated controller on a pseudo-terminal, through
// ComPortSCR: framing, answer checks, repeats, controller messages, stale answers,
// noise and the reader's end. ORVIX_CONCURRENCY_TEST: also run under ThreadSanitizer.
#include "trigger_focus/FocusTransLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/support/FocusTestBench.h"

namespace {

int Count(int32_t code) { return static_cast<int>(TestEnvironment::ListEntries(code).size()); }

class RecordingSink : public FocusAsyncSink {
 public:
  void OnTableHandlingError(uint32_t code) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
  }
  std::vector<uint32_t> Codes() {
    std::lock_guard<std::mutex> lock(mutex);
    return codes;
  }
  std::mutex mutex;
  std::vector<uint32_t> codes;
};

FocusCmd Cmd(char letter, std::string data = {}) {
  FocusCmd c;
  c.letter = letter;
  c.data = data;
  c.dataLength = static_cast<int32_t>(data.size());
  c.repeats = 3;
  return c;
}

bool WaitUntil(const std::function<bool()>& done, int64_t ms = 3000) {
  const platform::Deadline deadline(ms);
  while (!done()) {
    if (deadline.Expired()) return false;
    platform::SleepMs(5, false);
  }
  return true;
}

class FocusTransLayerTest : public ::testing::Test {
 protected:
  FocusTransLayer& Trans() { return bench.Focus().Transport(); }
  FocusTestBench bench;
};

TEST_F(FocusTransLayerTest, SendsFramesAndTakesAnswers) {
  bench.Open();
  FocusCmd read = Cmd('u', "21");
  bench.Sim().SetFunction(21, 4);
  ASSERT_EQ(Trans().SendCmd(read), 1);
  EXPECT_EQ(read.answer, "00004");
  FocusCmd mode = Cmd('m', "1");
  ASSERT_EQ(Trans().SendCmd(mode), 1);
  EXPECT_EQ(mode.answer, "ok");
  EXPECT_EQ(bench.Sim().Frames(), (std::vector<std::string>{"u221f6", "m1131"}));
  EXPECT_EQ(Trans().GetPortName(), "COM5");
  EXPECT_TRUE(Trans().AnswerEventName().starts_with("AnswerSync/hWaitForCmdFinished/First/"));
}

TEST_F(FocusTransLayerTest, WildcardChecksumIsAccepted) {
  bench.Open();
  bench.Sim().SetFunction(30, 12345);
  sim::FocusSimFaults f;
  f.aaChecksum = 1;
  bench.Sim().SetFaults(f);
  FocusCmd read = Cmd('u', "30");
  ASSERT_EQ(Trans().SendCmd(read), 1);
  EXPECT_EQ(read.answer, "12345");
  EXPECT_EQ(bench.Sim().Frames().size(), 1u);
}

TEST_F(FocusTransLayerTest, FailedAttemptsAreRepeatedThenGiveUp) {
  bench.Open();
  struct Case {
    const char* name;
    sim::FocusSimFaults faults;
    int32_t code;  // reported once per attempt
  };
  sim::FocusSimFaults badSum, wc;
  badSum.badChecksum = 4;
  wc.answerWc = 4;
  for (const Case& c : {Case{"bad checksum", badSum, 334}, Case{"wc", wc, 335}}) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    bench.Sim().ClearFrames();
    bench.Sim().SetFaults(c.faults);
    FocusCmd read = Cmd('u', "21");
    EXPECT_EQ(Trans().SendCmd(read), 0);
    EXPECT_EQ(bench.Sim().Frames().size(), 4u);
    EXPECT_EQ(Count(c.code), 4);
    // The next command goes through again.
    FocusCmd again = Cmd('u', "21");
    EXPECT_EQ(Trans().SendCmd(again), 1);
  }
}

TEST_F(FocusTransLayerTest, SilenceEndsEachAttemptAtTheCommandTimeout) {
  RegistryAccess().WriteDword(FocusTestBench::kKey, "CommandTimeout[ms]", 40);
  bench.Open();
  sim::FocusSimFaults f;
  f.silence = 4;
  bench.Sim().SetFaults(f);
  FocusCmd read = Cmd('u', "21");
  const int64_t start = PtyPeer::NowMs();
  EXPECT_EQ(Trans().SendCmd(read), 0);
  const int64_t elapsed = PtyPeer::NowMs() - start;
  EXPECT_EQ(bench.Sim().Frames().size(), 4u);
  EXPECT_GE(elapsed, 4 * 40);
  EXPECT_LT(elapsed, 4 * 400);
  EXPECT_EQ(Count(334), 4);
}

TEST_F(FocusTransLayerTest, ControllerMessagesGoAsideWhileACommandWaits) {
  RecordingSink sink;
  bench.Open().SetCommands(&sink);
  bench.Sim().SetFunction(40, 7);
  struct Case {
    const char* name;
    sim::FocusSimFaults faults;
  };
  sim::FocusSimFaults inside, before, slow;
  inside.asyncInside = "E512345";
  before.asyncBefore = "Kg1";  // on the wire K2g1
  slow.byteMs = 5;
  slow.asyncBefore = "E412";
  for (const Case& c : {Case{"inside", inside}, Case{"before", before}, Case{"one byte per 5 ms", slow}}) {
    SCOPED_TRACE(c.name);
    bench.Sim().SetFaults(c.faults);
    FocusCmd read = Cmd('u', "40");
    EXPECT_EQ(Trans().SendCmd(read), 1);
    EXPECT_EQ(read.answer, "00007");
  }
  // The number is read from the payload's second character on.
  EXPECT_EQ(sink.Codes(), (std::vector<uint32_t>{12345, 1, 12}));
}

TEST_F(FocusTransLayerTest, AnswerOneBytePerFiveMsIsTaken) {
  bench.Open();
  bench.Sim().SetFunction(21, 31);
  sim::FocusSimFaults f;
  f.byteMs = 5;
  bench.Sim().SetFaults(f);
  FocusCmd read = Cmd('u', "21");
  ASSERT_EQ(Trans().SendCmd(read), 1);
  EXPECT_EQ(read.answer, "00031");
}

TEST_F(FocusTransLayerTest, NoiseWhileIdleIsReportedAndTheNextCommandWorks) {
  RecordingSink sink;
  bench.Open().SetCommands(&sink);
  ASSERT_TRUE(bench.Sim().SendRaw("xyz\x01"));
  EXPECT_TRUE(WaitUntil([] { return Count(339) >= 1; }));
  // A message on its own while idle goes to the commands.
  ASSERT_TRUE(bench.Sim().SendRaw(sim::FocusControllerSim::FrameMessage("E299")));
  EXPECT_TRUE(WaitUntil([&] { return !sink.Codes().empty(); }));
  EXPECT_EQ(sink.Codes(), std::vector<uint32_t>{99});
  FocusCmd read = Cmd('u', "21");
  EXPECT_EQ(Trans().SendCmd(read), 1);
}

TEST_F(FocusTransLayerTest, StaleAnswerIsDropped) {
  answerSync sync(0);
  const int32_t id = sync.BeginCommand("u221f6", 100);
  sync.SetCommandReady(id - 1, "00004", false);
  EXPECT_EQ(Count(338), 1);
  EXPECT_FALSE(sync.EndCommand(sync.Wait(0).status == platform::WaitStatus::Object, nullptr));
  // After the wait the id moved on: the late answer matches nothing either.
  sync.SetCommandReady(id, "00004", false);
  EXPECT_EQ(Count(338), 2);
}

TEST_F(FocusTransLayerTest, RefusedCommandsSendNothing) {
  bench.Open();
  FocusCmd noRepeats = Cmd('u', "21");
  noRepeats.repeats = 0;
  EXPECT_EQ(Trans().SendCmd(noRepeats), 0);
  FocusCmd tooLong = Cmd('y', "0123456789abcdef");
  EXPECT_EQ(Trans().SendCmd(tooLong), 0);
  EXPECT_EQ(Count(320), 2);
  EXPECT_TRUE(bench.Sim().Frames().empty());
}

TEST_F(FocusTransLayerTest, CloseWhileTheReaderWaitsEndsIt) {
  const int before = platform::Thread::LiveCount();
  bench.Open();
  EXPECT_TRUE(Trans().ReaderRunning());
  platform::SleepMs(30, false);  // the reader is in its one-byte read now
  const int64_t start = PtyPeer::NowMs();
  EXPECT_TRUE(Trans().Close());
  EXPECT_LT(PtyPeer::NowMs() - start, 1000);
  EXPECT_FALSE(Trans().ReaderRunning());
  EXPECT_EQ(platform::Thread::LiveCount(), before);
  EXPECT_EQ(Trans().GetPortName(), "no");
  FocusCmd read = Cmd('u', "21");
  EXPECT_EQ(Trans().SendCmd(read), 0);
  EXPECT_EQ(Count(306), 1);
}

}  // namespace
