// The exposure head base on an IO engine over an Interbus memory bus, with its axes on
// simulated drives: construction from the registry (required and optional values),
// positions, the light switching with its 1-Wire protection, the test-move thread and
// the calibration. ORVIX_CONCURRENCY_TEST: the test-move thread runs beside the test.
#include "heads/ExposureHead.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fieldio/DigitalOut.h"
#include "platform/Thread.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/CallLog.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

using headtest::HeadRig;
using headtest::Root;
using headtest::TestHead;

const std::string kHeadKey = Root() + "Heads\\FirstHead\\";
const std::string kArea = Root() + "Area\\Heads\\FirstHead\\";

std::string Text(const std::string& key, const char* name) {
  std::string text;
  if (!RegistryAccess().ReadString(key, name, text, false)) return "<missing>";
  return text;
}

class ExposureHeadTest : public ::testing::Test {
 protected:
  ExposureHeadTest() { headtest::WriteLampHead(0); }

  std::unique_ptr<TestHead> Make(platform::DrivePacer* pacer = nullptr, OneWireSupply* supply = nullptr) {
    return rig.Make(0, pacer != nullptr ? pacer : &stepping, supply);
  }

  TestEnvironment env;
  platform::SteppingDrivePacer stepping{env.Clock()};
  HeadRig rig;
};

TEST_F(ExposureHeadTest, BuildsFromItsSettings) {
  rig.driveX.SetCurrentPos(4000);
  rig.driveY.SetCurrentPos(-3000);
  auto head = Make();
  EXPECT_EQ(head->GetHeadKeyName(), "FirstHead\\");
  EXPECT_EQ(head->GetSize(), (ObjectRect{-1000, 500, 1000, -500}));
  EXPECT_EQ(head->GetBorderTolerance(), 250);
  EXPECT_EQ(head->GetCalibrationInterval(), 3600);
  EXPECT_FALSE(head->IsAutomaticCalibrationActive());
  EXPECT_EQ(head->GetFocusSensorPositionX(), -1200);
  EXPECT_EQ(head->GetFocusSensorPositionY(), 3400);
  EXPECT_EQ(head->GetFocusSensorToleranceX(), 100);
  EXPECT_EQ(head->GetFocusSensorToleranceY(), 200);  // never negative
  EXPECT_EQ(head->GetStepWaits(), (std::array<int32_t, 5>{10, 11, 12, 13, 14}));
  EXPECT_EQ(head->GetStandbyBitmap(), "standby.bmp");
  EXPECT_EQ(head->GetWarmupBitmap(), "warmup.bmp");
  EXPECT_FALSE(head->IsStandbyActive());
  EXPECT_EQ(head->GetHardwareBufferSize(), 30);
  EXPECT_EQ(head->GetDrivingArea(), (RECT{0, 300000, 300000, 0}));
  EXPECT_TRUE(head->AreTestMovesStopped());
  // Both axes calibrated: the actual position is the head's position.
  EXPECT_EQ(head->currentPosition.x, 4000);
  EXPECT_EQ(head->currentPosition.y, -3000);
  EXPECT_EQ(head->requestedPosition.y, -3000);
  EXPECT_EQ(head->lastPosition.x, 4000);
  EXPECT_EQ(Infos(423), std::vector<std::string>{"FirstHead\\"});
  EXPECT_TRUE(TestEnvironment::ListEntries(402).empty());
  EXPECT_TRUE(TestEnvironment::ListEntries(468).empty());
  // The interface parts with a body here.
  EXPECT_FALSE(head->IsHeadElectronicsOn());
  head->SetLightSourceHold(true);
  EXPECT_TRUE(head->GetLightSourceHold());
  head->SetShutterHold(true);
  EXPECT_TRUE(head->GetShutter().GetHold());
  EXPECT_FALSE(head->IsMotorPowered());
  head->SetMotorPower(true);
  EXPECT_TRUE(head->IsMotorPowered());
  EXPECT_EQ(head->GetLightSource(), static_cast<LightSourceInterface*>(&head->GetLight()));
}

TEST_F(ExposureHeadTest, AnUncalibratedAxisLeavesThePositionsAsDefaultRecords) {
  rig.driveY.SetCalibrated(false);
  rig.driveX.SetCurrentPos(4000);
  auto head = Make();
  EXPECT_EQ(head->currentPosition.x, 0);
  EXPECT_EQ(head->requestedPosition.positionId, POSITIONSTRUCT::kNoPositionId);
}

struct MissingValue {
  const char* label;
  std::string key;
  const char* name;
  std::string info402;
  bool then412;
};

class ExposureHeadMissingValue : public ExposureHeadTest, public ::testing::WithParamInterface<MissingValue> {};

TEST_P(ExposureHeadMissingValue, FailsWithItsReportAndLeavesNoThread) {
  const MissingValue& m = GetParam();
  RegistryAccess().DeleteValue(m.key, m.name);
  const int threadsBefore = platform::Thread::LiveCount();
  auto error = Thrown([&] { Make(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(Infos(402), std::vector<std::string>{m.info402});
  for (const Error& e : TestEnvironment::ListEntries(402)) EXPECT_EQ(e.GetLevel(), Error::FATAL);
  if (m.then412) {
    EXPECT_EQ(error->GetCode(), 412);
    EXPECT_EQ(error->GetInfo(), "FirstHead\\ ExposureHead::ExposureHead()");
  } else {
    EXPECT_EQ(error->GetCode(), 402);
    EXPECT_TRUE(TestEnvironment::ListEntries(412).empty());
  }
  EXPECT_EQ(platform::Thread::LiveCount(), threadsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExposureHeadMissingValue,
    ::testing::Values(
        MissingValue{"BorderTolerance", kHeadKey + "FocusControl\\", "BorderTolerance[um]", "BorderTolerance[um]",
                     true},
        MissingValue{"FocusSensorX", kHeadKey + "FocusSensorPosition\\", "X[um]",
                     kHeadKey + "FocusSensorPosition\\X[um]", true},
        MissingValue{"FocusSensorY", kHeadKey + "FocusSensorPosition\\", "Y[um]",
                     kHeadKey + "FocusSensorPosition\\y[um]", true},
        MissingValue{"StepWait", kHeadKey, "waitAfterZStep[ms]", "waitAfterZStep[ms]", true},
        MissingValue{"NestY", kArea + "Nest\\", "Y[um]", kArea + "Nest\\Y[um]", true},
        MissingValue{"DebugOptions", kHeadKey, "ExposerDebugOptions", "ExposerDebugOptions", true},
        MissingValue{"StandbyBitmap", Root() + "Heads\\", "Standby Bitmap", Root() + "Heads\\Standby Bitmap", true},
        MissingValue{"WarmupBitmap", Root() + "Heads\\", "Warmup Bitmap", Root() + "Heads\\Warmup Bitmap", true},
        MissingValue{"SizeXmin", kArea + "Size\\", "Xmin[um]", kArea + "Size\\Xmin[um]", false},
        MissingValue{"SizeYmax", kArea + "Size\\", "Ymax[um]", kArea + "Size\\Ymax[um]", false}),
    [](const ::testing::TestParamInfo<MissingValue>& info) { return std::string(info.param.label); });

TEST_F(ExposureHeadTest, AHeadIdAboveOneIsRefusedAfterItsParts) {
  headtest::WriteLampHead(2);  // the parts of key " " exist, so the id check is reached
  const int threadsBefore = platform::Thread::LiveCount();
  auto error = Thrown([&] { rig.Make(2, &stepping); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 400) << error->GetInfo();
  EXPECT_TRUE(TestEnvironment::ListEntries(412).empty());
  EXPECT_EQ(platform::Thread::LiveCount(), threadsBefore);
}

TEST_F(ExposureHeadTest, TheOldSingleToleranceBecomesBothAndGoesAway) {
  RegistryAccess r;
  const std::string sensor = kHeadKey + "FocusSensorPosition\\";
  r.DeleteValue(sensor, "ToleranceX[um]");
  r.DeleteValue(sensor, "ToleranceY[um]");
  r.WriteString(sensor, "Tolerance[um]", "-1500");
  auto head = Make();
  EXPECT_EQ(head->GetFocusSensorToleranceX(), 1500);
  EXPECT_EQ(head->GetFocusSensorToleranceY(), 1500);
  EXPECT_EQ(Text(sensor, "ToleranceX[um]"), "1500");
  EXPECT_EQ(Text(sensor, "ToleranceY[um]"), "1500");
  EXPECT_EQ(Text(sensor, "Tolerance[um]"), "<missing>");
}

TEST_F(ExposureHeadTest, WithoutAnyToleranceBothDefaultTo2000) {
  RegistryAccess r;
  const std::string sensor = kHeadKey + "FocusSensorPosition\\";
  r.DeleteValue(sensor, "ToleranceX[um]");
  r.DeleteValue(sensor, "ToleranceY[um]");
  auto head = Make();
  EXPECT_EQ(head->GetFocusSensorToleranceX(), 2000);
  EXPECT_EQ(Text(sensor, "ToleranceY[um]"), "2000");
}

TEST_F(ExposureHeadTest, BoundedValuesAreClampedAndMissingOnesWrittenBack) {
  RegistryAccess r;
  r.WriteDword(kHeadKey + "FocusControl\\", "CalibrationInterval[sec]", 30);
  r.WriteDword(kHeadKey + "DebugOptions\\", "HardwareBufferSize[bool]", 200);
  {
    auto head = Make();
    EXPECT_EQ(head->GetCalibrationInterval(), 60);
    EXPECT_EQ(head->GetHardwareBufferSize(), 100);
    EXPECT_TRUE(TestEnvironment::ListEntries(402).empty());
  }
  r.DeleteValue(kHeadKey + "FocusControl\\", "CalibrationInterval[sec]");
  r.DeleteValue(kHeadKey + "FocusControl\\", "AutomaticCalibrationActive[bool]");
  r.DeleteValue(kHeadKey + "StandBy\\", "IsActive[bool]");
  r.DeleteValue(kHeadKey + "DebugOptions\\", "HardwareBufferSize[bool]");
  ErrorList::Instance().Clear();
  HeadRig fresh;  // the first head's points stay listed in the first engine
  auto head = fresh.Make(0, &stepping);
  EXPECT_EQ(head->GetCalibrationInterval(), 10800);
  EXPECT_TRUE(head->IsAutomaticCalibrationActive());
  EXPECT_TRUE(head->IsStandbyActive());
  EXPECT_EQ(head->GetHardwareBufferSize(), 20);
  uint32_t written = 0;
  ASSERT_TRUE(r.ReadDword(kHeadKey + "FocusControl\\", "CalibrationInterval[sec]", written, false));
  EXPECT_EQ(written, 10800u);
  ASSERT_TRUE(r.ReadDword(kHeadKey + "DebugOptions\\", "HardwareBufferSize[bool]", written, false));
  EXPECT_EQ(written, 20u);
  const auto reports = TestEnvironment::ListEntries(402);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].GetInfo(), "CalibrationInterval[sec]");
  EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
  EXPECT_EQ(reports[2].GetLevel(), Error::WARNING);  // standby
  EXPECT_EQ(reports[3].GetLevel(), Error::INFO);     // buffer size
}

TEST_F(ExposureHeadTest, ADebugOptionIsReportedAndStoredInTheTable) {
  RegistryAccess().WriteDword(kHeadKey, "ExposerDebugOptions", 0x400);
  auto head = Make();
  const auto reports = TestEnvironment::ListEntries(468);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(reports[0].GetInfo(),
            "At least one exposure debug option for 'FirstHead\\' is active ('ExposerDebugOptions': 1024). This can "
            "affect the exposed image.");
  EXPECT_EQ(ExposureHead::DebugOptionsOf(0), 0x400u);
  EXPECT_EQ(head->GetExposerDebugOptions(), 0x400u);
  ExposureHead::StoreDebugOptions(0, 0);
  EXPECT_EQ(ExposureHead::DebugOptionsOf(7), 0u);
}

TEST_F(ExposureHeadTest, NamedPositionsAndTheirDefaults) {
  RegistryAccess r;
  r.DeleteValue(kArea + "LoadPos\\", "X[um]");
  r.DeleteValue(kArea + "LoadPos\\", "Y[um]");
  r.DeleteValue(kArea + "UnloaderGrabPos\\", "X[um]");
  r.DeleteValue(kArea + "UnloaderGrabPos\\", "Y[um]");
  auto head = Make();
  auto at = [&](int id) {
    int32_t x = 0;
    int32_t y = 0;
    head->GetCoordinates(id, x, y);
    return std::pair<int32_t, int32_t>(x, y);
  };
  EXPECT_EQ(at(2), (std::pair<int32_t, int32_t>(5000, 6000)));  // Nest
  EXPECT_EQ(Text(kArea + "LoadPos\\", "X[um]"), "5000");
  EXPECT_EQ(Text(kArea + "LoadPos\\", "Y[um]"), "6000");
  EXPECT_EQ(at(10), (std::pair<int32_t, int32_t>(300000, 6000)));  // MotorX max, Nest Y
  EXPECT_EQ(at(3), at(0));
  EXPECT_EQ(at(1), (std::pair<int32_t, int32_t>(100, 200)));
  for (int id : {5, 6, 11, -1}) {
    auto error = Thrown([&] { at(id); });
    ASSERT_TRUE(error) << id;
    EXPECT_EQ(error->GetCode(), 10000);
  }
}

TEST_F(ExposureHeadTest, TheCurrentJobIsOnlyHandedOutWhileExposing) {
  auto head = Make();
  EXPOSUREJOBSTRUCT job;
  job.jobID = 77;
  head->MarkCurrentJob(job);
  EXPOSUREJOBSTRUCT out;
  out.jobID = 5;
  EXPECT_FALSE(head->GetCurrentJob(&out));
  EXPECT_EQ(out.jobID, 5);
  head->MarkExposing(true);
  EXPECT_TRUE(head->GetCurrentJob(&out));
  EXPECT_EQ(out.jobID, 77);
}

TEST_F(ExposureHeadTest, CalibrationReadsThePositionAndFailsPerAxis) {
  auto head = Make();
  rig.driveX.SetCurrentPos(1234);
  rig.driveY.SetCurrentPos(5678);
  head->CalibrateMotors();
  EXPECT_EQ(head->currentPosition.x, 1234);
  EXPECT_EQ(head->lastPosition.y, 5678);
  EXPECT_EQ(head->requestedPosition.x, 1234);
  EXPECT_EQ(Infos(450), (std::vector<std::string>{"First Head Motor X", "First Head Motor Y"}));
  EXPECT_TRUE(head->AreMotorsReady());

  rig.driveY.SetCalibrated(false);
  rig.driveY.SetCalibrationWorks(false);
  EXPECT_FALSE(head->AreMotorsReady());
  auto error = Thrown([&] { head->CalibrateMotors(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 1704);
  EXPECT_EQ(error->GetInfo(), "FirstHead\\\\MotorY");
  const int resetsX = rig.driveX.ResetCount();
  head->ResetMotors();
  EXPECT_EQ(rig.driveX.ResetCount(), resetsX + 1);
}

// ---- light switching ------------------------------------------------------------------------

// Steps the clock by each sleep and records it with the wire state at that moment.
class RecordingPacer : public platform::DrivePacer {
 public:
  RecordingPacer(platform::ManualClock& clock, std::function<std::string()> wire)
      : stepping_(clock), wire_(std::move(wire)) {}
  int64_t NowMs() override { return stepping_.NowMs(); }
  void SleepMs(int64_t ms) override {
    log.push_back("Sleep(" + std::to_string(ms) + ") " + wire_());
    stepping_.SleepMs(ms);
  }
  std::vector<std::string> log;

 private:
  platform::SteppingDrivePacer stepping_;
  std::function<std::string()> wire_;
};

class LightSwitchTest : public ExposureHeadTest {
 protected:
  LightSwitchTest() {
    owlanPower = std::make_unique<DigitalOut>(rig.Engine(), "OWLANPower", "Heads");
    owlanPower->Set(true);
    rig.Engine().GetOneWire().OpenBus();
    supply.power = owlanPower.get();
    supply.io = &rig.Engine();
    head = Make(&pacer, &supply);
    head->GetHeadElectronicsPower().Set(true);
  }
  bool Wire(int32_t node, int32_t bit) const { return rig.bus->GetOutput(node, bit); }
  bool OneWirePower() const { return Wire(headtest::kOneWireNode, headtest::kOneWireBit); }
  bool Lamp() const { return Wire(headtest::OutputNode(0), headtest::kLampBit); }
  bool Electronics() const { return Wire(headtest::OutputNode(0), headtest::kElectronicsBit); }
  bool BusOpen() { return rig.Engine().GetOneWire().IsBusOpen(); }
  std::string State() {
    return std::string("owlan=") + (OneWirePower() ? "1" : "0") + " bus=" + (BusOpen() ? "open" : "closed") +
           " lamp=" + (Lamp() ? "1" : "0") + " hel=" + (Electronics() ? "1" : "0");
  }

  std::unique_ptr<DigitalOut> owlanPower;
  OneWireSupply supply;
  RecordingPacer pacer{env.Clock(), [this] { return State(); }};
  std::unique_ptr<TestHead> head;
};

TEST_F(LightSwitchTest, LampOnWithoutWaitLeavesTheOneWireSupplyOff) {
  head->SwitchLightSource(true, false);
  EXPECT_TRUE(Lamp());
  EXPECT_FALSE(OneWirePower());
  EXPECT_FALSE(BusOpen());
  EXPECT_FALSE(Electronics());  // not switched on again here
  EXPECT_EQ(pacer.log, (std::vector<std::string>{"Sleep(1000) owlan=1 bus=open lamp=0 hel=0",
                                                 "Sleep(1000) owlan=0 bus=closed lamp=0 hel=0"}));
}

TEST_F(LightSwitchTest, LampOnWithWaitRestoresTheSupplyAfterTheIgnition) {
  const int64_t start = env.Clock().NowMs();
  head->SwitchLightSource(true, true);
  EXPECT_EQ(pacer.log, (std::vector<std::string>{"Sleep(1000) owlan=1 bus=open lamp=0 hel=0",
                                                 "Sleep(1000) owlan=0 bus=closed lamp=0 hel=0",
                                                 "Sleep(10000) owlan=0 bus=closed lamp=1 hel=0",
                                                 "Sleep(200) owlan=1 bus=closed lamp=1 hel=0"}));
  EXPECT_EQ(env.Clock().NowMs() - start, 12200);
  EXPECT_TRUE(OneWirePower());
  EXPECT_TRUE(BusOpen());
}

TEST_F(LightSwitchTest, SwitchingOffOnlyProtectsTheHeadElectronics) {
  head->SwitchLightSource(false, true);
  EXPECT_EQ(pacer.log, std::vector<std::string>{"Sleep(1000) owlan=1 bus=open lamp=0 hel=0"});
  EXPECT_TRUE(OneWirePower());
  EXPECT_TRUE(BusOpen());
}

TEST_F(LightSwitchTest, TheHoldSwitchesNothingEitherWay) {
  head->SetLightSourceHold(true);
  head->SwitchLightSource(true, true);
  head->GetLight().Switch(true);
  head->SwitchLightSource(false, true);
  EXPECT_TRUE(Lamp());
  EXPECT_TRUE(Electronics());
  EXPECT_TRUE(OneWirePower());
  EXPECT_TRUE(pacer.log.empty());
}

// ---- test moves -------------------------------------------------------------------------------

ExposureHead::TestMoveParameters Moves(int32_t axis, int32_t cycles, int32_t step, int32_t steps, int32_t passWait,
                                       int32_t speedY) {
  return {axis, 0, cycles, step, steps, 5, passWait, speedY, 9, 10};
}

bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) platform::SleepMs(1, false);
  return condition();
}

TEST_F(ExposureHeadTest, TestMovesDriveTheHeadBackAndForth) {
  auto head = Make();
  ASSERT_TRUE(head->StartTestMoves(Moves(0, 3, 1000, 2, 100, 8)));
  EXPECT_EQ(head->GetTestMoveParameters()[9], 10);
  ASSERT_TRUE(WaitUntil([&] { return head->Notes().size() == 2; }));
  std::vector<double> ys;
  for (const MotorDriveSim::Move& m : rig.driveY.Moves()) {
    ys.push_back(m.position);
    EXPECT_EQ(m.speed, 8);
  }
  EXPECT_EQ(ys, (std::vector<double>{1000, 2000, 1000, 0, 1000, 2000}));
  for (const MotorDriveSim::Move& m : rig.driveX.Moves()) EXPECT_EQ(m.position, 0);
  EXPECT_EQ(head->Notes(), (std::vector<std::string>{"SetMotorPower(1)", "SetMotorPower(0)"}));
  EXPECT_EQ(rig.driveY.PowerCalls().back(), false);
  EXPECT_EQ(head->currentPosition.y, 2000);
}

TEST_F(ExposureHeadTest, StoppingBeforeThePassWaitEndsWithoutAMove) {
  ManualPacer follow(env.Clock(), ManualPacer::Mode::Follow);
  auto head = Make(&follow);
  head->StartTestMoves(Moves(1, 3, 1000, 2, 500, 0));
  ASSERT_TRUE(WaitUntil([&] { return follow.Waiting() == 1; }));
  EXPECT_TRUE(head->StopTestMoves());
  env.Clock().Advance(500);
  ASSERT_TRUE(WaitUntil([&] { return head->Notes().size() == 2; }));
  EXPECT_EQ(rig.driveX.MoveCount(), 0u);
  EXPECT_EQ(rig.driveY.MoveCount(), 0u);
  EXPECT_EQ(head->Notes().back(), "SetMotorPower(0)");
}

TEST_F(ExposureHeadTest, ASecondStartEndsTheFirstMoverBeforeItBegins) {
  ManualPacer follow(env.Clock(), ManualPacer::Mode::Follow);
  auto head = Make(&follow);
  head->StartTestMoves(Moves(0, 1, 1000, 1, 500, 0));
  ASSERT_TRUE(WaitUntil([&] { return follow.Waiting() == 1; }));
  // The first mover sits in its pass wait; the second start ends and joins it.
  head->StartTestMoves(Moves(0, 1, 1000, 1, 500, 0));
  ASSERT_TRUE(WaitUntil([&] { return follow.Waiting() == 1; }));
  EXPECT_EQ(follow.Entered(), 2);
  env.Clock().Advance(500);
  ASSERT_TRUE(WaitUntil([&] { return rig.driveY.MoveCount() == 1 && follow.Entered() == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return follow.Waiting() == 1; }));  // the step wait
  env.Clock().Advance(5);
  ASSERT_TRUE(WaitUntil([&] { return head->Notes().size() == 3; }));
  EXPECT_EQ(rig.driveY.MoveCount(), 1u);
  EXPECT_EQ(head->MaxMoversInside(), 1);
  // The first was ended inside its wait: it never switched the power off.
  EXPECT_EQ(head->Notes(), (std::vector<std::string>{"SetMotorPower(1)", "SetMotorPower(1)", "SetMotorPower(0)"}));
}

TEST_F(ExposureHeadTest, DestroyingTheHeadEndsRunningTestMoves) {
  ManualPacer follow(env.Clock(), ManualPacer::Mode::Follow);
  const int threadsBefore = platform::Thread::LiveCount();
  {
    auto head = Make(&follow);
    head->StartTestMoves(Moves(0, 1000, 1000, 1000, 500, 0));
    ASSERT_TRUE(WaitUntil([&] { return follow.Waiting() == 1; }));
  }
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
  EXPECT_TRUE(WaitUntil([&] { return platform::Thread::LiveCount() == threadsBefore; }));
}

TEST_F(ExposureHeadTest, AFailingMoveEndsTheLoopAndLeavesThePower) {
  auto head = Make();
  rig.driveY.SetErrorCode(5);  // the axis refuses every move
  head->StartTestMoves(Moves(0, 3, 1000, 2, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return !TestEnvironment::ListEntries(1705).empty(); }));
  head.reset();  // joins the thread
  EXPECT_EQ(rig.driveY.MoveCount(), 0u);
}

}  // namespace
