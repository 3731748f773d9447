// ORVIX_CONCURRENCY_TEST: the projector API's update and command threads against a
// simulated formatter board, paced by the test in the HwManager's place: whole
// exposures, a cancel while the upload is paused or the command side waits for the
// minimum upload, uploads that wait for a bank change or see one in mid-transfer.
#include "exposure_hw/ProjectorAPI.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/ProjectorTestSupport.h"

namespace {

using projtest::ListHas;
using projtest::MakeStrip;
using projtest::Signalled;

bool Eventually(const std::function<bool()>& cond, int64_t ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ProjectorThreadsTest : public projtest::ProjectorFixture {
 protected:
  void Deploy(const ExposureStrip& strip) {
    ExposureStrip* slot = nullptr;
    ASSERT_EQ(fifo.GetWriteSlot(false, &slot), fifo::kOk);
    *slot = strip;
    fifo.CommitWrite();
  }
  // The HwManager's reset before an exposure (it also empties the strip FIFO).
  void Prepare() { ASSERT_TRUE(api->ResetForNextExposure()); }
  // The HwManager's side up to the command pre-condition.
  void PreCondition(const EXPOSUREJOBSTRUCT& job) {
    ASSERT_TRUE(api->DoPreCondition(job));
    ASSERT_TRUE(Signalled(events->hUpdPreCondDone.get())) << "update pre-condition";
    events->hCmdPreCondReq->Set();
    ASSERT_TRUE(Signalled(events->hCmdPreCondDone.get())) << "command pre-condition";
  }
  // One strip without parallel transmission: pause the upload, start, let the trigger
  // card fire the strip's triggers, time out, wait until it is exposed.
  void PaceStrip(int n, uint32_t triggers) {
    ASSERT_TRUE(Signalled(events->hUpdStripReady.get())) << "strip ready " << n;
    api->PauseUpdate();
    events->hCmdStripStartReq->Set();
    ASSERT_TRUE(Signalled(events->hCmdStripStarted.get())) << "strip started " << n;
    board->InjectTriggers(triggers);
    events->hCmdExposeTimeOut->Set(1);
    ASSERT_TRUE(Signalled(events->hCmdStripReady.get())) << "strip exposed " << n;
  }
  void PostCondition() {
    events->hCmdPostCondReq->Set();
    ASSERT_TRUE(Signalled(events->hCmdReady.get())) << "command ready";
    ASSERT_TRUE(Signalled(events->hUpdReady.get())) << "update ready";
    ASSERT_TRUE(Eventually([&] { return base().GetStatus() == HwStatus::Idle; }));
  }
  // The HwManager's cancel of the projector (its waits shortened to the test's bound).
  void Cancel() {
    ASSERT_TRUE(api->CancelExposure());
    fifo.FinishProducer();
    ASSERT_TRUE(Signalled(events->hUpdCanceled.get())) << "update canceled";
    events->hHwStopReq->Set();
    ASSERT_TRUE(Signalled(events->hHwStopped.get())) << "stopped";
    events->hHwClearReq->Set();
    ASSERT_TRUE(Signalled(events->hHwCleared.get())) << "cleared";
    ASSERT_TRUE(Eventually([&] { return base().GetStatus() == HwStatus::Idle; }));
  }
};

TEST_F(ProjectorThreadsTest, ThreeStripsAreUploadedAndExposedWithTheirImages) {
  StartBoard(4, 0x1000000);
  SetDebug("MinStripsUploadBeforeExposure", 1);
  Make();
  Prepare();
  // 64 DMD lines a strip keep the board's record of shown windows small.
  std::vector<ExposureStrip> strips;
  for (int n = 0; n < 3; ++n) strips.push_back(MakeStrip(n % 2 ? 2 : 1, {30 + 10 * n}, 0, 64));
  for (const ExposureStrip& strip : strips) Deploy(strip);
  fifo.FinishProducer();
  PreCondition(Job(2));
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const uint32_t q = 2 + 30 + 10 * n + 64;
    PaceStrip(n + 1, q);
    // The run of this strip: one window a trigger, all in one bank, and one of them shows
    // the whole image (its memory stays until the next strip starts).
    const auto shown = board->Board().Shown(board->Board().State().runs);
    ASSERT_EQ(shown.size(), q);
    const uint32_t bank = shown[0].image / hw().GetBankSize();
    const std::vector<uint8_t> image(strips[n].GetFirst()->image.get(),
                                     strips[n].GetFirst()->image.get() + strips[n].GetFirst()->imageBytes);
    bool found = false;
    for (const auto& entry : shown) {
      ASSERT_EQ(entry.image / hw().GetBankSize(), bank);
      const std::string rendered = board->Board().RenderFrame(entry);
      const std::vector<uint8_t> frame(rendered.begin(), rendered.end());
      found = found || std::search(frame.begin(), frame.end(), image.begin(), image.end()) != frame.end();
    }
    EXPECT_TRUE(found) << "the strip's image was on the mirrors";
  }
  PostCondition();
  EXPECT_EQ(base().GetTransmissionIndex(), 3u);
  EXPECT_EQ(base().GetExposureIndex(), 3u);
  EXPECT_EQ(base().GetErrorCode(), 0);
  EXPECT_TRUE(TestEnvironment::ListEntries(3809).empty()) << "every strip got its triggers";
  EXPECT_TRUE(TestEnvironment::ListEntries(4500).empty());
  EXPECT_EQ(hw().GetWriteAddress(0), 0u) << "the post-condition empties both banks";
  EXPECT_EQ(hw().GetWriteAddress(1), 0u);
}

TEST_F(ProjectorThreadsTest, CancelWhileTheUploadIsPausedEndsTheUpdateSide) {
  StartBoard(3);
  Make();
  // Old-formatter scroll job: each upload holds the next one until its strip is exposed.
  Prepare();
  for (int n = 0; n < 2; ++n) Deploy(MakeStrip(1, {20}, 0, 64));
  PreCondition(Job(3));
  ASSERT_TRUE(Signalled(events->hUpdStripReady.get()));
  // The second strip's upload now waits in the pause.
  ASSERT_TRUE(Eventually([&] { return hw().PausedUploads() == 1; })) << "second upload held";
  const auto t0 = std::chrono::steady_clock::now();
  Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(hw().PausedUploads(), 0);
  EXPECT_EQ(base().GetTransmissionIndex(), 1u) << "the held strip was not counted";
  EXPECT_TRUE(ListHas(2029, "Event 'hUpdCancelReq' triggered. (Position 4)", Error::DEBUG));

  // The next exposure is not held by the pause the cancelled one left.
  ErrorList::Instance().Clear();
  Prepare();
  Deploy(MakeStrip(1, {20}, 0, 64));
  fifo.FinishProducer();
  PreCondition(Job(3));
  PaceStrip(1, 2 + 20 + 64);
  PostCondition();
  EXPECT_EQ(base().GetErrorCode(), 0);
  EXPECT_TRUE(TestEnvironment::ListEntries(3809).empty());
}

TEST_F(ProjectorThreadsTest, CancelWhileWaitingForTheMinimumUploadStartsNoStrip) {
  StartBoard(4, 0x1000000);
  Make();  // three strips before the first exposure, of which only one comes
  Prepare();
  Deploy(MakeStrip(1, {20}));
  PreCondition(Job(2));
  ASSERT_TRUE(Signalled(events->hUpdStripReady.get()));
  board->ClearReceivedFrames();
  events->hCmdStripStartReq->Set();
  // The command thread waits for more uploads (the manual clock never runs out).
  ASSERT_TRUE(Eventually([&] {
    return HeadStatusTable::Instance().GetEntry(0).command[HeadStatusTable::kProjectorRow].condition ==
           "Waiting for minimum data upload";
  }));
  Cancel();
  EXPECT_TRUE(fmttest::FramesOf(*board, 16).empty()) << "no run started after the cancel";
  EXPECT_FALSE(events->hCmdStripStarted->IsSet());
}

TEST_F(ProjectorThreadsTest, MinimumUploadWaitEndsWithTheThirdStripOrItsTime) {
  Simulated();
  Make();
  PrimeJob(Job(2));
  base().IncTransmissionIndex();
  base().IncTransmissionIndex();
  auto waiting = std::async(std::launch::async, [&] { return api->WaitForMinimumUpload(20000); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout) << "two of three";
  base().IncTransmissionIndex();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  api->ResetForNextExposure();
  base().IncTransmissionIndex();
  auto alone = std::async(std::launch::async, [&] { return api->WaitForMinimumUpload(20000); });
  EXPECT_EQ(alone.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);
  env.Clock().Advance(20000);
  ASSERT_EQ(alone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(alone.get()) << "one strip is too few";

  // Other data kinds do not wait.
  PrimeJob(Job(1));
  EXPECT_TRUE(api->WaitForMinimumUpload(20000));
}

TEST_F(ProjectorThreadsTest, UploadIntoAFullBankWaitsForTheBankChange) {
  StartBoard(4, 0x1000000);
  Make();
  PrimeJob(Job(2));
  hw().SetWriteAdress(0, hw().GetBankSize() - 1024);
  auto upload = std::async(std::launch::async, [&] { return api->Upd_UpdateStrip(MakeStrip(1, {50})); });
  ASSERT_TRUE(Eventually([&] {
    return HeadStatusTable::Instance().GetEntry(0).update[HeadStatusTable::kProjectorRow].stateDescription.rfind(
               "Not enough free memory on Formatter (Bank: 0 free: 1024 required: ", 0) == 0;
  }));
  EXPECT_EQ(upload.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The command thread starts the strip that fills bank 0: bank 1 becomes the write bank.
  FORMATTERSTARTDATA previous;
  previous.runMode = 1;
  previous.unit = 2;
  previous.lastRecord = 0;
  ASSERT_TRUE(hw().StartAt(previous, false));
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(upload.get());
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].runMode, 2u);
}

TEST_F(ProjectorThreadsTest, BankChangeInMidTransferUploadsTheStripAgainInTheNewBank) {
  StartBoard(4, 0x1000000);
  Make();
  PrimeJob(Job(2));
  api->PauseUpdate();
  auto upload = std::async(std::launch::async, [&] { return api->Upd_UpdateStrip(MakeStrip(1, {50})); });
  ASSERT_TRUE(Eventually([&] { return hw().PausedUploads() == 1; }));
  FORMATTERSTARTDATA previous;
  previous.runMode = 1;
  previous.unit = 2;
  previous.lastRecord = 0;
  ASSERT_TRUE(hw().StartAt(previous, false));
  hw().ContinueUpdate();
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(upload.get());
  EXPECT_TRUE(ListHas(2700, "FirstHead\\Bank change during data upload. Starting retry (7)", Error::DEBUG));
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].runMode, 2u) << "the strip lies wholly in bank 1";
  EXPECT_EQ(records[0].instructionAddress, 128 + (768 + 820 - 2) * 128u + 128 + 2048);
}

}  // namespace
