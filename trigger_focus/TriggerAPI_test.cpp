// ORVIX_CONCURRENCY_TEST: the trigger API's settings and slots: the registry values with
// their defaults and bad texts, the plate type's offset, time or position paced lines,
// the minimum upload, the software triggers and their bound, the upload
// pause and a cancel during an upload (the API's own threads at work). A card in
// simulation mode where no card is needed, else a TR8 card in the simulated world.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Event.h"
#include "sim/world/SimWorld.h"
#include "tests/support/FakeExposureStripFifo.h"
#include "tests/support/ForwardingPacer.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TriggerAPITestSupport.h"
#include "trigger_focus/TriggerAPI.h"

namespace {

using sim::world::SimWorld;
using triggercard::Tr8Instruction;

const std::string& kKey = trigtest::kTriggerKey;

bool Reported(int32_t code, const std::string& text, uint32_t level = 0) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo().find(text) != std::string::npos && (level == 0 || e.GetLevel() == level)) return true;
  return false;
}

// Polls (real time) until done() or about ten seconds passed.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

DataStrip ImageStrip(int32_t validLines) {
  DataStrip ds;
  ds.image = MakePlainStripImage(16);
  ds.imageBytes = 16;
  ds.validLines = validLines;
  ds.imageStartY = 10'000;
  ds.imageEndY = 10'000 + validLines * 10.0;
  ds.stepStartY = 0;
  ds.stepEndY = 1.0e9;
  ds.exposureSpeed = 50'000;
  return ds;
}

ExposureStrip StripOf(int32_t validLines) {
  ExposureStrip s;
  s.direction = 1;
  s.linePitch = 10;
  s.xPos = 1000;
  s.usedDMDLines = 512;
  s.dutyCycle = 1.0;
  s.positionType = ExposureStrip::MIDDLE;
  s.AddDataStrip(ImageStrip(validLines));
  return s;
}

using trigtest::JobOf;

// ---- a card in simulation mode, time from a stepping pacer ------------------------------

class TriggerAPISimulatedTest : public ::testing::Test {
 protected:
  TriggerAPISimulatedTest() {
    trigtest::WriteCardSettings(trigtest::Card::Tr8, false);
  }
  ~TriggerAPISimulatedTest() override { api.reset(); }
  TriggerAPI& Make() {
    api.reset();
    api = std::make_unique<TriggerAPI>(0, &fifo, std::make_shared<HwEventSet>("FirstHead\\triggerAPI\\"), nullptr,
                                       nullptr, &pacer);
    return *api;
  }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
  FakeExposureStripFifo fifo;
  std::unique_ptr<TriggerAPI> api;
};

TEST_F(TriggerAPISimulatedTest, LineOffsetAndDelayTextsSplitBySignInTheCLocale) {
  struct Case {
    const char* lineOffset;  // null: missing
    double up;
    double down;
    bool reportedAsNoNumber;
  };
  const Case cases[] = {
      {"-12.5", -12.5, 0, false}, {"0", 0, 0, false},   {" 7.25 ", 0, 7.25, false},
      {"1,5", 0, 0, true},        {"abc", 0, 0, true},  {nullptr, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lineOffset != nullptr ? c.lineOffset : "missing");
    ErrorList::Instance().Clear();
    RegistryAccess r;
    r.DeleteValue(kKey, "LineOffset[um]");
    if (c.lineOffset != nullptr) r.WriteString(kKey, "LineOffset[um]", std::string_view(c.lineOffset));
    r.WriteString(kKey, "SignalDelay[ms]", std::string_view("0.5"));
    Make();
    EXPECT_EQ(api->GetSettings().lineOffsetUp, c.up);
    EXPECT_EQ(api->GetSettings().lineOffsetDown, c.down);
    EXPECT_EQ(api->GetSettings().signalDelay, 0.5);
    EXPECT_EQ(Reported(402, "is no number; 0 is used"), c.reportedAsNoNumber);
    if (c.lineOffset == nullptr) {
      EXPECT_TRUE(Reported(402, kKey + "LineOffset[um]", Error::WARNING));
      std::string text;
      ASSERT_TRUE(r.ReadString(kKey, "LineOffset[um]", text, false));
      EXPECT_EQ(text, "0");
    }
  }
}

TEST_F(TriggerAPISimulatedTest, PauseOptionIsReadAndAnnounced) {
  RegistryAccess r;
  Make();
  EXPECT_FALSE(api->GetSettings().pauseUpdateAllowed);
  EXPECT_TRUE(Reported(402, kKey + "PauseUpdateAllowed[bool]", Error::WARNING));
  EXPECT_TRUE(Reported(2029, "FirstHead\\ Triggercard: Option 'PauseUpdateAllowed[bool]' is not active.", Error::INFO));
  r.WriteDword(kKey, "PauseUpdateAllowed[bool]", 1);
  Make();
  EXPECT_TRUE(api->GetSettings().pauseUpdateAllowed);
  EXPECT_TRUE(Reported(2029,
                       "FirstHead\\ Triggercard: Option 'PauseUpdateAllowed[bool]' is active. (Data upload will stop "
                       "during strip exposure)"));
}

TEST_F(TriggerAPISimulatedTest, PlateTypeOffsetIsReadPerJobAndWrittenWhenMissing) {
  Make();
  const std::string plateKey = kKey + "PlateTypeLineOffset[um]\\";
  EXPECT_TRUE(api->DoPreCondition(JobOf(3, "  Alu 7 ")));
  EXPECT_TRUE(Reported(402, plateKey + "Alu 7", Error::INFO));
  RegistryAccess r;
  std::string text;
  ASSERT_TRUE(r.ReadString(plateKey, "Alu 7", text, false));
  EXPECT_EQ(text, "0");

  r.WriteString(plateKey, "Alu 7", std::string_view("-3.5"));
  api->ResetForNextExposure();
  api->DoPreCondition(JobOf(3, "Alu 7"));
  EXPECT_EQ(api->GetSettings().plateTypeOffsetUp, -3.5);
  EXPECT_EQ(api->GetSettings().plateTypeOffsetDown, 0.0);

  // A plate-type text cannot reach another key.
  api->ResetForNextExposure();
  api->DoPreCondition(JobOf(3, "..\\..\\Evil"));
  EXPECT_FALSE(r.ReadString(kKey, "Evil", text, false));
  EXPECT_TRUE(r.ReadString(plateKey, ".._.._Evil", text, false));
}

TEST_F(TriggerAPISimulatedTest, InstalledHardwareChoosesTimeOrPositionPacedLines) {
  struct Case {
    HwType installed;
    uint32_t lineCommand;
  };
  const Case cases[] = {{HwType::Trigger, triggercard::kCommandRelativeTime},
                        {HwType::Trigger | HwType::XYDrive, triggercard::kCommandPositionGE}};
  Make();
  for (const Case& c : cases) {
    api->SetInstalledHardware(c.installed);
    ExposureStrip strip = StripOf(100);
    int32_t appended = 0;
    ASSERT_TRUE(api->BuildStripList(strip, JobOf(3), appended));
    int lineSlots = 0;
    int positionWaits = 0;
    for (int32_t i = 0; i < api->Commands().GetCount(); ++i) {
      const Tr8Instruction& s = *api->Commands().Tr8Slot(i);
      const bool lineTime = s.time == api->Commands().GetOnTicks() || s.time == api->Commands().GetOffTicks();
      if (s.trigger == c.lineCommand && (s.trigger != triggercard::kCommandRelativeTime || lineTime)) ++lineSlots;
      if (s.trigger == triggercard::kCommandPositionGE || s.trigger == triggercard::kCommandPositionLE) ++positionWaits;
    }
    EXPECT_EQ(lineSlots, 2 * 612);
    if (c.lineCommand == triggercard::kCommandRelativeTime) {
      EXPECT_EQ(positionWaits, 0);
    }
    api->Commands().DiscardList();
  }
}

TEST_F(TriggerAPISimulatedTest, MinimumUploadWaitsOnlyForScrolledJobs) {
  Make();
  ASSERT_TRUE(api->DoPreCondition(JobOf(3)));
  int64_t start = pacer.NowMs();
  EXPECT_TRUE(api->WaitForMinimumUpload(20000));
  EXPECT_EQ(pacer.NowMs(), start) << "at once for fileKind 3";

  ASSERT_TRUE(Eventually([&] { return api->GetStatus() != HwStatus::Start; }));
  api->ResetForNextExposure();
  ASSERT_TRUE(api->DoPreCondition(JobOf(2)));
  start = pacer.NowMs();
  EXPECT_FALSE(api->WaitForMinimumUpload(20000)) << "no strip went over";
  EXPECT_GE(pacer.NowMs() - start, 20000);
  EXPECT_TRUE(Reported(2029, "Trigger::HwCommandThreadRoutine: TransmissionIndex after wait: 0 (ExposureIndex: 0)"));
}

TEST_F(TriggerAPISimulatedTest, TimeTestTriggerRunsUntil814) {
  Make();
  std::thread test([&] { api->ExecuteCommand(813); });
  ASSERT_TRUE(Eventually([&] { return Reported(2029, "Start sleeping 5000 ms while TriggerTest running"); }));
  EXPECT_TRUE(api->IsTestTriggerRunning());
  api->ExecuteCommand(814);
  test.join();
  EXPECT_FALSE(api->IsTestTriggerRunning());
}

// ---- a TR8 card in the simulated world --------------------------------------------------

// The world's pacer, counting the sleeps of the upload's pause poll; each of them also
// takes a real millisecond, so that the test's continue falls inside one.
class CountingPacer : public ForwardingPacer {
 public:
  using ForwardingPacer::ForwardingPacer;
  void SleepMs(int64_t ms) override {
    if (ms == TriggerCardDevice::kPausePollMs) {
      ++pausePolls;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ForwardingPacer::SleepMs(ms);
  }
  std::atomic<int> pausePolls{0};
};

class TriggerAPIWorldTest : public ::testing::Test {
 protected:
  TriggerAPIWorldTest() {
    trigtest::WriteCardSettings(trigtest::Card::Tr8, true);
    world = std::make_unique<SimWorld>(testworld::WorldOf(SimWorld::Cards::Tr8, 1));
  }
  ~TriggerAPIWorldTest() override { api.reset(); }
  TriggerAPI& Make(bool pauseAllowed) {
    RegistryAccess().WriteDword(kKey, "PauseUpdateAllowed[bool]", pauseAllowed ? 1 : 0);
    api.reset();
    pacer = std::make_unique<CountingPacer>(world->Pacer());
    api = std::make_unique<TriggerAPI>(0, &fifo, std::make_shared<HwEventSet>("FirstHead\\triggerAPI\\"), nullptr,
                                       nullptr, pacer.get());
    return *api;
  }
  TriggerCardDevice& Device() { return *api->Commands().GetTr8Card()->GetDevice(); }

  TestEnvironment env;
  std::unique_ptr<SimWorld> world;
  FakeExposureStripFifo fifo;
  std::unique_ptr<CountingPacer> pacer;
  std::unique_ptr<TriggerAPI> api;
};

TEST_F(TriggerAPIWorldTest, PausedUploadResumesAfterTheContinue) {
  Make(false);
  api->PauseInstructionUpload();
  EXPECT_FALSE(Device().IsUploadPaused()) << "pausing not allowed";

  Make(true);
  ExposureStrip strip = StripOf(100);
  int32_t appended = 0;
  ASSERT_TRUE(api->BuildStripList(strip, JobOf(3), appended));
  api->PauseInstructionUpload();
  EXPECT_TRUE(Device().IsUploadPaused());
  std::atomic<int> pollsWhenDone{-1};
  std::thread uploader([&] {
    api->Commands().UploadInstructions(false);
    pollsWhenDone = pacer->pausePolls.load();
  });
  ASSERT_TRUE(Eventually([&] { return pacer->pausePolls.load() >= 3; }));
  EXPECT_EQ(pollsWhenDone.load(), -1) << "held while paused";
  const int pollsAtContinue = pacer->pausePolls.load();
  api->ContinueInstructionUpload();
  uploader.join();
  EXPECT_FALSE(Device().IsUploadPaused());
  // At most the poll that was under way when the continue came: within 50 ms.
  EXPECT_LE(pollsWhenDone.load() - pollsAtContinue, 1);
  EXPECT_GT(api->Commands().GetUploaded(), 0);
}

TEST_F(TriggerAPIWorldTest, SoftwareTriggersAreTakenOrBounded) {
  Make(false);
  {
    SCOPED_TRACE("the card takes both triggers of the pre-condition list");
    api->Commands().AddTriggersForPreCondition(1);
    while (api->Commands().UploadInstructions(false) >= 0) {
    }
    EXPECT_TRUE(api->Cmd_DoPreCondition());
    bool ready = false;
    EXPECT_TRUE(api->Cmd_IsExposureReady(ready));
    EXPECT_TRUE(ready);
    EXPECT_EQ(api->GetErrorCode(), 0);
  }
  // A card that never takes its trigger fails the API at the bound: the card is named
  // while the head has its strips (or the job's are all taken); a head whose strip FIFO
  // ran dry names its producer instead, never only the card.
  struct Stuck {
    const char* name;
    bool stripAtHand;
    bool ended;
    int32_t code;
    const char* text;
    int32_t notReported;
  };
  const Stuck stuck[] = {
      {"a strip at hand", true, false, 4108, "FirstHead\\ TriggerAPI: the card did not take its software trigger within ", 440},
      {"the job's strips all taken", false, true, 4108, "FirstHead\\ TriggerAPI: the card did not take its software trigger within ", 440},
      {"a starving head", false, false, 440, "Head 1: Consumer thread", 4108},
  };
  ExposureStrip strip = StripOf(10);
  for (const Stuck& c : stuck) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    fifo.Reset();
    if (c.stripAtHand) fifo.Push(&strip);
    fifo.endOfData = c.ended;
    Make(false);
    const int64_t start = world->NowUs();
    EXPECT_FALSE(api->Cmd_DoPreCondition());
    EXPECT_GE(world->NowUs() - start, api->Commands().SoftwareTriggerBoundMs() * 1000);
    EXPECT_EQ(api->GetErrorCode(), c.code);
    EXPECT_TRUE(Reported(c.code, c.text, Error::FATAL));
    EXPECT_TRUE(TestEnvironment::ListEntries(c.notReported).empty());
  }
}

// The trigger waits end on their caller's cancel at once, long before the bound, with
// no error: the manager's (the last trigger of a strip) and the command thread's.
TEST_F(TriggerAPIWorldTest, ACancelEndsTheTriggerWaitsAtOnce) {
  Make(false);
  ExposureStrip strip = StripOf(10);
  fifo.Push(&strip);
  platform::Event managerCancel(platform::Event::Reset::Manual);
  managerCancel.Set();
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"the last trigger", [&] { api->SetLastTrigger(&managerCancel); }},
      {"a strip's start", [&] {
         api->Events().hCmdCancelReq->Set();
         EXPECT_FALSE(api->Cmd_ExposeStrip());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int64_t start = world->NowUs();
    step.run();
    EXPECT_LE(world->NowUs() - start, TriggerAPI::kTriggerPollMs * 1000);
    EXPECT_TRUE(api->Commands().IsSWTriggerWaiting()) << "the card never takes it";
    EXPECT_EQ(api->GetErrorCode(), 0);
    EXPECT_TRUE(TestEnvironment::ListEntries(4108).empty());
  }
}

TEST_F(TriggerAPIWorldTest, CancelDuringAnUploadEndsItWithFalse) {
  Make(false);
  // The card waits at the first strip's first line, so the second strip finds no room.
  ExposureStrip first = StripOf(39'000);
  ExposureStrip second = StripOf(39'000);
  fifo.Push(&first);
  fifo.Push(&second);
  ASSERT_TRUE(api->DoPreCondition(JobOf(3)));
  ASSERT_TRUE(Eventually([&] { return api->GetTransmissionIndex() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  api->Events().hUpdCancelReq->Set();
  ASSERT_TRUE(Eventually([&] { return Reported(2029, "TriggerAPI: Event 'hUpdCancelReq' triggered. (Position 16)"); }));
  EXPECT_TRUE(Reported(2029, "TriggerAPI::Upd_UpdateStrip (Abort) \tFirstHead\\\t"));
  EXPECT_EQ(api->GetTransmissionIndex(), 1u);
}

}  // namespace
