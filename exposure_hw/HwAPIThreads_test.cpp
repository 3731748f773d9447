// ORVIX_CONCURRENCY_TEST: the update and command threads of a hardware API driven
// through its event set by a test pacer in the HwManager's place, also under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/HeadStatusTable.h"
#include "tests/support/TestEnvironment.h"
#include "exposure_hw/HwAPI.h"
#include "strips/RealFifoBufferForExposureStrips.h"
#include "tests/support/FakeHwAPI.h"

namespace {

bool Eventually(const std::function<bool()>& cond, int64_t ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool Signalled(platform::Waitable* w, int64_t ms = 5000) {
  return platform::WaitOne(*w, ms, false).status == platform::WaitStatus::Object;
}

class HwAPIThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadStatusTable::Instance().Reset();
    liveBefore = platform::Thread::LiveCount();
  }
  void TearDown() override { HeadStatusTable::Instance().Reset(); }

  void Start() { api = std::make_unique<FakeHwAPI>(HwType::Projector, 0, &fifo, events, log); }

  void Prepare() { ASSERT_TRUE(api->ResetForNextExposure()); }

  // The head's deployer: one strip into the API's actor FIFO.
  void Deploy(double x) {
    ExposureStrip* slot = nullptr;
    ASSERT_EQ(fifo.GetWriteSlot(false, &slot), fifo::kOk);
    ExposureStrip strip;
    strip.xPos = x;
    DataStrip d;
    d.image = MakePlainStripImage(128);
    d.imageBytes = 128;
    strip.AddDataStrip(d);
    *slot = strip;
    fifo.CommitWrite();
  }

  // The HwManager's side of one exposure up to the command pre-condition (after
  // ResetForNextExposure, which also empties the FIFO).
  void PreCondition() {
    EXPOSUREJOBSTRUCT job;
    job.jobID = 7;
    ASSERT_TRUE(api->DoPreCondition(job));
    ASSERT_TRUE(Signalled(events->hUpdPreCondDone.get())) << "update pre-condition";
    events->hCmdPreCondReq->Set();
    ASSERT_TRUE(Signalled(events->hCmdPreCondDone.get())) << "command pre-condition";
  }

  // One strip: wait until one is uploaded, have it started, let its time run out, wait
  // until it is exposed.
  void PaceStrip(int n) {
    ASSERT_TRUE(Signalled(events->hUpdStripReady.get())) << "strip ready " << n;
    events->hCmdStripStartReq->Set();
    ASSERT_TRUE(Signalled(events->hCmdStripStarted.get())) << "strip started " << n;
    events->hCmdExposeTimeOut->Set(1);
    ASSERT_TRUE(Signalled(events->hCmdStripReady.get())) << "strip exposed " << n;
  }

  void PostCondition() {
    events->hCmdPostCondReq->Set();
    ASSERT_TRUE(Signalled(events->hCmdReady.get())) << "command ready";
    ASSERT_TRUE(Signalled(events->hUpdReady.get())) << "update ready";
    ASSERT_TRUE(Eventually([&] { return api->GetStatus() == HwStatus::Idle; }));
  }

  TestEnvironment env;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  RealFifoBufferForExposureStrips fifo{5, "Projector"};
  std::shared_ptr<HwEventSet> events = std::make_shared<HwEventSet>("FirstHead\\projectorAPI\\");
  int liveBefore = 0;
  std::unique_ptr<FakeHwAPI> api;
};

TEST_F(HwAPIThreadsTest, ThreeStripsPassTheHandShakes) {
  Start();
  Prepare();
  for (double x : {1.0, 2.0, 3.0}) Deploy(x);
  fifo.FinishProducer();
  PreCondition();
  for (int n = 1; n <= 3; ++n) PaceStrip(n);
  PostCondition();

  EXPECT_EQ(log->EntriesStartingWith("Hw.Upd"),
            (std::vector<std::string>{"Hw.Upd_DoPreCondition()", "Hw.Upd_UpdateStrip(1)", "Hw.Upd_UpdateStrip(2)",
                                      "Hw.Upd_UpdateStrip(3)", "Hw.Upd_DoPostCondition()"}));
  EXPECT_EQ(log->EntriesStartingWith("Hw.Cmd"),
            (std::vector<std::string>{"Hw.Cmd_DoPreCondition()", "Hw.Cmd_ExposeStrip()", "Hw.Cmd_ExposeStrip()",
                                      "Hw.Cmd_ExposeStrip()", "Hw.Cmd_DoPostCondition()"}));
  EXPECT_EQ(log->Count("Hw.Cnc"), 0);
  EXPECT_EQ(api->GetTransmissionIndex(), 3u);
  EXPECT_EQ(api->GetExposureIndex(), 3u);
  EXPECT_FALSE(events->hUpdStripReady->IsSet());
  EXPECT_FALSE(events->hUpdCanceled->IsSet());
  EXPECT_EQ(api->GetErrorCode(), 0);
  EXPECT_EQ(fifo.Count(), 0);
  EXPECT_EQ(HeadStatusTable::Instance().GetEntry(0).stripCounters[HeadStatusTable::kProjectorRow], 3);
  EXPECT_TRUE(TestEnvironment::ListEntries(4500).empty());

  // The API is ready for the next exposure at once.
  Prepare();
  Deploy(4.0);
  PreCondition();
  fifo.FinishProducer();
  PaceStrip(4);
  PostCondition();
  EXPECT_EQ(api->GetTransmissionIndex(), 1u);
}

TEST_F(HwAPIThreadsTest, CancelAtTheSecondStripEndsIdle) {
  Start();
  Prepare();
  Deploy(1.0);
  Deploy(2.0);
  PreCondition();
  PaceStrip(1);
  ASSERT_TRUE(Signalled(events->hUpdStripReady.get()));
  events->hCmdStripStartReq->Set();
  ASSERT_TRUE(Signalled(events->hCmdStripStarted.get()));

  // The HwManager's cancel: every API to cancel request, the deployer ends its FIFO,
  // then the stop and clear hand-shakes.
  ASSERT_TRUE(api->CancelExposure());
  fifo.FinishProducer();
  ASSERT_TRUE(Signalled(events->hUpdCanceled.get())) << "update canceled";
  events->hHwStopReq->Set();
  ASSERT_TRUE(Signalled(events->hHwStopped.get())) << "stopped";
  events->hHwClearReq->Set();
  ASSERT_TRUE(Signalled(events->hHwCleared.get())) << "cleared";
  ASSERT_TRUE(Eventually([&] { return api->GetStatus() == HwStatus::Idle; }));

  EXPECT_EQ(log->Count("Hw.Cmd_ExposeStrip"), 2);
  EXPECT_EQ(log->Count("Hw.Cnc_Stop"), 1);
  EXPECT_EQ(log->Count("Hw.Cnc_Clear"), 1);
  EXPECT_EQ(log->Count("Hw.Cmd_DoPostCondition"), 0);
  EXPECT_EQ(log->Count("Hw.Upd_DoPostCondition"), 0);
  EXPECT_FALSE(events->hUpdReady->IsSet());
  EXPECT_FALSE(events->hCmdReady->IsSet());
  EXPECT_TRUE(TestEnvironment::ListEntries(4500).empty());
  const HeadStatusEntry entry = HeadStatusTable::Instance().GetEntry(0);
  EXPECT_EQ(entry.command[HeadStatusTable::kProjectorRow].statusText, "Command idle");

  // And the next exposure runs normally.
  Prepare();
  Deploy(3.0);
  fifo.FinishProducer();
  PreCondition();
  PaceStrip(3);
  PostCondition();
}

TEST_F(HwAPIThreadsTest, AnExposureWithoutStripsAndAFailedUpload) {
  Start();
  Prepare();
  fifo.FinishProducer();
  PreCondition();
  PostCondition();
  EXPECT_EQ(log->Count("Hw.Cmd_ExposeStrip"), 0);
  EXPECT_EQ(log->Count("Hw.Cmd_DoPostCondition"), 1);

  // A failed upload frees its strip and ends the strips; the exposure still ends normally.
  log->Clear();
  api->failUploadAt = 2.0;
  Prepare();
  for (double x : {1.0, 2.0, 3.0}) Deploy(x);
  fifo.FinishProducer();
  PreCondition();
  PaceStrip(1);
  PostCondition();
  EXPECT_EQ(log->EntriesStartingWith("Hw.Upd_UpdateStrip"),
            (std::vector<std::string>{"Hw.Upd_UpdateStrip(1)", "Hw.Upd_UpdateStrip(2)"}));
  EXPECT_EQ(api->GetTransmissionIndex(), 1u);
  EXPECT_EQ(fifo.Count(), 1);  // the third was never taken
}

TEST_F(HwAPIThreadsTest, DestructorWithAnUploadInProgressEndsWithinTheBound) {
  platform::Event gate(platform::Event::Reset::Manual);
  platform::Event entered(platform::Event::Reset::Manual);
  Start();
  api->uploadGate = &gate;
  api->uploadEntered = &entered;
  Prepare();
  Deploy(1.0);
  // The first upload runs while the command side still waits for its pre-condition.
  EXPOSUREJOBSTRUCT job;
  ASSERT_TRUE(api->DoPreCondition(job));
  ASSERT_TRUE(Signalled(&entered));
  const auto started = std::chrono::steady_clock::now();
  api.reset();
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(tookMs, 2200);
  EXPECT_EQ(platform::Thread::LiveCount(), liveBefore);
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
}

// A device call that ignores the exit request: the thread is reported and let go on its
// own share of the state; when the call returns it ends without touching the API.
TEST_F(HwAPIThreadsTest, AThreadThatDoesNotEndIsReportedAndKeptAlive) {
  platform::Event gate(platform::Event::Reset::Manual);
  platform::Event entered(platform::Event::Reset::Manual);
  Start();
  api->uploadGate = &gate;
  api->uploadEntered = &entered;
  api->blockHard = true;
  api->endBounds = {20, 20};
  Prepare();
  Deploy(1.0);
  PreCondition();
  ASSERT_TRUE(Signalled(&entered));
  api.reset();
  const auto reports = TestEnvironment::ListEntries(736);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "FirstHead\\Projector HWUpdateThread");
  EXPECT_EQ(platform::Thread::LiveCount(), liveBefore + 1);
  gate.Set();
  EXPECT_TRUE(Eventually([&] { return platform::Thread::LiveCount() == liveBefore; }));
}

}  // namespace
