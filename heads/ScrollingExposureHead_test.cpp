// The scrolling head on an IO engine over an Interbus memory bus, its axes on simulated
// drives, the real judges, and (where a test needs it) the simulated formatter board on
// 127.0.0.11 and the focus controller on a pseudo-terminal: construction and settings,
// exposure parameters, focus-fix signals, head logic, moves, shutter, test pictures and
// the card tests that run until they are stopped.
// ORVIX_CONCURRENCY_TEST: the deployer and the hardware threads run beside the test.
#include "heads/ScrollingExposureHead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <thread>
#include <vector>

#include "exposure_hw/ProjectorAPI.h"
#include "fieldio/DigitalOut.h"
#include "heads/LaserBackplane.h"
#include "heads/LightSource.h"
#include "heads/Shutter.h"
#include "tests/support/IOTestPoints.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/JobJudgeSCR.h"
#include "heads/judges/SetPosJudge.h"
#include "platform/Clock.h"
#include "fieldio/serial/ComNameTable.h"
#include "sim/focus/FocusControllerSim.h"
#include "sim/trigger/TriggerCardSim.h"
#include "tests/support/FakeJudgeParts.h"
#include "tests/support/FakeMachine.h"
#include "tests/support/FormatterTestSupport.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ScrollingHeadTestParts.h"
#include "trigger_focus/TriggerAPI.h"
#include "trigger_focus/TriggerCommands.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"

namespace {

using headtest::Root;

const std::string kHeads = Root() + "Heads\\";
const std::string kHeadKey = kHeads + "FirstHead\\";
const std::string kFocus = kHeadKey + "FocusControl\\";
const std::string kProjector = kHeadKey + "Projector\\";
const std::string kXY = kHeadKey + "XYDrive\\";

using Entry = ReportEntry;
std::vector<Entry> Entries(int32_t code) { return ReportEntries(code); }
// A 702 of the head's own checks (the parts report theirs too).
bool Reported702() {
  for (const Entry& e : Entries(702))
    if (e.info.find("SpeedVariation") != std::string::npos || e.info.find("DMDLineUpdateTime") != std::string::npos)
      return true;
  return false;
}
bool Has(int32_t code, const std::string& info, uint32_t level) { return HasReport(code, info, level); }
std::string Text(const std::string& key, const char* name) {
  std::string text;
  if (!RegistryAccess().ReadString(key, name, text, false)) return "<missing>";
  return text;
}
std::optional<uint32_t> Dword(const std::string& key, const char* name) {
  uint32_t v = 0;
  if (!RegistryAccess().ReadDword(key, name, v, false)) return std::nullopt;
  return v;
}

using ZF = std::vector<std::pair<int32_t, int32_t>>;  // (y, kind) of the focus-fix entries
ZF FixesOf(const DataStrip& d) {
  ZF out;
  for (const FlagListEntryStruct& e : d.flags.Entries())
    if (e.zfKind != 0) out.emplace_back(e.yPos, e.zfKind);
  return out;
}

// A head whose exposing flag a test sets, as the exposure watch would.
class ExposingHead : public ScrollingExposureHead {
 public:
  using ScrollingExposureHead::ScrollingExposureHead;
  void MarkExposing(bool on) { SetExposing(on); }
};

class ScrollingHeadTest : public ::testing::Test {
 protected:
  ScrollingHeadTest() {
    headtest::WriteLampHead(0);
    RegistryAccess r;
    r.WriteDword(kFocus, "MinDistanceToFix[um]", 2500);
    r.WriteDword(kFocus, "IsActive[bool]", 0);
    r.WriteDword(kFocus, "PrePosition[steps]", 25000);
    r.WriteDword(kProjector, "IsActive[bool]", 0);
    r.WriteDword(kHeadKey + "Trigger\\", "IsActive[bool]", 0);
    r.WriteDword(kHeadKey + "XYDrive\\", "IsActive[bool]", 1);
  }
  ~ScrollingHeadTest() override { head.reset(); }

  ScrollingHeadParts Parts() {
    ScrollingHeadParts parts = headtest::TestHeadParts(pacer, rig->idleCan, &rig->driveX, &rig->driveY, &setPosJudge, &imageJudge);
    parts.seams.machine = machinePorts;
    return parts;
  }
  ScrollingExposureHead& Make(FlatbedPinsInterface* flatbed = nullptr) { return MakeAs<ScrollingExposureHead>(flatbed); }
  template <class Head>
  Head& MakeAs(FlatbedPinsInterface* flatbed = nullptr) {
    auto made = std::make_unique<Head>(0, rig->Engine(), flatbed, nullptr, Parts());
    Head& h = *made;
    head = std::move(made);
    return h;
  }
  bool Electronics() const { return rig->bus->GetOutput(headtest::OutputNode(0), headtest::kElectronicsBit); }
  // The supply output starts on, as after a restart of the program on a running machine.
  void ElectronicsOnBeforeStart() {
    rig->Engine();
    rig->bus->WriteOutputWord(headtest::OutputNode(0), static_cast<uint16_t>(1u << (headtest::kElectronicsBit - 1)));
  }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
  std::unique_ptr<headtest::HeadRig> rig = std::make_unique<headtest::HeadRig>();
  SetPosJudge setPosJudge;
  ImageJudge imageJudge;
  HeadMachinePorts machinePorts;  // what the heads made next reach; default: no machine
  std::unique_ptr<ScrollingExposureHead> head;
};

// ---- construction and settings -------------------------------------------------------------------

TEST_F(ScrollingHeadTest, WritesBackEachMissingOptionalValueWithItsLevelAndText) {
  auto& h = Make();
  const uint32_t I = Error::INFO;
  const uint32_t W = Error::WARNING;
  const std::vector<std::tuple<std::string, const char*, Entry>> written = {
      {kHeads, "AutoStartHeadLogic[bool]", {kHeads + "AutoStartHeadLogic[bool]", W}},
      {kHeads, "HeadLogicResetWhileWarmup[bool]", {kHeads + "HeadLogicResetWhileWarmup[bool]", I}},
      {kFocus, "ScrollOutAdditionalFixDistance[um]", {kFocus + "ScrollOutAdditionalFixDistance[um]", I}},
      {kFocus, "ScrollInAdditionalFixDistance[um]", {kFocus + "ScrollInAdditionalFixDistance[um]", I}},
      {kFocus, "FixXStep[bool]", {kFocus + "FixXStep[bool]", I}},
      {kFocus, "FixLastStep[bool]", {kFocus + "FixLastStep[bool]", I}},
      {kHeadKey, "LogFlagData[bool]", {"FirstHead\\LogFlagData[bool]", W}},
      {kHeadKey, "StartScrolldirection", {"FirstHead\\StartScrolldirection", W}},
      {kProjector, "FirstUsableDMDLine", {"FirstHead\\FirstUsableDMDLine", I}},
      {kHeads, "ProducerTimeout[sec]", {kHeads + "ProducerTimeout[sec]", I}},
      {kHeads, "MinSpeedupDistance[um]", {kHeads + "MinSpeedupDistance[um]", I}},
      {kHeads, "MaxSpeedupDistance[um]", {kHeads + "MaxSpeedupDistance[um]", I}},
  };
  const std::vector<Entry> reported = Entries(402);
  for (const auto& [key, name, entry] : written) {
    EXPECT_TRUE(Dword(key, name).has_value()) << name;
    EXPECT_NE(std::find(reported.begin(), reported.end(), entry), reported.end()) << entry;
  }
  EXPECT_EQ(Dword(kHeads, "MaxSpeedupDistance[um]"), 10000u);
  EXPECT_EQ(Dword(kProjector, "UsableDMDLines"), 768u);
  EXPECT_EQ(Dword(kHeads, "ProducerTimeout[sec]"), 60u);
  // The float texts come back without a message.
  EXPECT_EQ(Text(kXY, "SpeedVariation"), "0.030000");
  EXPECT_EQ(Text(kProjector, "DMDLineUpdateTime").substr(0, 12), "0.0000001497");
  EXPECT_EQ(Text(kProjector, "DMDResetTime").substr(0, 10), "0.00002229");
  EXPECT_EQ(h.Settings().GetMaxSpeedupDistance(), 10000u);
  EXPECT_EQ(h.Settings().GetMinDistanceToFix(), 2500u);
  EXPECT_DOUBLE_EQ(h.Settings().GetDutyCycle(), 1.0);
  EXPECT_FLOAT_EQ(h.Settings().GetSpeedVariation(), 0.03f);
  EXPECT_FALSE(Reported702());
}

TEST_F(ScrollingHeadTest, ChecksTheSettingsItReads) {
  struct Case {
    const char* what;
    std::function<void(RegistryAccess&)> write;
    std::function<void(ScrollingExposureHead&)> check;
  };
  const std::vector<Case> cases = {
      {"SpeedVariation 0.10 stays", [](RegistryAccess& r) { r.WriteString(kXY, "SpeedVariation", "0.10"); },
       [](ScrollingExposureHead& h) {
         EXPECT_FLOAT_EQ(h.Settings().GetSpeedVariation(), 0.10f);
         EXPECT_FALSE(Reported702());
       }},
      {"SpeedVariation 0.11 becomes 0.03", [](RegistryAccess& r) { r.WriteString(kXY, "SpeedVariation", "0.11"); },
       [](ScrollingExposureHead& h) {
         EXPECT_FLOAT_EQ(h.Settings().GetSpeedVariation(), 0.03f);
         EXPECT_TRUE(Has(702,
                         "Invalid value \"0.110000\" for parameter \"" + kXY +
                             "SpeedVariation\". Select a value between '0.01' and '0.10'.",
                         Error::FATAL));
       }},
      {"SpeedVariation unparsable counts as missing",
       [](RegistryAccess& r) { r.WriteString(kXY, "SpeedVariation", "fast"); },
       [](ScrollingExposureHead& h) {
         EXPECT_FLOAT_EQ(h.Settings().GetSpeedVariation(), 0.03f);
         EXPECT_EQ(Text(kXY, "SpeedVariation"), "0.030000");
       }},
      {"DMDLineUpdateTime 0 is ignored", [](RegistryAccess& r) { r.WriteString(kProjector, "DMDLineUpdateTime", "0"); },
       [](ScrollingExposureHead& h) {
         EXPECT_FLOAT_EQ(h.Settings().GetDMDLineUpdateTime(), static_cast<float>(0.000115 / 768));
         EXPECT_TRUE(Has(702, "Invalid parameter for: " + kProjector + "DMDLineUpdateTime. Parameter will be ignored.",
                         Error::FATAL));
       }},
      {"FirstUsableDMDLine 700 with 700 usable lines leaves 68",
       [](RegistryAccess& r) {
         r.WriteDword(kProjector, "FirstUsableDMDLine", 700);
         r.WriteDword(kProjector, "UsableDMDLines", 700);
       },
       [](ScrollingExposureHead& h) {
         EXPECT_EQ(h.Settings().GetUsableDMDLines(), 68u);
         EXPECT_EQ(h.Settings().GetFirstUsableDMDLine(), 700u);
         EXPECT_TRUE(Has(402, "Invalid values for 'FirstUsableDMDLine' or 'UsableDMDLines'. Please check configuration",
                         Error::INFO));
       }},
      {"StartScrolldirection 3 stays in the registry, direction 0",
       [](RegistryAccess& r) { r.WriteDword(kHeadKey, "StartScrolldirection", 3); },
       [](ScrollingExposureHead& h) {
         EXPECT_EQ(h.Settings().GetStartScrolldirection(), 0);
         EXPECT_EQ(Dword(kHeadKey, "StartScrolldirection"), 3u);
       }},
      {"StartScrolldirection 2 is taken", [](RegistryAccess& r) { r.WriteDword(kHeadKey, "StartScrolldirection", 2); },
       [](ScrollingExposureHead& h) { EXPECT_EQ(h.Settings().GetStartScrolldirection(), 2); }},
      {"ProducerTimeout 300 s stays",
       [](RegistryAccess& r) { r.WriteDword(kHeads, "ProducerTimeout[sec]", 300); },
       [](ScrollingExposureHead& h) {
         EXPECT_EQ(h.Settings().GetProducerTimeoutSeconds(), 300u);
         EXPECT_EQ(h.Settings().GetProducerTimeoutMs(), 300000);
       }},
      {"ProducerTimeout 60 s is raised to 120.01 s",
       [](RegistryAccess& r) { r.WriteDword(kHeads, "ProducerTimeout[sec]", 60); },
       [](ScrollingExposureHead& h) { EXPECT_EQ(h.Settings().GetProducerTimeoutMs(), 120010); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    head.reset();
    rig = std::make_unique<headtest::HeadRig>();  // a fresh engine: the points are installed again
    ErrorList::Instance().Clear();
    RegistryAccess r;
    r.DeleteValue(kXY, "SpeedVariation");
    r.DeleteValue(kProjector, "DMDLineUpdateTime");
    r.DeleteValue(kProjector, "FirstUsableDMDLine");
    r.DeleteValue(kProjector, "UsableDMDLines");
    r.DeleteValue(kHeadKey, "StartScrolldirection");
    c.write(r);
    c.check(Make());
  }
}

TEST_F(ScrollingHeadTest, MissingMinDistanceToFixThrowsAndLeavesNoThread) {
  RegistryAccess().DeleteValue(kFocus, "MinDistanceToFix[um]");
  const int before = platform::Thread::LiveCount();
  const std::optional<Error> e = Thrown([&] { Make(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 402);
  EXPECT_EQ(e->GetLevel(), Error::FATAL);
  EXPECT_EQ(e->GetInfo(), kFocus + "MinDistanceToFix[um]");
  EXPECT_EQ(platform::Thread::LiveCount(), before);
  // Not registered either: a second head may take its place.
  RegistryAccess().WriteDword(kFocus, "MinDistanceToFix[um]", 2500);
  rig = std::make_unique<headtest::HeadRig>();
  EXPECT_NO_THROW(Make());
}

TEST_F(ScrollingHeadTest, RegistersWithBothJudgesAndNamesItsParts) {
  auto& h = Make();
  EXPECT_EQ(imageJudge.Heads(), std::vector<ScrollingExposureHead*>{&h});
  EXPECT_TRUE(Has(1311, "ImageJudge::RegisterMovingObject: First Head", Error::INFO));
  EXPECT_EQ(h.Slots().ConsumerIndex(), 2);
  EXPECT_EQ(h.Slots().PositionIndex(), 4);
  EXPECT_EQ(h.Slots().DataIndex(), 2);
  EXPECT_EQ(h.Channels().ActorFifo(0).Name(), "FirstHead\\Trigger");
  EXPECT_EQ(h.Channels().ActorFifo(3).Name(), "FirstHead\\Focus");
  EXPECT_EQ(h.Channels().EventName(2).rfind("ScrollingExposureHead/hStartConsumer/First/", 0), 0u) << h.Channels().EventName(2);
  EXPECT_EQ(h.ThreadStatusNames().front(), std::make_pair(std::string("First Head HW-Manager"),
                                                          std::string("Timing exposure hardware")));
  EXPECT_EQ(h.ThreadStatusNames().at(2), std::make_pair(std::string("First Head Triggercard"), std::string("Update")));
  EXPECT_EQ(h.ThreadStatusNames().back(), std::make_pair(std::string("First Head XY-Drive"), std::string("Command")));
  EXPECT_TRUE(Has(423, "FirstHead\\", Error::DEBUG));
  // A second registration is refused by the judge and leaves no head behind.
  const std::optional<Error> e = Thrown([&] { imageJudge.RegisterMovingObject(h); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 1300);
  imageJudge.Reset();
  EXPECT_TRUE(imageJudge.Heads().empty());
  EXPECT_TRUE(Has(1317, "-", Error::INFO));
}

// The job allocation sees the head's own settings through its view of a head.
TEST_F(ScrollingHeadTest, JobJudgeRegistersTheRealHeadWithItsSettings) {
  auto& h = Make();
  JobJudgeHeadInterface& view = h;
  EXPECT_EQ(view.GetHead(), 0);
  EXPECT_EQ(view.GetHeadSizeRect(), (RECT{-1000, 500, 1000, -500}));
  EXPECT_EQ(view.GetDrivingArea(), (RECT{0, 300000, 300000, 0}));
  EXPECT_EQ(view.GetFocusSensorPositionX(), -1200);
  EXPECT_EQ(view.GetFocusSensorToleranceY(), 200);  // kept as a distance
  EXPECT_EQ(view.GetBorderTolerance(), 250);
  EXPECT_EQ(view.CalculateSpeedUpDistance(0), h.CalculateSpeedUpDistance(0));
  JobJudgeSCR judge;
  ASSERT_TRUE(judge.RegisterHead(&h));
  const HEADENTRYSTRUCT entry = judge.RegisteredHeads().GetEntry(0);
  EXPECT_EQ(entry.headId, 0);
  EXPECT_EQ(entry.DrivingArea(), (RECT{0, 300000, 300000, 0}));
  EXPECT_EQ(entry.focusSensorX, -1200);
}

TEST_F(ScrollingHeadTest, DeployerAnswersEveryStartAndEndsWithTheHead) {
  auto& h = Make();
  for (int i = 0; i < 2; ++i) {
    h.Channels().StartConsumerEvent().Set();
    EXPECT_EQ(platform::WaitOne(h.Channels().ConsumerReadyEvent(), 5000, false).status, platform::WaitStatus::Object);
  }
  const int running = platform::Thread::LiveCount();
  const auto start = std::chrono::steady_clock::now();
  head.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2200));
  EXPECT_LT(platform::Thread::LiveCount(), running);
  EXPECT_TRUE(imageJudge.Heads().empty());
  EXPECT_TRUE(Entries(736).empty());
}

TEST_F(ScrollingHeadTest, SetErrorCodeKeepsTheFirstCode) {
  auto& h = Make();
  EXPECT_TRUE(h.SetErrorCode(440));
  EXPECT_FALSE(h.SetErrorCode(415));
  EXPECT_EQ(h.GetErrorCode(), 440);
  h.ResetErrorCode();
  EXPECT_TRUE(h.SetErrorCode(415));
}

// ---- exposure parameters -------------------------------------------------------------------------

class ParametersTest : public ScrollingHeadTest {
 protected:
  static EXPOSUREJOBSTRUCT Job(float lightTime, int32_t imageHeight = 7680, int32_t kind = 2) {
    EXPOSUREJOBSTRUCT job;
    job.jobID = 17;
    job.isSbx = kind;
    job.plateTypeBlock[0].lightTime = lightTime;
    job.plateTypeBlock[0].imageHeight = imageHeight;
    job.plateTypeBlock[0].imageWidth = 10240;
    return job;
  }
};

TEST_F(ParametersTest, UsedLinesFollowTheLightTime) {
  auto& h = Make();
  const std::vector<std::pair<double, int>> cases = {{1, 34}, {10, 190}, {20, 292}, {50, 498}, {100, 732}, {150, 768},
                                                     {0, 0}};
  for (const auto& [light, lines] : cases) EXPECT_EQ(h.CalculateUsedDMDLinesForScrolling(light), lines) << light;
}

TEST_F(ParametersTest, UsedLinesStayWithinTheUsableLines) {
  RegistryAccess().WriteDword(kProjector, "UsableDMDLines", 500);
  auto& h = Make();
  EXPECT_EQ(h.CalculateUsedDMDLinesForScrolling(100), 500);
  EXPECT_EQ(h.CalculateUsedDMDLinesForScrolling(10), 190);
  ExposureHead::StoreDebugOptions(0, ScrollingExposureHead::kDebugAllUsableLines);
  EXPECT_EQ(h.CalculateUsedDMDLinesForScrolling(10), 500);
  ExposureHead::StoreDebugOptions(0, 0);
}

TEST_F(ParametersTest, InitHeadParamsForJobOnAnOldFormatter) {
  RegistryAccess().WriteDword(kProjector, "FirstUsableDMDLine", 40);
  RegistryAccess().WriteDword(kProjector, "UsableDMDLines", 700);
  auto& h = Make();
  EXPOSUREJOBSTRUCT job = Job(10);
  h.InitHeadParamsForJob(job);
  const PLATETYPEBLOCK& p = job.plateTypeBlock[0];
  EXPECT_EQ(p.usedDMDLines, 190);
  EXPECT_EQ(p.firstDMDLine, 40);  // the simulated projector is no new formatter
  EXPECT_EQ(p.speed, 190000);
  EXPECT_EQ(p.speedUpDistance, 10000);  // the drive cannot tell its speed-change distance
  EXPECT_EQ(job.plateTypeBlock[1].speed, 0);

  EXPOSUREJOBSTRUCT sbx = Job(10, 7680, EXPOSUREJOBSTRUCT::kFileKindSbx);
  h.InitHeadParamsForJob(sbx);
  EXPECT_EQ(sbx.plateTypeBlock[0].usedDMDLines, 768);
  EXPECT_EQ(sbx.plateTypeBlock[0].firstDMDLine, 0);
  EXPECT_EQ(sbx.plateTypeBlock[0].speed, 768000);
}

TEST_F(ParametersTest, ZeroLightTimeOrImageHeightLeavesTheSpeedZero) {
  auto& h = Make();
  for (auto [light, height] : {std::pair{0.0f, 7680}, std::pair{10.0f, 0}}) {
    EXPOSUREJOBSTRUCT job = Job(light, height);
    h.InitHeadParamsForJob(job);
    EXPECT_EQ(job.plateTypeBlock[0].speed, 0);
    h.TakeJob(job);
    EXPECT_GE(h.GetDefaultExposureSpeed(), 0);
    EXPECT_GE(h.GetDefaultJumpSpeed(), 0);
  }
  EXPOSUREJOBSTRUCT job = Job(10);
  job.frameLines = 0;
  job.framePixels = 0;
  h.TakeJob(job);
  h.SetStripExposureParams(2);
  EXPECT_EQ(h.Slots().Slot(2).xPitch, 0.0);
  EXPECT_EQ(h.Slots().Slot(2).linePitch, 0.0);
  EXPECT_EQ(h.GetDefaultExposureSpeed(), 0);
}

TEST_F(ParametersTest, SetSpeedChangesLinesAndSpeed) {
  auto& h = Make();
  EXPOSUREJOBSTRUCT job = Job(10);
  h.InitHeadParamsForJob(job);
  const PLATETYPEBLOCK before = job.plateTypeBlock[0];
  h.SetSpeed(job, 0);
  EXPECT_EQ(std::memcmp(&before, &job.plateTypeBlock[0], sizeof before), 0);
  h.SetSpeed(job, 150000);
  EXPECT_EQ(job.plateTypeBlock[0].usedDMDLines, 150);
  EXPECT_EQ(job.plateTypeBlock[0].speed, 150000);
  EXPECT_EQ(job.plateTypeBlock[0].firstDMDLine, 0);  // an old formatter keeps its first line
  h.SetSpeed(job, INT32_MIN);
  EXPECT_EQ(job.plateTypeBlock[0].speed, 150000);  // recomputed from the 150 lines
  EXPECT_EQ(job.plateTypeBlock[0].usedDMDLines, 150);
}

TEST_F(ParametersTest, DefaultSpeedsAreComputedOnceForAJobWithoutSpeed) {
  auto& h = Make();
  EXPOSUREJOBSTRUCT job = Job(10);
  job.plateTypeBlock[0].usedDMDLines = 384;
  h.TakeJob(job);
  EXPECT_EQ(h.GetDefaultExposureSpeed(), 384000);  // 768000 um/s x 384 / 768
  EXPECT_EQ(h.GetDefaultJumpSpeed(), 384000);      // the first call decided
  EXPOSUREJOBSTRUCT jump = Job(3);
  h.TakeJob(jump);
  EXPECT_EQ(h.GetDefaultJumpSpeed(), 2560000);
}

TEST_F(ParametersTest, SpeedUpDistanceAndDrivingTime) {
  RegistryAccess().WriteDword(kHeads, "MinSpeedupDistance[um]", 3000);
  auto& h = Make();
  EXPECT_EQ(h.CalculateSpeedUpDistance(0), 10000);
  EXPECT_EQ(h.CalculateSpeedUpDistance(150000), 10000);
  ExposureStrip empty;
  EXPECT_EQ(h.GetDrivingTime(empty, 0, 100000), 1);
  ExposureStrip s;
  DataStrip d;
  d.stepStartY = 0;
  d.stepEndY = 100000;
  d.exposureSpeed = 50000;
  s.AddDataStrip(d);
  EXPECT_EQ(h.GetDrivingTime(s, -5000, 200000), 2000);
}

TEST_F(ParametersTest, StripPositionsFromPixels) {
  auto& h = Make();
  EXPOSUREJOBSTRUCT job = Job(10);
  job.jobRect = RECT{20000, 400000, 300000, 30000};
  job.plateTypeBlock[0].connectedHeadDisplacement = 2;
  h.TakeJob(job);
  ExposureStrip& s = h.Slots().Slot(2);
  DataStrip d;
  d.firstImagePixel = PixelPoint{100, 3};
  d.validLines = 50;
  d.shiftX = 7;
  d.correctionY = 2500;
  s.AddDataStrip(d);
  h.SetStripExposureParams(2);
  EXPECT_DOUBLE_EQ(s.xPitch, 10.0);
  EXPECT_DOUBLE_EQ(s.linePitch, 10.0);
  EXPECT_EQ(s.usedDMDLines, 0);
  h.CalculateStripPositions(s);
  EXPECT_DOUBLE_EQ(s.xPos, 50 + 20000 + 5120.5 + 7);
  const DataStrip& r = *s.GetFirst();
  EXPECT_DOUBLE_EQ(r.imageStartY, 31000 + 2.5);
  EXPECT_DOUBLE_EQ(r.imageEndY, 31500 + 2.5);
  EXPECT_DOUBLE_EQ(r.stepStartY, r.imageStartY);
  EXPECT_EQ(r.shiftX, 0);
  EXPECT_EQ(r.correctionY, 0);
}

TEST_F(ParametersTest, NonSpecialAreaWithoutSpecialAreasIsTheFirstWindowAtTheMargins) {
  RegistryAccess r;
  r.WriteString(kHeadKey + "FocusSensorPosition\\", "X[um]", "0");
  r.WriteString(kHeadKey + "FocusSensorPosition\\", "Y[um]", "0");
  auto& h = Make();
  EXPOSUREJOBSTRUCT job = Job(10);
  job.plateRect = RECT{10000, 250000, 200000, 10000};
  h.TakeJob(job);
  int32_t x = 0;
  int32_t yMin = 0;
  int32_t yMax = 1000000;
  EXPECT_TRUE(h.LookForNonSpecialArea(x, yMin, yMax));
  EXPECT_EQ(x, 10000 + 100 + 250);
  EXPECT_EQ(yMin, 10000 + 200 + 250);
  EXPECT_EQ(yMax, 10000 + 200 + 250 + 2500);
}

TEST_F(ParametersTest, ExpandAndBlindStrips) {
  auto& h = Make();
  EXPOSUREJOBSTRUCT job = Job(10);
  h.TakeJob(job);
  ExposureStrip& s = h.Slots().Slot(3);
  DataStrip d;
  d.imageBytes = 128;
  d.stepStartY = 10000;
  d.stepEndY = 20000;
  s.AddDataStrip(d);
  h.ExpandExpStrip(3, 5000, 25000);
  ASSERT_EQ(s.GetCount(), 3);
  EXPECT_DOUBLE_EQ(s.GetFirst()->stepStartY, 5000);
  EXPECT_EQ(s.GetFirst()->number, -1);
  EXPECT_DOUBLE_EQ(s.GetLast()->stepEndY, 25000);
  // A last DataStrip without image is stretched instead of getting another one.
  h.ExpandExpStrip(3, 5000, 30000);
  EXPECT_EQ(s.GetCount(), 3);
  EXPECT_DOUBLE_EQ(s.GetLast()->stepEndY, 30000);
  h.ExpandExpStrip(3, INT32_MIN, 40000);
  EXPECT_DOUBLE_EQ(s.GetLast()->stepEndY, 30000);

  h.BuildBlindStrip(1234, 100, 900, 10.0, 7);
  ExposureStrip& blind = h.Slots().Slot(7);
  EXPECT_EQ(blind.judgeState, 1);
  EXPECT_DOUBLE_EQ(blind.xPos, 1234);
  ASSERT_EQ(blind.GetCount(), 1);
  EXPECT_DOUBLE_EQ(blind.GetFirst()->stepEndY, 900);
  EXPECT_EQ(blind.GetFirst()->exposureSpeed, 768000);
}


// A laser head over the digital backplane (no CAN node: the flags only).
class LaserTest : public ParametersTest {
 protected:
  LaserTest() {
    const std::string path = "Heads\\FirstHead\\";
    WritePoint(IOPoint(path, "LightSource\\MainSupplyVoltage", ModuleType::IBS_DIGITALOUT, 5, 1));
    WritePoint(IOPoint(path, "LightSource\\Reset", ModuleType::IBS_DIGITALOUT, 5, 2));
    WritePoint(IOPoint(path + "LightSource\\SupplyVoltage\\", "Module00", ModuleType::IBS_DIGITALOUT, 6, 1));
    WritePoint(IOPoint(path + "LightSource\\Error\\", "Module00", ModuleType::IBS_DIGITALIN, 7, 1));
  }
  ~LaserTest() override {
    head.reset();
    LaserBackplane::SetInstance(nullptr);
  }
  void Backplane(bool active, bool dynamic) {
    RegistryAccess r;
    const std::string key = std::string(IOEngine::kIOConfigKey) + "Heads\\DigitalBackplane\\";
    r.WriteDword(key, "IsActive[bool]", active ? 1 : 0);
    r.WriteDword(key, "UseDynamicLaserpower[bool]", dynamic ? 1 : 0);
    r.WriteDword(key, "Node", 0);
  }
  static std::vector<std::pair<int32_t, uint16_t>> LaserCodes(const DataStrip& d) {
    std::vector<std::pair<int32_t, uint16_t>> out;
    for (const FlagListEntryStruct& e : d.flags.Entries())
      if (e.laserCode != 0) out.emplace_back(e.yPos, e.laserCode);
    return out;
  }
};

TEST_F(LaserTest, LaserFlagsLeadAndTrailTheImageWithinTheSteppingRange) {
  Backplane(true, false);
  auto& h = Make();
  ASSERT_TRUE(h.GetLight().IsLaser());
  ASSERT_TRUE(h.GetLight().IsBackplaneActive());
  h.TakeJob(Job(10));
  for (int direction : {1, 2}) {
    SCOPED_TRACE(direction);
    ExposureStrip& s = h.Slots().Position();
    s.Clear();
    s.direction = direction;
    const std::vector<std::tuple<double, double, double, double>> strips = {
        {17000, 20000, 30000, 31000}, {31000, 0, 0, 33000}, {33000, 40000, 50000, 52000}};
    for (const auto& [stepStart, imageStart, imageEnd, stepEnd] : strips) {
      DataStrip d;
      d.stepStartY = stepStart;
      d.stepEndY = stepEnd;
      if (imageEnd != 0) {
        d.imageBytes = 128;
        d.imageStartY = imageStart;
        d.imageEndY = imageEnd;
      }
      s.AddDataStrip(d);
    }
    h.SetLaserFlags();
    const uint16_t lead = direction == 1 ? 2 : 1;
    const uint16_t trail = direction == 1 ? 1 : 2;
    // q = 10000 / 2: the lead is held 1 um inside the stepping range, the trail too.
    EXPECT_EQ(LaserCodes(*s.GetFirst()), (std::vector<std::pair<int32_t, uint16_t>>{{17001, lead}}));
    EXPECT_EQ(LaserCodes(*s.GetLast()), (std::vector<std::pair<int32_t, uint16_t>>{{51999, trail}}));
  }
}

TEST_F(LaserTest, DynamicLaserPowerTakesTheMinimumSpeedUpDistance) {
  RegistryAccess().WriteDword(kHeads, "MinSpeedupDistance[um]", 3000);
  Backplane(true, true);
  auto& h = Make();
  ASSERT_TRUE(h.GetLight().UseDynamicLaserPower());
  for (int32_t speed : {0, 100000, 650000}) EXPECT_EQ(h.CalculateSpeedUpDistance(speed), 3000) << speed;
}

// With dynamic laser power the laser follows the scroll's speed ramp: each flag point of
// the planned move becomes a laser code in the DataStrip whose stepping range holds it,
// kept inside the strip.
TEST_F(LaserTest, DynamicLaserPowerSetsTheRampsFlagPointsInsideTheStrip) {
  Backplane(true, true);
  auto& h = Make();
  ASSERT_TRUE(h.GetLight().UseDynamicLaserPower());
  h.TakeJob(Job(10));
  // Not a CAN drive: the ramp keeps the jerks it was built with.
  h.TakeLaserRampLimits();
  EXPECT_DOUBLE_EQ(h.GetLaserRampProfile().GetJerkUp(), 1600.0);
  for (int direction : {1, 2}) {
    SCOPED_TRACE(direction);
    ExposureStrip& s = h.Slots().Position();
    s.Clear();
    s.direction = direction;
    s.positionType = ExposureStrip::FIRST;
    for (double y0 : {0.0, 20000.0, 40000.0}) {
      DataStrip d;
      d.stepStartY = y0;
      d.stepEndY = y0 + 20000;
      d.imageBytes = 128;
      d.imageStartY = y0 + 1000;
      d.imageEndY = y0 + 19000;
      d.exposureSpeed = 100000;
      s.AddDataStrip(d);
    }
    h.SetLaserFlags();
    // The same move planned on a profile of the same build.
    MotionProfile expected(1600, 1600, 1.0);
    expected.SetVelocity(0.1);
    expected.SetPowerSteps(h.GetLaserRampProfile().GetPowerSteps());
    expected.PlanMove(0, 60000, direction == 1);
    std::multiset<std::pair<int32_t, uint16_t>> want;
    for (const SFlagPoint& p : expected.BuildFlagPoints()) {
      double y = p.position * 1000000.0;
      y = direction == 1 ? std::max(y, 1.0) : std::min(y, 59999.0);
      if (y >= 0 && y <= 60000) want.emplace(static_cast<int32_t>(y), p.flags);
    }
    std::multiset<std::pair<int32_t, uint16_t>> got;
    s.StartIteration();
    while (DataStrip* d = s.GetNext())
      for (const auto& [y, code] : LaserCodes(*d)) {
        EXPECT_GE(y, d->stepStartY);
        EXPECT_LE(y, d->stepEndY);
        got.emplace(y, code);
      }
    EXPECT_GE(got.size(), 2u) << "the ramp up and down at least";
    EXPECT_EQ(got, want);
  }
}

TEST_F(LaserTest, WithoutBackplaneNoFlagIsSet) {
  Backplane(false, false);
  auto& h = Make();
  h.TakeJob(Job(10));
  ExposureStrip& s = h.Slots().Position();
  DataStrip d;
  d.imageBytes = 128;
  d.stepStartY = 0;
  d.stepEndY = 1000;
  d.imageStartY = 100;
  d.imageEndY = 900;
  s.direction = 1;
  s.AddDataStrip(d);
  h.SetLaserFlags();
  EXPECT_TRUE(LaserCodes(*s.GetFirst()).empty());
}

// ---- focus-fix signals ---------------------------------------------------------------------------

class FocusFixTest : public ScrollingHeadTest {
 protected:
  FocusFixTest() {
    RegistryAccess r;
    r.WriteString(kHeadKey + "FocusSensorPosition\\", "X[um]", "0");
    r.WriteString(kHeadKey + "FocusSensorPosition\\", "Y[um]", "0");
  }
  void Prepare(bool fixXStep = false) {
    RegistryAccess().WriteDword(kFocus, "FixXStep[bool]", fixXStep ? 1 : 0);
    Make(&pins);
    EXPOSUREJOBSTRUCT job;
    job.isSbx = 2;
    job.plateRect = RECT{10000, 250000, 200000, 10000};
    head->TakeJob(job);
  }
  // A forward strip at x with image DataStrips (imageStart, imageEnd), each stepping 5000
  // beyond its image.
  ExposureStrip& Strip(double x, double nextX, std::vector<std::pair<double, double>> images,
                       int32_t positionType = ExposureStrip::MIDDLE) {
    ExposureStrip& s = head->Slots().Position();
    s.Clear();
    s.direction = 1;
    s.xPos = x;
    s.nextXPos = nextX;
    s.linePitch = 10.0;
    s.positionType = positionType;
    for (const auto& [a, b] : images) {
      DataStrip d;
      d.validLines = 100;
      d.imageBytes = 12800;
      d.imageStartY = a;
      d.imageEndY = b;
      d.stepStartY = a - 5000;
      d.stepEndY = b + 5000;
      s.AddDataStrip(d);
    }
    return s;
  }
  std::vector<ZF> Fixes(ExposureStrip& s) {
    std::vector<ZF> out;
    s.StartIteration();
    while (DataStrip* d = s.GetNext()) out.push_back(FixesOf(*d));
    return out;
  }

  FakeFlatbedPins pins;
};

TEST_F(FocusFixTest, OnThePlateWithoutFixesOnlyTheScrollStartIsReleased) {
  Prepare();
  ExposureStrip& s = Strip(50000, 60000, {{20000, 30000}, {40000, 50000}});
  head->SetFocusFixSignals();
  EXPECT_EQ(Fixes(s), (std::vector<ZF>{{{15000, 1}}, {}}));
}

TEST_F(FocusFixTest, BackwardScrollIsReleasedAtItsUpperEnd) {
  Prepare();
  ExposureStrip& s = Strip(50000, 60000, {{20000, 30000}, {40000, 50000}});
  s.direction = 2;
  head->SetFocusFixSignals();
  EXPECT_EQ(Fixes(s), (std::vector<ZF>{{}, {{55000, 1}}}));
}

TEST_F(FocusFixTest, FirstStripWithFixXStep) {
  Prepare(true);
  ExposureStrip& s = Strip(50000, 60000, {{20000, 30000}}, ExposureStrip::FIRST);
  head->SetFocusFixSignals();
  // Released at the scroll start, fixed from half an image (3840) behind the image end.
  EXPECT_EQ(Fixes(s), (std::vector<ZF>{{{15000, 1}, {33840, 2}}}));
}

TEST_F(FocusFixTest, NearTheLeftEdgeEveryOverlappingDataStripIsFixed) {
  Prepare();
  ExposureStrip& s = Strip(10000 + 300, 20000, {{20000, 30000}, {40000, 50000}});
  head->SetFocusFixSignals();
  EXPECT_EQ(Fixes(s), (std::vector<ZF>{{{15000, 2}}, {{35000, 2}}}));
}

TEST_F(FocusFixTest, PinAcrossAForwardDataStripIsFixedFromItsLowerToItsUpperEdge) {
  pins.pins.push_back(FlatbedPin{1, 50000, 23000, RECT{40000, 24000, 60000, 22000}});
  Prepare();
  ExposureStrip& s = Strip(50000, 60000, {{20000, 30000}});
  head->SetFocusFixSignals();
  EXPECT_EQ(Fixes(s), (std::vector<ZF>{{{15000, 1}, {21800, 2}, {24200, 1}}}));
}

TEST_F(FocusFixTest, LastStripBeforeTheRightEdgeIsFixedFromTheImageEnd) {
  Prepare();
  ExposureStrip& s = Strip(190000, 199800, {{20000, 30000}});
  head->SetFocusFixSignals();
  EXPECT_EQ(Fixes(s), (std::vector<ZF>{{{15000, 1}, {30000, 2}}}));
}

// ---- moves, motor power, shutter -----------------------------------------------------------------

class MovesTest : public ScrollingHeadTest {
 protected:
  MovesTest() {
    rig->driveX.SetCalibrated(true);
    rig->driveY.SetCalibrated(true);
    machinePorts = machine->Ports();
  }
  ~MovesTest() override { head.reset(); }
  std::unique_ptr<FakeMachine> machine = std::make_unique<FakeMachine>(1);
};

TEST_F(MovesTest, MotorPowerNeedsThePlateDown) {
  auto& h = Make();
  machine->plateDown = false;
  const std::optional<Error> e = Thrown([&] { h.SetMotorPower(true); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 758);
  EXPECT_EQ(e->GetLevel(), Error::FATAL);
  EXPECT_TRUE(rig->driveX.PowerCalls().empty() || !rig->driveX.PowerCalls().back());
  EXPECT_NO_THROW(h.SetMotorPower(false));
  machine->plateDown = true;
  rig->driveX.SetCurrentPos(4000);
  rig->driveY.SetCurrentPos(7000);
  EXPECT_NO_THROW(h.SetMotorPower(true));
  EXPECT_EQ(h.currentPosition.x, 4000);
  EXPECT_EQ(h.requestedPosition.y, 7000);
  EXPECT_EQ(h.lastPosition.y, 7000);
}

TEST_F(MovesTest, DriveErrorAboveOneIsReported) {
  auto& h = Make();
  for (int32_t code : {1, 2}) {
    ErrorList::Instance().Clear();
    rig->driveX.SetErrorCode(code);
    h.SetMotorPower(true);
    EXPECT_EQ(Entries(424).size(), code > 1 ? 1u : 0u) << code;
  }
  ASSERT_FALSE(Entries(424).empty());
  EXPECT_EQ(Entries(424)[0].info.rfind("FirstHead\\ X-Motor: Error code after 'SetMotorPower': 0x2 ", 0), 0u)
      << Entries(424)[0].info;
  EXPECT_EQ(Entries(424)[0].level, Error::WARNING);
}

TEST_F(MovesTest, RefusedMoveThrowsAndNeverReachesTheDrive) {
  auto& h = Make();
  h.SetMotorPower(true);
  const POSITIONSTRUCT before = h.requestedPosition;
  setPosJudge.SetExposerMode(false);
  FakeFlatbedPins up;
  up.pinsUp = false;  // pins up: every head move is refused
  setPosJudge.RegisterMovingObject(up);
  const size_t moves = rig->driveX.MoveCount() + rig->driveY.MoveCount();
  POSITIONSTRUCT target(10000, 20000);
  const std::optional<Error> e = Thrown([&] { h.SetPosition(target, 0, true); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 419);
  EXPECT_EQ(e->GetInfo(), "Collision possible");
  EXPECT_EQ(rig->driveX.MoveCount() + rig->driveY.MoveCount(), moves);
  EXPECT_EQ(h.requestedPosition.x, before.x);
  // A probe never replaces the target.
  setPosJudge.UnregisterMovingObject(up);
  EXPECT_TRUE(h.CheckPosition(30000, 40000, 0));
  EXPECT_TRUE(h.CheckPosition(HeadPositions::kPark, 0));
  EXPECT_EQ(h.requestedPosition.x, before.x);
  setPosJudge.RegisterMovingObject(up);
  EXPECT_FALSE(h.CheckPosition(HeadPositions::kPark, 0));
  setPosJudge.UnregisterMovingObject(up);
}

TEST_F(MovesTest, MoveWithoutWaitLeavesTheCurrentPosition) {
  auto& h = Make();
  h.SetMotorPower(true);
  const POSITIONSTRUCT before = h.currentPosition;
  POSITIONSTRUCT target(10000, 20000);
  h.SetPosition(target, 0, false);
  EXPECT_EQ(h.currentPosition.x, before.x);
  EXPECT_EQ(h.requestedPosition.x, 10000);
  EXPECT_TRUE(h.WaitPosition(5000));
  POSITIONSTRUCT next(15000, 25000);
  h.SetPosition(next, 0, true);
  EXPECT_EQ(h.currentPosition.x, 15000);
  EXPECT_EQ(h.currentPosition.y, 25000);
}

TEST_F(MovesTest, TestMovesGoBackAndForthAndEndWithTheMotorsOff) {
  auto& h = Make();
  ExposureHead::TestMoveParameters p{};
  p[ExposureHead::kAxis] = 1;  // X moves
  p[ExposureHead::kCycles] = 2;
  p[ExposureHead::kStep] = 1000;
  p[ExposureHead::kSteps] = 2;
  p[ExposureHead::kStepWait] = 5;
  p[ExposureHead::kPassWait] = 5;
  p[ExposureHead::kSpare9] = 1;  // trigger test: the stand-in card has no command layer
  p[ExposureHead::kSpare10] = 500;
  const size_t before = rig->driveX.MoveCount();
  ASSERT_TRUE(h.StartTestMoves(p));
  ASSERT_TRUE(fmttest::WaitUntil([&] {
    const auto calls = rig->driveX.PowerCalls();
    return rig->driveX.MoveCount() >= before + 4 && !calls.empty() && !calls.back();
  }));
  std::vector<double> xs;
  const auto moves = rig->driveX.Moves();
  for (size_t i = before; i < moves.size(); ++i) xs.push_back(moves[i].position);
  // Back where they started; the head's own record is written by its position thread
  // after the power-off, so the drive's last move is what the test can read.
  EXPECT_EQ(xs, (std::vector<double>{1000, 2000, 1000, 0}));
  const auto calls = rig->driveX.PowerCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), true), calls.end()) << "powered for the moves";
}

TEST_F(MovesTest, TriggerCalibrationNeedsReadyAxes) {
  auto& h = Make();
  rig->driveY.SetCalibrated(false);
  h.GetAxisY().UpdateCalibrated();
  const std::optional<Error> e = Thrown([&] { h.CalibrateTriggerlogic(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 446);
  EXPECT_EQ(e->GetInfo(), "ScrollingExposureHead::CalibrateTriggerlogic()");
  rig->driveY.SetCalibrated(true);
  h.GetAxisY().UpdateCalibrated();
  EXPECT_TRUE(h.CalibrateTriggerlogic());
  EXPECT_TRUE(Has(442, "First Head Motor Y", Error::INFO));
  EXPECT_TRUE(h.GetAxisY().IsPowered());
}

TEST_F(MovesTest, TestPicturesAreRefusedWhileExposing) {
  auto& h = MakeAs<ExposingHead>();
  h.MarkExposing(true);
  std::vector<uint8_t> picture(1024 * 768, 0x80);
  EXPECT_EQ(ThrownError([&] { h.ShowTestPic(picture.data()); }).first, 1105);
  EXPECT_EQ(ThrownError([&] { h.CancelTestPicture(); }).second, "\"CancelTestPicture\" not allowed while exposing.");
  h.MarkExposing(false);
}

}  // namespace

// ---- head logic, shutter and test pictures with the formatter board and the focus peer ------------

namespace {

// Records every sleep of the head with the state of the wires at that moment.
class RecordingPacer : public platform::DrivePacer {
 public:
  RecordingPacer(platform::ManualClock& clock, std::function<std::string()> state)
      : stepping_(clock), state_(std::move(state)) {}
  int64_t NowMs() override { return stepping_.NowMs(); }
  void SleepMs(int64_t ms) override {
    {
      std::lock_guard lock(mutex_);
      log_.push_back("Sleep(" + std::to_string(ms) + ") " + state_());
    }
    stepping_.SleepMs(ms);
  }
  bool WaitMs(platform::Waitable& object, int64_t ms) override { return stepping_.WaitMs(object, ms); }
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The sleeps of ms, with their states.
  std::vector<std::string> SleepsOf(std::initializer_list<int64_t> lengths) {
    std::vector<std::string> out;
    for (const std::string& line : Log())
      for (int64_t ms : lengths)
        if (line.rfind("Sleep(" + std::to_string(ms) + ") ", 0) == 0) out.push_back(line);
    return out;
  }

 private:
  platform::SteppingDrivePacer stepping_;
  std::function<std::string()> state_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

class HeadLogicTest : public ScrollingHeadTest {
 protected:
  HeadLogicTest() {
    std::string error;
    if (!focusSim.Start(&error)) ADD_FAILURE() << error;
    headtest::WriteFocusOnPty(kFocus, focusSim.SlavePath());
  }
  ~HeadLogicTest() override {
    head.reset();
    board.reset();
  }
  void StartBoard(int type = 3, uint64_t memory = 0, uint32_t nios = 0) {
    board = fmttest::StartSimBoard(type, memory, "127.0.0.11", [nios](sim::FormatterSimConfig& c) {
      if (nios != 0) c.board.niosVersion = nios;
    });
    ASSERT_TRUE(board);
    const sim::FormatterPorts p = board->BoundPorts();
    RegistryAccess r;
    r.WriteDword(kProjector, "IsActive[bool]", 1);
    r.WriteString(kProjector, "IP-Address", "127.0.0.11");
    r.WriteDword(kProjector, "CommandPort", p.command);
    r.WriteDword(kProjector, "DataPort", p.data);
    r.WriteDword(kProjector, "MessagePort", p.message);
  }
  ScrollingExposureHead& MakeRecorded() {
    ScrollingHeadParts parts = Parts();
    parts.seams.pacer = &recorder;
    head = std::make_unique<ScrollingExposureHead>(0, rig->Engine(), nullptr, nullptr, parts);
    return *head;
  }
  size_t Connections() const { return board ? board->ConnectionCount(sim::kLanConnections) : 0; }
  std::string State() {
    return std::string("hel=") + (Electronics() ? "1" : "0") + " lan=" + std::to_string(Connections()) +
           " focus=" + std::to_string(focusSim.Frames().size());
  }
  bool ShutterOpen() const { return rig->bus->GetOutput(headtest::OutputNode(0), headtest::kShutterBit); }

  sim::FocusControllerSim focusSim;
  std::unique_ptr<sim::FormatterBoardSim> board;
  RecordingPacer recorder{env.Clock(), [this] { return State(); }};
};

TEST_F(HeadLogicTest, SupplyOnAtStartConnectsAfterTheDelay) {
  StartBoard();
  ElectronicsOnBeforeStart();
  auto& h = MakeRecorded();
  // The delay came first, with nothing connected yet; then the board and the focus.
  EXPECT_EQ(recorder.SleepsOf({10000}), std::vector<std::string>{"Sleep(10000) hel=1 lan=0 focus=0"});
  EXPECT_TRUE(board->WaitConnections(sim::kLanConnections, 3, 5000));
  EXPECT_FALSE(focusSim.Frames().empty()) << "the focus controller was switched on";
  EXPECT_TRUE(h.IsHeadLogicOn());
  EXPECT_TRUE(h.IsProjectorReady());
  ASSERT_NE(h.GetFocusApi(), nullptr);
}

TEST_F(HeadLogicTest, AutoStartWithResetSwitchesTheSupplyOnOffOn) {
  RegistryAccess().WriteDword(kHeads, "AutoStartHeadLogic[bool]", 1);
  RegistryAccess().WriteDword(kHeads, "HeadLogicResetWhileWarmup[bool]", 1);
  StartBoard();
  auto& h = MakeRecorded();
  EXPECT_EQ(recorder.SleepsOf({1000, 500, 10000}),
            (std::vector<std::string>{"Sleep(1000) hel=1 lan=0 focus=0", "Sleep(500) hel=0 lan=0 focus=0"}));
  EXPECT_TRUE(Electronics());
  EXPECT_FALSE(h.IsHeadLogicOn()) << "the supply alone; the connection comes later";
  EXPECT_EQ(Connections(), 0u);
  EXPECT_TRUE(h.GetAutoStartHeadLogic());
}

TEST_F(HeadLogicTest, SwitchHeadLogicOnTwiceConnectsOnceAndOffDisconnects) {
  StartBoard();
  auto& h = MakeRecorded();
  EXPECT_FALSE(Electronics());
  EXPECT_EQ(Connections(), 0u);
  h.SwitchHeadLogic(true);
  h.SwitchHeadLogic(true);
  EXPECT_EQ(recorder.SleepsOf({10000}).size(), 1u);
  EXPECT_TRUE(Electronics());
  EXPECT_TRUE(board->WaitConnections(sim::kLanConnections, 3, 5000));
  EXPECT_TRUE(Has(3865, "FirstHead\\", Error::INFO));
  h.SwitchHeadLogic(false);
  EXPECT_FALSE(Electronics());
  EXPECT_FALSE(h.IsProjectorReady());
  EXPECT_TRUE(fmttest::WaitUntil([&] { return Connections() == 0; }));
}

TEST_F(HeadLogicTest, NewFormatterCentresTheUsedLines) {
  StartBoard(4, 0x2000000, 0x416);
  ElectronicsOnBeforeStart();
  auto& h = MakeRecorded();
  ASSERT_TRUE(h.GetProjectorApi()->IsNewFormatter());
  EXPOSUREJOBSTRUCT job;
  job.isSbx = 2;
  job.plateTypeBlock[0].lightTime = 10;
  job.plateTypeBlock[0].imageHeight = 7680;
  h.InitHeadParamsForJob(job);
  EXPECT_EQ(job.plateTypeBlock[0].usedDMDLines, 190);
  EXPECT_EQ(job.plateTypeBlock[0].firstDMDLine, 289);
  EXPECT_EQ(job.plateTypeBlock[0].speed, 190000);
  h.SetSpeed(job, 150000);
  EXPECT_EQ(job.plateTypeBlock[0].usedDMDLines, 150);
  EXPECT_EQ(job.plateTypeBlock[0].firstDMDLine, 309);
  EXPOSUREJOBSTRUCT sbx = job;
  sbx.isSbx = EXPOSUREJOBSTRUCT::kFileKindSbx;
  sbx.plateTypeBlock[0].usedDMDLines = 0;
  h.InitHeadParamsForJob(sbx);
  EXPECT_EQ(sbx.plateTypeBlock[0].usedDMDLines, 768);
  EXPECT_EQ(sbx.plateTypeBlock[0].firstDMDLine, 0);
}

TEST_F(HeadLogicTest, ClosingAClosedShutterOnlySendsStandby) {
  RegistryAccess().WriteDword(kHeadKey + "StandBy\\", "IsActive[bool]", 1);
  StartBoard();
  ElectronicsOnBeforeStart();
  auto& h = MakeRecorded();
  ASSERT_TRUE(h.IsProjectorReady());
  ASSERT_TRUE(h.GetShutter().IsClosed());
  const size_t sleeps = recorder.Log().size();
  const uint64_t switches = h.GetShutter().GetSwitchCounter();
  h.CloseShutter(true, false);
  EXPECT_EQ(recorder.Log().size(), sleeps) << "no shutter wait";
  EXPECT_EQ(h.GetShutter().GetSwitchCounter(), switches);
  EXPECT_TRUE(h.GetProjectorApi()->GetProjectorCommands().IsStandbyOn()) << "10001 reached the projector";
  // Opening leaves standby and opens the shutter.
  h.CloseShutter(false, false);
  EXPECT_FALSE(h.GetProjectorApi()->GetProjectorCommands().IsStandbyOn());
  EXPECT_TRUE(ShutterOpen());
  h.CloseShutter(true, false);
  EXPECT_FALSE(ShutterOpen());
  EXPECT_EQ(recorder.SleepsOf({1000}).size(), 1u) << "a real close waits";
}

TEST_F(HeadLogicTest, TestPictureOnALampHeadOpensTheShutterAndTheBoardShowsIt) {
  StartBoard();
  ElectronicsOnBeforeStart();
  auto& h = MakeRecorded();
  ASSERT_TRUE(h.IsProjectorReady());
  board->ClearReceivedFrames();
  const std::vector<uint8_t> picture(1024 * 768, 0x80);
  h.ShowTestPic(picture.data());
  EXPECT_TRUE(ShutterOpen());
  EXPECT_EQ(fmttest::FramesOf(*board, 19).size(), 1u);
  EXPECT_NO_THROW(h.CancelTestPicture());
}

// The card tests that run until another caller stops them, on the simulated formatter
// board and a simulated TR8 card. 810 starts the formatter signal test: the shutter
// opens, the board leaves standby and the card toggles the trigger signal until 811
// ends it; then the board's trigger counts are logged, standby returns and the shutter
// closes. 813 runs the time test trigger until 814. A stop that comes while its start is
// still on its way to the card ends it all the same.
struct CardTestCase {
  const char* name;
  int32_t start, stop;
  bool stopOnItsWay;
};
void PrintTo(const CardTestCase& c, std::ostream* os) { *os << c.name; }

class CardTestStopTest : public HeadLogicTest, public ::testing::WithParamInterface<CardTestCase> {
 protected:
  CardTestStopTest() {
    RegistryAccess r;
    r.WriteDword(kHeadKey + "Trigger\\", "IsActive[bool]", 1);
    r.WriteDword(kHeadKey + "Trigger\\", "Type", 0);
    r.WriteDword(kHeadKey + "Trigger\\", "HardwareType", 0);
    r.WriteDword(kHeadKey + "StandBy\\", "IsActive[bool]", 1);
  }
  ~CardTestStopTest() override { head.reset(); }
  std::vector<uint32_t> SignalWrites() const {
    std::vector<uint32_t> out;
    for (const sim::trigger::RequestRecord& r : card.Requests(sim::trigger::Request::RegisterWrite))
      if (r.address == triggercard::TR8_ACTUAL_IO) out.push_back(r.value);
    return out;
  }
  // The card's side of the test has begun.
  bool Begun() {
    if (GetParam().start == 810) return TriggerCommands::formatterTestRunning.load();
    const auto* trigger = dynamic_cast<const TriggerAPI*>(head->GetHwManager().GetTriggerAPI());
    return trigger != nullptr && trigger->IsTestTriggerRunning();
  }
  // The test runs on the card.
  bool Running() {
    if (GetParam().start == 810) return SignalWrites().size() >= 3;  // the signal went on and off
    return Has(2029, "Start sleeping 5000 ms while TriggerTest running", Error::DEBUG);
  }
  sim::trigger::TriggerCardSim card{[this] {
    sim::trigger::TriggerCardSim::Config c;
    c.clock = &env.Clock();
    return c;
  }()};
};

TEST_P(CardTestStopTest, RunsUntilItsStop) {
  const CardTestCase& c = GetParam();
  StartBoard();
  ElectronicsOnBeforeStart();
  auto& h = MakeRecorded();
  ASSERT_TRUE(h.IsProjectorReady());
  ASSERT_TRUE(h.GetHwManager().GetTriggerAPI()->GetIsActive());
  ProjectorCommands& projector = h.GetProjectorApi()->GetProjectorCommands();
  h.CloseShutter(true, false);
  ASSERT_TRUE(projector.IsStandbyOn());
  card.ClearRequests();
  board->ClearReceivedFrames();
  ErrorList::Instance().Clear();
  // The board answers slowly, so a start that takes the board out of standby spends a
  // while on its way to the card.
  if (c.stopOnItsWay) board->SetReplyDelay(40);
  std::atomic<bool> returned{false};
  bool answer = false;
  std::thread start([&] {
    answer = h.ExecuteCommand(c.start, nullptr);
    returned = true;
  });
  if (c.stopOnItsWay) {
    EXPECT_TRUE(fmttest::WaitUntil([&] { return !board->ReceivedFrames().empty(); }));
    EXPECT_FALSE(Begun()) << "the stop comes before the card's test begins";
  } else {
    EXPECT_TRUE(fmttest::WaitUntil([&] { return Running(); }));
    EXPECT_TRUE(ShutterOpen());
    EXPECT_FALSE(projector.IsStandbyOn());
    EXPECT_FALSE(returned) << "the test runs until its stop";
  }
  EXPECT_TRUE(h.ExecuteCommand(c.stop, nullptr));
  board->ClearFaults();
  const bool ended = fmttest::WaitUntil([&] { return returned.load(); });
  EXPECT_TRUE(ended) << "the stop was lost";
  if (!ended) h.ExecuteCommand(c.stop, nullptr);  // let the start go, so the test ends
  start.join();
  EXPECT_TRUE(answer);
  EXPECT_FALSE(ShutterOpen());
  EXPECT_FALSE(Begun());
  if (c.start != 810) return;
  EXPECT_TRUE(projector.IsStandbyOn());
  EXPECT_EQ(Infos(4631).size(), 1u) << "the board's trigger counts";
  const std::vector<uint32_t> io = SignalWrites();
  ASSERT_FALSE(io.empty());
  EXPECT_EQ(io.back(), 0u) << "the signal ends off";
  for (size_t i = 0; i + 1 < io.size(); ++i) EXPECT_EQ(io[i], i % 2 == 0 ? 0x10000u : 0u) << i;
  EXPECT_TRUE(Has(4112, "FirstHead\\stopping the triggercard-formatter signal test", Error::DEBUG));
}

INSTANTIATE_TEST_SUITE_P(Stops, CardTestStopTest,
                         ::testing::Values(CardTestCase{"SignalTestStoppedWhileItRuns", 810, 811, false},
                                           CardTestCase{"SignalTestStoppedOnItsWay", 810, 811, true},
                                           CardTestCase{"TimeTestStoppedWhileItRuns", 813, 814, false},
                                           CardTestCase{"TimeTestStoppedOnItsWay", 813, 814, true}),
                         [](const ::testing::TestParamInfo<CardTestCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
