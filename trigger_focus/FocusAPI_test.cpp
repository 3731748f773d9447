// ORVIX_CONCURRENCY_TEST: the focus API on its own update and command threads against the
// simulated focus controller on a pseudo-terminal. The test plays the head's HwManager:
// it starts the exposure, writes the strips into the API's actor FIFO, requests each
// strip's start and ends each strip, on the manual clock.
#include "trigger_focus/FocusAPI.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/HeadStatusTable.h"
#include "app/LogFile.h"
#include "platform/Waitable.h"
#include "strips/RealFifoBufferForExposureStrips.h"
#include "tests/support/FocusTestBench.h"

namespace {

const std::string kRoot = kRegistryRootKey;
const std::string kFocusKey = FocusTestBench::kKey;
const std::string kDirectionKey = kFocusKey + "DirectionOffset\\";
const std::string kCompensationKey = kFocusKey + "ShiftCompensation\\";

bool Reported(int32_t code, uint32_t level, const std::string& infoPart = {}) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetLevel() == level && e.GetInfo().find(infoPart) != std::string::npos) return true;
  return false;
}

bool Signalled(platform::Waitable& w) {
  return platform::WaitOne(w, 10000, false).status == platform::WaitStatus::Object;
}

bool Eventually(const std::function<bool()>& cond, int64_t ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One strip of the job: its place, direction, light and covered pixels.
struct StripShape {
  int32_t positionType = ExposureStrip::MIDDLE;
  int32_t direction = ExposureStrip::kForward;
  int32_t focus = 0;
  float light = 1.0f;
  int64_t exposedPixels = 0;
};

ExposureStrip MakeStrip(const StripShape& shape, int index) {
  ExposureStrip strip;
  strip.positionType = shape.positionType;
  strip.direction = shape.direction;
  strip.light = shape.light;
  strip.xPos = 1000.0 * index;
  DataStrip data;
  data.stepStartY = 10000;
  data.stepEndY = 40000;
  data.focus = shape.focus;
  data.exposedPixels = shape.exposedPixels;
  strip.AddDataStrip(data);
  return strip;
}

// The values of the 'f' frames the controller received, each with whether a deviation
// read (T+1, the wait for the focus) followed it before the next step.
struct FocusStep {
  int value;
  bool waited;
};

std::vector<FocusStep> FocusSteps(const std::vector<std::string>& frames) {
  std::vector<FocusStep> steps;
  for (const std::string& f : frames) {
    if (f.size() >= 2 && f[0] == 'f') {
      const size_t length = static_cast<size_t>(f[1] - '0');
      steps.push_back({std::stoi(f.substr(2, length)), false});
    } else if (!steps.empty() && f.rfind("u221", 0) == 0) {
      steps.back().waited = true;
    }
  }
  return steps;
}

class FocusAPITest : public ::testing::Test {
 protected:
  FocusAPITest() : pacer(bench.Env().Clock()), stripFifo(32, "FirstHead\\Focus\\") {
    RegistryAccess r;
    r.WriteDword(kFocusKey, "PrePosition[steps]", 25000);
    r.WriteDword(kRoot + "Heads\\FirstHead\\DebugOptions\\", "AdditionalExposureTimeout[ms]", 0);
    HeadStatusTable::Instance().Reset();
    job.jobID = 77;
    std::snprintf(job.fileName, sizeof job.fileName, "%s", "/jobs/plate.tif");
    std::snprintf(job.plateTypeName, sizeof job.plateTypeName, "%s", "P");
    job.plateTypeBlock[0].focusValue = 1500;
    job.plateTypeBlock[0].wattCount = 100.0f;
  }

  ~FocusAPITest() override {
    api.reset();
    HeadStatusTable::Instance().Reset();
  }

  // Builds the API (the settings are read now) and powers the controller on.
  FocusAPI& Make(bool powerOn = true) {
    FocusAPI::Options options;
    options.commands.pacer = &pacer;
    options.commands.versionTimeoutMs = 100;
    events = std::make_shared<HwEventSet>("FirstHead\\focusAPI\\");
    api = std::make_unique<FocusAPI>(kFirstHead, &stripFifo, events, bench.Engine(), options);
    constructedAt = bench.Env().Clock().NowMs();
    if (powerOn) {
      EXPECT_TRUE(api->PowerOn());
    }
    return *api;
  }

  // The HwManager's part up to the first strip start: both sides' pre-conditions, the
  // strips in the actor FIFO, then its end of data.
  void StartExposure(const std::vector<StripShape>& strips) {
    api->ResetForNextExposure();
    ASSERT_TRUE(api->DoPreCondition(job));
    for (size_t i = 0; i < strips.size(); ++i) {
      ExposureStrip* slot = nullptr;
      ASSERT_EQ(stripFifo.GetWriteSlot(false, &slot), fifo::kOk);
      *slot = MakeStrip(strips[i], static_cast<int>(i));
      stripFifo.CommitWrite();
    }
    stripFifo.SetEndOfData();
    events->hCmdPreCondReq->Set();
    ASSERT_TRUE(Signalled(*events->hCmdPreCondDone));
    ASSERT_TRUE(Eventually([&] { return api->GetTransmissionIndex() == strips.size(); }));
    bench.Sim().ClearFrames();
  }

  // One strip: its start (Cmd_ExposeStrip, OnStripStarted), its exposure time on the
  // clock, its end (the compensation's reading of the strip).
  // endAt: the strip ends at that clock reading instead, whatever its start took.
  void ExposeStrip(int64_t stripMs, std::optional<int64_t> endAt = std::nullopt) {
    events->hCmdStripStartReq->Set();
    ASSERT_TRUE(Signalled(*events->hCmdStripStarted));
    events->hCmdExposeTimeOut->Set(0);
    ASSERT_TRUE(Signalled(*events->hCmdStripReady));
    if (endAt) stripMs = *endAt - bench.Env().Clock().NowMs();
    ASSERT_GE(stripMs, 0);
    bench.Env().Clock().Advance(stripMs);
    api->CompensateFocusShift();
  }

  void EndExposure() {
    ASSERT_TRUE(Signalled(*events->hUpdReady));
    events->hCmdPostCondReq->Set();
    ASSERT_TRUE(Signalled(*events->hCmdReady));
    EXPECT_TRUE(api->DoPostCondition());
  }

  // Service code 12 on a controller that answers again at once; when it started.
  int64_t StartCalibration() {
    sim::FocusSimModel model;
    model.calibrationMs = 0;
    bench.Sim().SetModel(model);
    Make();
    const int64_t start = bench.Env().Clock().NowMs();
    EXPECT_TRUE(api->TestCommunication(12, 0));
    return start;
  }

  static std::string CompensationLog() {
    return TestEnvironment::ReadFile(LogFile::DailyPath(".\\logs\\FocusCompensation1_.csv", 1));
  }

  FocusTestBench bench;
  platform::SteppingDrivePacer pacer;
  RealFifoBufferForExposureStrips stripFifo;
  std::shared_ptr<HwEventSet> events;
  std::unique_ptr<FocusAPI> api;
  EXPOSUREJOBSTRUCT job;
  int64_t constructedAt = 0;
};

TEST_F(FocusAPITest, FirstStripStepsToTheJobFocusOnceAndWaits) {
  Make();
  StartExposure({{ExposureStrip::FIRST}, {}, {}, {ExposureStrip::LAST}});
  for (int i = 0; i < 4; ++i) ExposeStrip(100);
  const std::vector<FocusStep> steps = FocusSteps(bench.Sim().Frames());
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].value, 1500);
  EXPECT_TRUE(steps[0].waited);
  EXPECT_EQ(api->LastCommanded(), 1500);
  EXPECT_TRUE(Reported(339, Error::INFO));  // the encoder value is logged after the step
  EndExposure();
  EXPECT_EQ(api->GetErrorCode(), 0);
}

TEST_F(FocusAPITest, DirectionOffsetsByScrollDirectionAndWaitSetting) {
  struct Case {
    const char* name;
    uint32_t waitNonFirst;
  };
  for (const Case& k : {Case{"Wait 1", 1}, Case{"Wait 0", 0}}) {
    SCOPED_TRACE(k.name);
    RegistryAccess r;
    r.WriteString(kDirectionKey, "ToTop", "20");
    r.WriteString(kDirectionKey, "ToBottom", " -30");
    r.WriteDword(kDirectionKey, "Wait[bool]", k.waitNonFirst);
    Make();
    StartExposure({{ExposureStrip::FIRST, ExposureStrip::kForward},
                   {ExposureStrip::MIDDLE, ExposureStrip::kBackward},
                   {ExposureStrip::MIDDLE, ExposureStrip::kForward},
                   {ExposureStrip::LAST, ExposureStrip::kBackward, 1600}});
    for (int i = 0; i < 4; ++i) ExposeStrip(100);
    const std::vector<FocusStep> steps = FocusSteps(bench.Sim().Frames());
    // The first strip: the job's focus, then its own offset value; the last strip has a
    // focus of its own (1600) and gets the backward offset on it.
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].value, 1500);
    EXPECT_TRUE(steps[0].waited);
    EXPECT_EQ(steps[1].value, 1520);
    EXPECT_TRUE(steps[1].waited);  // the first strip always waits
    const int expected[] = {1470, 1520, 1570};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(steps[2 + i].value, expected[i]);
      EXPECT_EQ(steps[2 + i].waited, k.waitNonFirst != 0);
    }
    EndExposure();
    api.reset();
  }
}

TEST_F(FocusAPITest, OffsetTextThatIsNoNumberIsReportedAndTakenAsZero) {
  RegistryAccess r;
  r.WriteString(kDirectionKey, "ToTop", "2O");
  r.WriteString(kDirectionKey, "ToBottom", "-30");
  Make();
  EXPECT_TRUE(Reported(402, Error::WARNING, "ToTop: \"2O\" is no number"));
  StartExposure({{ExposureStrip::FIRST, ExposureStrip::kForward}, {ExposureStrip::LAST, ExposureStrip::kBackward}});
  ExposeStrip(100);
  ExposeStrip(100);
  const std::vector<FocusStep> steps = FocusSteps(bench.Sim().Frames());
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].value, 1500);  // forward: no offset and no second step
  EXPECT_EQ(steps[1].value, 1470);
  EndExposure();
}

class FocusCompensationTest : public FocusAPITest {
 protected:
  static constexpr int32_t kTimeConstant = 1000;
  // 768 lines of 1024 pixels at light 1: coverage 1.
  static constexpr int64_t kFullCoverage = 768 * 1024;

  FocusCompensationTest() {
    RegistryAccess r;
    r.WriteDword(kCompensationKey, "IsActive[bool]", 1);
    r.WriteDword(kCompensationKey, "TimeConstant[ms]", kTimeConstant);
    r.WriteString(kCompensationKey, "FocusShiftConstant", "2000");
    // k = wattCount 100 x 2000: a coverage of 1 per second is worth 200 focus steps.
  }
};

TEST_F(FocusCompensationTest, FocusFollowsTheLightWithAFirstOrderLag) {
  Make();
  // Strip 1 ends exactly one time constant after the construction (the time base).
  StartExposure({{ExposureStrip::FIRST, ExposureStrip::kForward, 0, 1.0f, kFullCoverage},
                 {ExposureStrip::MIDDLE, ExposureStrip::kBackward, 0, 1.0f, 0},
                 {ExposureStrip::LAST, ExposureStrip::kForward, 0, 0.5f, kFullCoverage}});
  ExposeStrip(0, constructedAt + kTimeConstant);
  EXPECT_EQ(api->Duration(), kTimeConstant);
  EXPECT_DOUBLE_EQ(api->Rate(), 1.0 / kTimeConstant);
  // Strip 2 starts: 63.2 % of the way from 1500 to k x 0.001 + 1500 = 1700.
  ExposeStrip(20);
  const double second = (1.0 - std::exp(-1.0)) * 200.0 + 1500.0;
  EXPECT_NEAR(api->LastFocus(), second, 1e-9);
  EXPECT_NEAR(api->LastFocus(), 1626.424, 0.001);
  EXPECT_EQ(api->LastCommanded(), 1626);
  // Strip 3 starts after strip 2 (no light) lasted 20 ms: a change of 2.5 steps, below
  // the minimum of 5: nothing sent, but the focus reached moves.
  ExposeStrip(10);
  const double third = (1.0 - std::exp(-20.0 / kTimeConstant)) * (1500.0 - second) + second;
  EXPECT_NEAR(api->LastFocus(), third, 1e-9);
  EXPECT_EQ(api->LastCommanded(), 1626);

  const std::vector<FocusStep> steps = FocusSteps(bench.Sim().Frames());
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].value, 1500);
  EXPECT_TRUE(steps[0].waited);
  EXPECT_EQ(steps[1].value, 1626);
  EXPECT_FALSE(steps[1].waited);  // compensation steps never wait
  EndExposure();

  // The header at the exposure's start, then per strip its start's new focus and its
  // end's index, rate and duration.
  const std::string log = CompensationLog();
  const std::regex header(
      "/jobs/plate\\.tif\n\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2};\nEnergy;100\\.000000;Focus;1500;\n\n"
      "StripID;Coverage;Duration;New focus;\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, header, std::regex_constants::match_continuous)) << log;
  const std::string rows = log.substr(static_cast<size_t>(m.length(0)));
  char expected[256];
  std::snprintf(expected, sizeof expected, "1500.000;\n1;%f;%d;%0.3f;\n2;%f;%d;%0.3f;\n3;%f;%d;", 1.0 / kTimeConstant,
                kTimeConstant, second, 0.0, 20, third, 0.5 / 10, 10);
  EXPECT_EQ(rows, expected);
}

TEST_F(FocusCompensationTest, SpecialJobsAreNotCompensatedButFollowTheirStrips) {
  job.jobFlags = EXPOSUREJOBSTRUCT::kJobFlagSpecial;
  Make();
  StartExposure({{ExposureStrip::FIRST, ExposureStrip::kForward, 0, 1.0f, kFullCoverage},
                 {ExposureStrip::MIDDLE, ExposureStrip::kForward, 1800, 1.0f, 0},
                 {ExposureStrip::LAST, ExposureStrip::kForward, 0, 1.0f, 0}});
  ExposeStrip(0, constructedAt + kTimeConstant);
  ExposeStrip(100);
  ExposeStrip(100);
  const std::vector<FocusStep> steps = FocusSteps(bench.Sim().Frames());
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].value, 1500);
  EXPECT_EQ(steps[1].value, 1800);
  EXPECT_TRUE(Reported(2029, Error::DEBUG, "No focus compensation for special jobs"));
  EndExposure();
}

TEST_F(FocusAPITest, StripAfterTheEndOfDataIsRefusedWithoutAnError) {
  Make();
  ExposureStrip strip = MakeStrip({ExposureStrip::FIRST}, 0);
  api->Records().SetEndOfData();
  ErrorList::Instance().Clear();
  EXPECT_FALSE(api->Upd_UpdateStrip(strip));
  api->Records().Reset();
  api->Records().SetConsumerReady();
  EXPECT_FALSE(api->Upd_UpdateStrip(strip));
  EXPECT_TRUE(TestEnvironment::ListEntries(343).empty());
  api->Records().Reset();
  EXPECT_TRUE(api->Upd_UpdateStrip(strip));
  EXPECT_TRUE(api->Upd_UpdateStrip(ExposureStrip()));  // an empty strip: no record
  api->Records().Cancel();
  EXPECT_FALSE(api->Upd_UpdateStrip(strip));
  EXPECT_TRUE(Reported(343, Error::FATAL, "FocusAPI::Upd_UpdateStrip"));
}

TEST_F(FocusAPITest, UnpoweredApiTakesNoPartInTheExposure) {
  sim::FocusSimFaults f;
  f.silence = 100;
  bench.Sim().SetFaults(f);
  Make(false);
  EXPECT_FALSE(api->PowerOn());
  EXPECT_FALSE(api->GetIsActive());
  EXPECT_FALSE(api->DoPreCondition(job));
  EXPECT_FALSE(api->Cmd_DoPreCondition());
  bool ready = false;
  EXPECT_FALSE(api->Cmd_IsExposureReady(ready));
  EXPECT_FALSE(api->DoPostCondition());
}

TEST_F(FocusAPITest, SetConfigWritesOnlyWritableEntriesInRange) {
  RegistryAccess r;
  for (const char* name : {"3", "4"}) {
    const std::string key = kFocusKey + "ZDriveOverHeadPCParams\\" + name + "\\";
    r.WriteDword(key, "CanRead[bool]", 1);
    r.WriteDword(key, "CanWrite[bool]", std::string(name) == "3" ? 1 : 0);
    r.WriteString(key, "Name", name);
  }
  Make();
  ErrorList::Instance().Clear();
  bench.Sim().ClearFrames();
  EXPECT_FALSE(api->SetConfig(100, 1));
  EXPECT_TRUE(Reported(320, Error::WARNING, "index 100 is write protected"));
  EXPECT_FALSE(api->SetConfig(4, 1));
  EXPECT_TRUE(Reported(320, Error::WARNING, "index 4 is write protected"));
  std::optional<Error> thrown;
  try {
    api->SetConfig(3, 70000);
  } catch (const Error& e) {
    thrown = e;
  }
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(thrown->GetCode(), 320);
  EXPECT_EQ(thrown->GetLevel(), Error::FATAL);
  EXPECT_NE(thrown->GetInfo().find("Value 70000 for Index 3 out of Range"), std::string::npos);
  EXPECT_TRUE(bench.Sim().Frames().empty());
  EXPECT_TRUE(api->SetConfig(3, 250));
  const std::vector<std::string> frames = bench.Sim().Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "y70300250f6");
}

TEST_F(FocusAPITest, ServiceStepsAnswerTheirResult) {
  Make();
  EXPECT_TRUE(api->TestCommunication(9, 1500));
  EXPECT_TRUE(api->TestCommunication(10, 26000));
  EXPECT_FALSE(api->TestCommunication(9, 12345));  // five digits do not fit
  sim::FocusSimModel model;
  model.deviationStuck = true;
  bench.Sim().SetModel(model);
  EXPECT_FALSE(api->TestCommunication(10, 26000));
  EXPECT_FALSE(api->TestCommunication(55, 0));
}

TEST_F(FocusAPITest, CalibrationStartedByServiceIsWaitedOutByTheNextExposure) {
  const int64_t start = StartCalibration();
  EXPECT_TRUE(Reported(361, Error::INFO, "FirstHead"));
  bench.Env().Clock().Advance(10000);
  // The controller refuses the first version reads after its calibration.
  sim::FocusSimFaults f;
  f.answerWv = 2;
  bench.Sim().SetFaults(f);
  bench.Sim().ClearFrames();
  ErrorList::Instance().Clear();
  api->ResetForNextExposure();
  ASSERT_TRUE(api->DoPreCondition(job));
  EXPECT_TRUE(Reported(362, Error::WARNING, "Remaining Z-Calibration time: 20000"));
  int versionReads = 0;
  for (const std::string& frame : bench.Sim().Frames()) versionReads += frame.rfind("u230", 0) == 0 ? 1 : 0;
  EXPECT_GE(versionReads, 2);
  EXPECT_TRUE(Reported(305, Error::INFO, "focusversion: 700"));
  EXPECT_FALSE(Reported(362, Error::WARNING, "failed"));
  // The rest of the 30 s, then one second between the reads; the pre-position step
  // after it waits on the clock too.
  EXPECT_GE(bench.Env().Clock().NowMs() - start, 30000 + 1000);
  EXPECT_LT(bench.Env().Clock().NowMs() - start, 30000 + 2 * 1000 + 1500);
  api->Cnc_Stop();
}

TEST_F(FocusAPITest, CalibrationWithoutAnAnswerIsGivenUpAfterTenDurations) {
  const int64_t start = StartCalibration();
  sim::FocusSimFaults f;
  f.answerWv = 1000000;
  bench.Sim().SetFaults(f);
  api->ResetForNextExposure();
  ASSERT_TRUE(api->DoPreCondition(job));
  EXPECT_TRUE(Reported(362, Error::WARNING, "Test connection after automatic Z-Calibration failed."));
  const int64_t waited = bench.Env().Clock().NowMs() - start;
  EXPECT_GE(waited, 300000);
  EXPECT_LT(waited, 300000 + 2000);
  bench.Sim().SetFaults({});
  api->Cnc_Stop();
}

TEST_F(FocusAPITest, ControllerMessagesDuringAServiceCommand) {
  Make();
  sim::FocusSimFaults f;
  f.asyncBefore = "Kg3";  // "K2g3" on the wire: a state message, no error
  bench.Sim().SetFaults(f);
  ErrorList::Instance().Clear();
  EXPECT_TRUE(api->TestCommunication(9, 1500));
  EXPECT_TRUE(TestEnvironment::ListEntries(337).empty());
  f.asyncBefore = "Ex12";  // "E3x12": error code 12
  bench.Sim().SetFaults(f);
  EXPECT_TRUE(api->TestCommunication(9, 1600));
  EXPECT_TRUE(Reported(337, Error::FATAL, "errorcode: 12"));
}

}  // namespace
