#include "heads/ExposureHead.h"

#include <limits>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "exposure_hw/LinearMotor.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MotorXYProxy.h"
#include "fieldio/TemperatureSensor.h"
#include "fieldio/onewire/OWLANController.h"
#include "heads/HeadSettings.h"
#include "heads/LightSource.h"
#include "heads/Shutter.h"

namespace {

std::array<std::atomic<uint32_t>, ExposureHead::kHeads> debugOptionsTable{};

const std::string kRoot = kRegistryRootKey;

int32_t Abs32(int32_t value) {
  if (value == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
  return value < 0 ? -value : value;
}

uint32_t RequiredDword(RegistryAccess& registry, const std::string& key, const char* name, const std::string& info) {
  uint32_t value = 0;
  if (!registry.ReadDword(key, name, value, true)) throw Error(402, info, Error::FATAL);
  return value;
}

int32_t RequiredLong(RegistryAccess& registry, const std::string& key, const char* name, const std::string& info) {
  int32_t value = 0;
  if (!registry.ReadLong(key, name, value)) throw Error(402, info, Error::FATAL);
  return value;
}

std::string RequiredText(RegistryAccess& registry, const std::string& key, const char* name) {
  std::string text;
  if (!registry.ReadString(key, name, text, true)) throw Error(402, key + name, Error::FATAL);
  return text;
}

// A tolerance text (absolute value taken); missing: byDefault written back as text.
int32_t Tolerance(RegistryAccess& registry, const std::string& key, const char* name, int32_t byDefault) {
  int32_t value = 0;
  if (registry.ReadLong(key, name, value)) return Abs32(value);
  registry.WriteString(key, name, std::to_string(byDefault));
  return byDefault;
}

}  // namespace

uint32_t ExposureHead::DebugOptionsOf(int head) {
  if (head < 0 || head >= kHeads) return 0;
  return debugOptionsTable[static_cast<size_t>(head)].load();
}

void ExposureHead::StoreDebugOptions(int head, uint32_t value) {
  if (head < 0 || head >= kHeads) return;
  debugOptionsTable[static_cast<size_t>(head)].store(value);
}

ObjectRect ExposureHead::ReadSize(int head) {
  const std::string key = HeadPositions::AreaKey(head);
  RegistryAccess registry;
  auto read = [&](const char* name) {
    return RequiredLong(registry, key + "Size\\", name, key + "Size\\" + name);
  };
  ObjectRect size;
  size.left = read("Xmin[um]");
  size.right = read("Xmax[um]");
  size.bottom = read("Ymin[um]");
  size.top = read("Ymax[um]");
  return size;
}

ExposureHead::ExposureHead(int head, IOEngine& io, FlatbedPinsInterface* flatbed, OneWireSupply* supply,
                           ExposureHeadSeams seams)
    : MovingObject(ReadSize(head)),
      head_(head),
      io_(io),
      flatbed_(flatbed),
      supply_(supply),
      pacer_(seams.pacer != nullptr ? *seams.pacer : platform::DrivePacer::Default()),
      seams_(std::move(seams)),
      keyName_(HeadUnitKeyName(head)),
      headPath_("Heads\\" + keyName_) {
  lightSource_ = std::make_unique<LightSource>(io_, headPath_, head_, &pacer_, seams_.can, seams_.machine.light);
  shutter_ = std::make_unique<Shutter>(io_, headPath_, &pacer_);
  upperLampFan_ = io_.InstallADConverter("UpperLampFan", headPath_);
  lowerLampFan_ = io_.InstallADConverter("LowerLampFan", headPath_);
  headElectronicsPower_ = std::make_unique<DigitalOut>(io_, "headElectronicsPower", headPath_);
  auto drive = [this](const char* name) -> MotorXYInterface* {
    if (seams_.installMotor) return seams_.installMotor(name, headPath_);
    return io_.InstallMotor(name, headPath_);
  };
  axisX_ = std::make_unique<LinearMotor>(drive("MotorX"), "MotorX", headPath_, seams_.machine.statusLog);
  axisY_ = std::make_unique<LinearMotor>(drive("MotorY"), "MotorY", headPath_, seams_.machine.statusLog);
  dmdTemp_ = std::make_unique<TemperatureSensor>(io_.InstallTempSensor("DMDTemp", headPath_), 0);
  headElectronicsOnAtStart_ = headElectronicsPower_->Get();

  if (head_ < 0 || head_ >= kHeads) throw Error(400, "", Error::FATAL);

  try {
    ReadRegistry();
  } catch (const Error&) {
    throw Error(412, keyName_ + " ExposureHead::ExposureHead()", Error::FATAL);
  } catch (...) {
    platform::RethrowIfThreadExit();
    throw Error(10001, keyName_ + " ExposureHead::ExposureHead()", Error::FATAL);
  }
  Error(423, keyName_, Error::DEBUG);
}

void ExposureHead::ReadRegistry() {
  RegistryAccess registry;
  const std::string headKey = kRoot + headPath_;
  const std::string focusControl = headKey + "FocusControl\\";
  borderTolerance_ = static_cast<int32_t>(
      RequiredDword(registry, focusControl, "BorderTolerance[um]", "BorderTolerance[um]"));
  calibrationInterval_ = static_cast<int32_t>(ReadBoundedSettingDword(focusControl, "CalibrationInterval[sec]", 60,
                                                           86400, 10800, "CalibrationInterval[sec]", Error::INFO));
  {
    uint32_t value = 0;
    if (!registry.ReadDword(focusControl, "AutomaticCalibrationActive[bool]", value, true)) {
      value = 1;
      registry.WriteDword(focusControl, "AutomaticCalibrationActive[bool]", value);
      Error(402, "AutomaticCalibrationActive[bool]", Error::INFO);
    }
    automaticCalibration_ = value != 0;
  }

  const std::string sensorKey = headKey + "FocusSensorPosition\\";
  focusSensorPositionX_ = RequiredLong(registry, sensorKey, "X[um]", headKey + "FocusSensorPosition\\X[um]");
  focusSensorPositionY_ = RequiredLong(registry, sensorKey, "Y[um]", headKey + "FocusSensorPosition\\y[um]");
  // The single tolerance of older settings becomes the default of both and goes away.
  int32_t toleranceDefault = 2000;
  int32_t old = 0;
  if (registry.ReadLong(sensorKey, "Tolerance[um]", old)) {
    toleranceDefault = Abs32(old);
    registry.DeleteValue(sensorKey, "Tolerance[um]");
  }
  focusSensorToleranceX_ = Tolerance(registry, sensorKey, "ToleranceX[um]", toleranceDefault);
  focusSensorToleranceY_ = Tolerance(registry, sensorKey, "ToleranceY[um]", toleranceDefault);

  static constexpr const char* kStepWaits[] = {"waitAfterFirstStep[ms]", "waitAfterXStep[ms]", "waitAfterYStep[ms]",
                                               "waitAfterZStep[ms]", "waitAfterExpose[ms]"};
  for (size_t i = 0; i < stepWaits_.size(); ++i)
    stepWaits_[i] = static_cast<int32_t>(RequiredDword(registry, headKey, kStepWaits[i], kStepWaits[i]));

  positions_ = std::make_unique<HeadPositions>(head_);

  const uint32_t debugOptions = RequiredDword(registry, headKey, "ExposerDebugOptions", "ExposerDebugOptions");
  StoreDebugOptions(head_, debugOptions);
  if (debugOptions != 0)
    Error(Error::FATAL, 468, -1,
          "At least one exposure debug option for '%s' is active ('ExposerDebugOptions': %d). This can affect the "
          "exposed image.",
          keyName_.c_str(), static_cast<int>(debugOptions));

  const bool xCalibrated = axisX_->UpdateCalibrated();
  const bool yCalibrated = axisY_->UpdateCalibrated();
  if (xCalibrated && yCalibrated) {
    ReadActualPosition();
    StoreLastPosition(currentPosition);
    StoreRequestedPosition(currentPosition);
  }

  const std::string heads = kRoot + "Heads\\";
  standbyBitmap_ = RequiredText(registry, heads, "Standby Bitmap");
  warmupBitmap_ = RequiredText(registry, heads, "Warmup Bitmap");
  standbyActive_ = ReadSettingDword(headKey + "StandBy\\", "IsActive[bool]", 1, 402, Error::WARNING) != 0;
  const std::string debugKey = headKey + "DebugOptions\\";
  hardwareBufferSize_ = static_cast<int32_t>(ReadBoundedSettingDword(debugKey, "HardwareBufferSize[bool]", 5, 100, 20,
                                                          debugKey + "HardwareBufferSize[bool]", Error::INFO));
}

ExposureHead::~ExposureHead() { EndHeadThreads(); }

void ExposureHead::EndHeadThreads() {
  StopTestMoveThread();
  const int64_t bound = seams_.threadEndMs;
  for (std::unique_ptr<platform::Thread>* thread :
       {&deployerThread_, &exposureWatchThread_, &endOfExposureThread_, &preConditionThread_}) {
    if (*thread) EndThread(*thread, ThreadEnd(0, bound, 736, Error::FATAL, keyName_ + (*thread)->Name()));
  }
}

void ExposureHead::StopTestMoveThread() {
  std::lock_guard lock(testMoveMutex_);
  StopTestMoveThreadLocked();
}

void ExposureHead::StopTestMoveThreadLocked() {
  stopTestMoves_ = true;
  if (!positionThread_) return;
  // The loop sees the stop flag between its steps, which may be a long pass wait away;
  // a wait it is in ends on the exit request.
  EndThread(positionThread_,
            ThreadEnd(kTestMoveOwnEndMs, seams_.threadEndMs, 736, Error::FATAL, keyName_ + "PositionThread"));
}

// ---- positions and conversion -----------------------------------------------------------

void ExposureHead::ToHeadCoordinates(int32_t x, int32_t y, int32_t& headX, int32_t& headY) {
  if (!positions_) throw Error(2040, keyName_ + " ToHeadCoordinates", Error::FATAL);
  positions_->ToHeadCoordinates(x, y, headX, headY);
}

void ExposureHead::ToMotorCoordinates(double x, double y, double& motorX, double& motorY) {
  if (!positions_) throw Error(2040, keyName_ + " ToMotorCoordinates", Error::FATAL);
  positions_->ToMotorCoordinates(x, y, motorX, motorY);
}

void ExposureHead::ToMotorCoordinates(int32_t x, int32_t y, int32_t& motorX, int32_t& motorY) {
  if (!positions_) throw Error(2040, keyName_ + " ToMotorCoordinates", Error::FATAL);
  positions_->ToMotorCoordinates(x, y, motorX, motorY);
}

void ExposureHead::GetCoordinates(int id, int32_t& x, int32_t& y) const { positions_->GetCoordinates(id, x, y); }

RECT ExposureHead::GetDrivingArea() const {
  RECT area;
  area.left = positions_->GetRangeX().min;
  area.top = positions_->GetRangeY().max;
  area.right = positions_->GetRangeX().max;
  area.bottom = positions_->GetRangeY().min;
  return area;
}

void ExposureHead::GetMotorPosition(int32_t& x, int32_t& y, bool refresh) {
  int32_t motorX = axisX_->GetLastPos();
  int32_t motorY = axisY_->GetLastPos();
  if (refresh) {
    axisX_->GetPos(&motorX);
    axisY_->GetPos(&motorY);
  }
  ToHeadCoordinates(motorX, motorY, x, y);
}

void ExposureHead::ReadActualPosition() {
  auto read = [this](LinearMotor& axis, const char* what) {
    int32_t value = 0;
    bool ok = false;
    try {
      ok = axis.GetPos(&value);
    } catch (const Error&) {
      ok = false;  // reported where it was made
    }
    if (!ok) throw Error(424, keyName_ + what, Error::FATAL);
    return value;
  };
  const int32_t motorX = read(*axisX_, " X-Motor");
  const int32_t motorY = read(*axisY_, " Y-Motor");
  ToHeadCoordinates(motorX, motorY, currentPosition.x, currentPosition.y);
}

// ---- the current job ------------------------------------------------------------------------

void ExposureHead::SetCurrentJob(const EXPOSUREJOBSTRUCT& job) {
  std::lock_guard lock(currentJobMutex_);
  currentJob_ = job;
}

bool ExposureHead::GetCurrentJob(EXPOSUREJOBSTRUCT* out) {
  if (!exposing_.load() || out == nullptr) return false;
  std::lock_guard lock(currentJobMutex_);
  *out = currentJob_;
  return true;
}

// ---- ExposureHeadInterface ------------------------------------------------------------------

bool ExposureHead::IsHeadElectronicsOn() { return headElectronicsPower_->Get(); }
bool ExposureHead::GetShutterHold() { return shutter_->GetHold(); }
void ExposureHead::SetShutterHold(bool on) { shutter_->SetHold(on); }
bool ExposureHead::IsMotorPowered() { return axisX_->IsPowered() || axisY_->IsPowered(); }
LightSourceInterface* ExposureHead::GetLightSource() { return lightSource_.get(); }

void ExposureHead::ResetMotors() {
  axisX_->Reset();
  axisY_->Reset();
}

// ---- calibration ------------------------------------------------------------------------------

void ExposureHead::CalibrateMotors() {
  const char* name = head_ == 0 ? "First Head" : "Second Head";
  auto calibrate = [&](LinearMotor& axis, const char* axisText, const char* motor) {
    Error(450, std::string(name) + " Motor " + axisText, Error::INFO);
    bool ok = false;
    try {
      ok = axis.Calibrate();
    } catch (const Error&) {
      ok = false;  // reported where it was made
    }
    if (!ok) throw Error(Error::FATAL, 1704, -1, "%s\\%s", keyName_.c_str(), motor);
  };
  calibrate(*axisX_, "X", "MotorX");
  calibrate(*axisY_, "Y", "MotorY");
  ReadActualPosition();
  StoreLastPosition(POSITIONSTRUCT(currentPosition.x, currentPosition.y));
  StoreRequestedPosition(currentPosition);
}

bool ExposureHead::AreMotorsReady() {
  if (!axisX_->UpdateCalibrated()) return false;
  return axisY_->UpdateCalibrated();
}

// ---- light switching -----------------------------------------------------------------------

void ExposureHead::ProtectBeforeLampSwitch(bool on) {
  if (headElectronicsPower_->Get() && io_.GetIsActive(headElectronicsPower_->GetHandle())) {
    headElectronicsPower_->Set(false);
    pacer_.SleepMs(kElectronicsOffWaitMs);
  }
  if (on && supply_ != nullptr && supply_->power != nullptr && supply_->power->Get()) {
    if (supply_->io != nullptr) supply_->io->GetOneWire().CloseBus();
    supply_->power->Set(false);
    pacer_.SleepMs(kOneWireOffWaitMs);
  }
}

void ExposureHead::RestoreOneWireSupply() {
  if (supply_ == nullptr) return;
  if (supply_->power != nullptr && !supply_->power->Get()) {
    // The supply output does not always take the first switching after a lamp ignition.
    supply_->power->Set(true);
    pacer_.SleepMs(kOneWireRetryWaitMs);
    supply_->power->Set(true);
  }
  if (supply_->io != nullptr) supply_->io->GetOneWire().OpenBus();
}

void ExposureHead::SwitchLightSource(bool on, bool wait) {
  if (lightSourceHold_.load()) return;
  const bool lamp = !lightSource_->IsLaser();
  if (lamp) ProtectBeforeLampSwitch(on);
  lightSource_->Switch(on);
  if (on && wait) {
    if (lamp) pacer_.SleepMs(kLampIgnitionWaitMs);
    RestoreOneWireSupply();
  }
}

// ---- test moves ------------------------------------------------------------------------------

ExposureHead::TestMoveParameters ExposureHead::GetTestMoveParameters() const {
  std::lock_guard lock(parametersMutex_);
  return testMoveParameters_;
}

bool ExposureHead::StartTestMoves(const TestMoveParameters& parameters) {
  std::lock_guard lock(testMoveMutex_);
  StopTestMoveThreadLocked();
  {
    std::lock_guard guard(parametersMutex_);
    testMoveParameters_ = parameters;
  }
  stopTestMoves_ = false;
  positionThread_ = std::make_unique<platform::Thread>("PositionThread", [this] { return PositionThreadRoutine(); });
  if (!positionThread_->Started()) {
    positionThread_.reset();
    stopTestMoves_ = true;
    throw Error(401, "PositionThread", Error::FATAL);
  }
  return true;
}

bool ExposureHead::StopTestMoves() {
  stopTestMoves_ = true;
  return true;
}

int ExposureHead::PositionThreadRoutine() {
  const TestMoveParameters p = GetTestMoveParameters();
  try {
    SetMotorPower(true);
    int32_t x = currentPosition.x;
    int32_t y = currentPosition.y;
    for (int32_t pass = 0; pass < p[kCycles] && !stopTestMoves_.load(); ++pass) {
      pacer_.SleepMs(p[kPassWait]);
      for (int32_t step = 0; step < p[kSteps] && !stopTestMoves_.load(); ++step) {
        const int32_t delta = pass % 2 == 0 ? p[kStep] : -p[kStep];
        if (p[kAxis] != 0)
          x += delta;
        else
          y += delta;
        POSITIONSTRUCT target(x, y);
        target.speedY = p[kSpeedY];
        SetPosition(target, kTestMoveJudgeMode, true);
        pacer_.SleepMs(p[kStepWait]);
      }
    }
    SetMotorPower(false);
  } catch (const Error&) {
    // A refused or failed move ends the test moves; it was reported where it was made.
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "SYSTEMERROR in ExposureHead::PositionThreadRoutine", Error::FATAL);
  }
  return 0;
}
