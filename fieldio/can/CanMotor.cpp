#include "fieldio/can/CanMotor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/drives/Compax3ErrorText.h"
#include "fieldio/drives/Compax3ParameterTable.h"
#include "platform/DrivePacer.h"
#include "fieldio/IOEngine.h"
#include "fieldio/can/canopen/CCanSdoClient.h"
#include "fieldio/can/canopen/CDigitalInput.h"
#include "fieldio/can/canopen/CDigitalOutput.h"
#include "platform/Numbers.h"
#include "platform/StringFormat.h"

namespace {

constexpr char kTriggerKey[] = "Software\\Corvane\\Halvane\\Heads\\FirstHead\\Trigger";
constexpr uint16_t kSpeedScale = 0x2020, kPositionScale = 0x2021, kCurrentPosition = 0x2022;
constexpr uint16_t kObjectRequest = 0x2200, kObjectAnswer = 0x2201;
constexpr uint16_t kTarget = 0x2301, kSpeeds = 0x2302, kMasks = 0x2303, kErrorXB = 0x2305, kRamps = 0x2306;
constexpr uint16_t kErrorCode = 0x603F, kStatusWord = 0x6041, kActualPosition = 0x6064;
constexpr uint16_t kInputs = 0x6100, kOutputs = 0x6300;

// Unique non-zero drive family words, one per object.
std::atomic<int32_t> gNextMotorType{0x43330001};

const char* Flag(bool b) { return b ? "true" : "false"; }

std::string Binary(uint32_t v) {
  if (v == 0) return "0";
  std::string s;
  for (; v != 0; v >>= 1) s.insert(s.begin(), (v & 1) ? '1' : '0');
  return s;
}

}  // namespace

CANMOTORCONFIG MakeCanMotorConfig(const MOTORCONFIG& motor, int32_t node, CanBusManager& manager) {
  CANMOTORCONFIG config;
  config.motor = motor;
  config.node = node;
  config.sdoClient = manager.GetSdoClient(node, 1);
  config.statusInput = manager.GetDigitalInput(node, 1);
  config.controlOutput = manager.GetDigitalOutput(node, 1);
  return config;
}

int32_t CanMotor::ScaleValue(double value, int32_t code) {
  if (value < -kScaleLimit)
    Error(Error::FATAL, 1711, -1, "A motor configuration parameter is to low. (Value: %f Minimum: %f)", value,
          -kScaleLimit);
  else if (value > kScaleLimit)
    Error(Error::FATAL, 1711, -1, "A motor configuration parameter is to high. (Value: %f Maximum: %f)", value,
          kScaleLimit);
  const int exponent = code & 31;
  const double factor = (code & 32) ? std::ldexp(1.0, exponent) : std::pow(10.0, exponent);
  const double scaled = value * factor;
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(scaled);
}

CanMotor::CanMotor(const CANMOTORCONFIG& config, platform::DrivePacer* pacer)
    : Motor(gNextMotorType.fetch_add(1)),
      parameterTable_(Compax3MotorTable()),
      sdoClient_(config.sdoClient),
      statusInput_(config.statusInput),
      controlOutput_(config.controlOutput),
      pacer_(pacer != nullptr ? *pacer : platform::DrivePacer::Default()),
      motorName_(config.motor.name),
      axis_(config.motor.motorModule),
      active_(config.motor.isActive),
      gantry_(config.motor.gantry) {
  const bool objects = sdoClient_ != nullptr && statusInput_ != nullptr && controlOutput_ != nullptr;
  if (!objects) active_ = false;

  RegistryAccess registry;
  uint32_t hardwareType = 0;
  if (!registry.ReadDword(kTriggerKey, "HardwareType", hardwareType, true)) {
    hardwareType = 0;
    registry.WriteDword(kTriggerKey, "HardwareType", 0);
  }
  useEnableMaskOne_ = hardwareType != 0;
  const std::string motorKey = std::string(IOEngine::kIOConfigKey) + motorName_;
  uint32_t offsetSize = 2;
  if (!registry.ReadDword(motorKey, "C3OffsetSize[byte]", offsetSize, true)) {
    offsetSize = 2;
    registry.WriteDword(motorKey, "C3OffsetSize[byte]", 2);
  }
  offsetSize_ = offsetSize;

  const double configuredOffset = config.motor.offset;
  if (gantry_ && configuredOffset < -kScaleLimit) {
    Error(Error::FATAL, 1711, -1,
          "Selected offset of motor X is to low. Using offset '0' instead of configuration value. (Value: %f "
          "Minimum: %f)",
          configuredOffset, -kScaleLimit);
    offset_ = 0;
  } else if (gantry_ && configuredOffset > kScaleLimit) {
    Error(Error::FATAL, 1711, -1,
          "Selected offset of motor X is to high. Using offset '0' instead of configuration value. (Value: %f "
          "Maximum: %f)",
          configuredOffset, kScaleLimit);
    offset_ = 0;
  } else if (offsetSize_ == 4) {
    offset_ = static_cast<int32_t>(configuredOffset * 10000);
  } else {
    offset_ = static_cast<int16_t>(ScaleValue(configuredOffset, 1));
  }

  switch (axis_) {
    case XA:
    case XB:
      acceleration_ = deceleration_ = 3000;
      manualSpeed_ = 417;
      jerk_ = decJerk_ = 10000;
      break;
    case Y1:
    case Y2:
      acceleration_ = deceleration_ = 10000;
      manualSpeed_ = 650;
      jerk_ = decJerk_ = 1600000;
      break;
    default:
      acceleration_ = deceleration_ = 3000;
      manualSpeed_ = 1000;
      jerk_ = decJerk_ = 20000;
      Error(Error::FATAL, 204, -1, "%s %s", motorName_.c_str(), "Version");
      break;
  }
  maxSpeed_ = kMaxSpeed;
  motorVersion_ = 4711;

  if (config.motor.version == 3) {
    auto read = [&](const char* name, int32_t& field) {
      uint32_t v = 0;
      if (registry.ReadDword(motorKey, name, v, true))
        field = static_cast<int32_t>(v);
      else
        registry.WriteDword(motorKey, name, static_cast<uint32_t>(field));
    };
    read("C3ManualSpeed", manualSpeed_);
    read("C3Acceleration", acceleration_);
    read("C3Deceleration", deceleration_);
    read("C3Jerk", jerk_);
    read("C3DecJerk", decJerk_);
  }

  if (objects && active_) {
    if (const CanError rc = controlOutput_->setOutput(0, 0); rc != CAN_OK) ReportCanError(rc, "clear outputs");
    WriteSpeed(manualSpeed_);
    SetRamp(acceleration_, deceleration_);
    SetJerk(jerk_, decJerk_);
    Handshake();
    MotorTest();
  }
}

CanMotor::~CanMotor() {
  if (controlOutput_ == nullptr) return;
  controlOutput_->set(kBitRelease, false);
  controlOutput_->set(kBitPower, false);
}

// --- helpers ---------------------------------------------------------------------------

void CanMotor::ReportCanError(CanError code, const std::string& operation) const {
  Error(1711, motorName_ + " " + GetCanErrorString(code) + " - " + operation + " (CanMotor)", Error::WARNING);
}

bool CanMotor::Status(uint32_t bit) { return statusInput_ != nullptr && statusInput_->isSet(bit); }

bool CanMotor::SetBit(uint32_t bit, bool state, const char* label) {
  if (controlOutput_ == nullptr) return false;
  const CanError rc = controlOutput_->set(bit, state);
  if (rc != CAN_OK) ReportCanError(rc, label);
  return rc == CAN_OK;
}

void CanMotor::Pulse(uint32_t bit, const char* label) {
  SetBit(bit, true, label);
  pacer_.SleepMs(kPulseMs);
  SetBit(bit, false, label);
}

bool CanMotor::WaitStatus(uint32_t bit, bool state, int64_t pollMs, int64_t boundMs) {
  const int64_t start = pacer_.NowMs();
  while (Status(bit) != state) {
    if (pacer_.NowMs() - start >= boundMs) return false;
    pacer_.SleepMs(pollMs);
  }
  return true;
}

bool CanMotor::ReadSpeedScale(const char* label) {
  uint8_t factor = 0;
  const CanError rc = sdoClient_->fetch(kSpeedScale, 2, factor);
  if (rc != CAN_OK) {
    ReportCanError(rc, label);
    return false;
  }
  if (factor != 1) Error(Error::DEBUG, 2029, -1, "Scalefactor %d", factor);
  return true;
}

// --- the motor test ----------------------------------------------------------------------

void CanMotor::MotorTest() {
  RegistryAccess registry;
  uint32_t tests = 0;
  if (!registry.ReadDword(std::string(IOEngine::kIOConfigKey) + motorName_, "MotorTests", tests, true) || tests == 0)
    return;
  Error(2029, motorName_ + " SendTestDrivingCycle() Starting Motor Tests [" + Binary(tests) + "]", Error::DEBUG);
  Reset();
  if ((tests & 1) == 0) return;
  auto timedOut = [&](const char* what) {
    Error(1711, motorName_ + " Motor test stopped: " + what, Error::WARNING);
  };
  if (!Status(kStatusHomed)) {
    Pulse(kBitHome, "MotorTest");
    if (!WaitStatus(kStatusHomed, true, 200, kMotorTestWaitMs)) return timedOut("not homed");
  }
  auto move = [&](double mm, int32_t speed) {
    WritePosition(mm);
    WriteSpeed(speed);
    Pulse(kBitStart, "MotorTest");
  };
  move(0, 200);
  for (int cycle = 0; cycle < 30; ++cycle) {
    SetBit(kBitRelease, false, "MotorTest");
    Pulse(kBitHandshake, "MotorTest");
    move(150, 100);
    move(300, 650);
    move(450, 100);
    move(0, 650);
    SetBit(kBitPower, true, "MotorTest");
    SetBit(kBitRelease, true, "MotorTest");
    if (!WaitStatus(kStatusHandshake, true, 200, kMotorTestWaitMs)) return timedOut("no handshake answer");
    SetBit(kBitRelease, false, "MotorTest");
  }
}

// --- MotorXYInterface ------------------------------------------------------------------

int32_t CanMotor::GetErrorCode() {
  if (!active_) return -1;
  if (HasError()) return ReadErrorCode();
  return kNoError;
}

void CanMotor::Reset() {
  if (!active_) return;
  SetBit(kBitReset, false, "reset");
  pacer_.SleepMs(kPulseMs);
  SetBit(kBitReset, true, "reset");
  pacer_.SleepMs(kPulseMs);
  SetBit(kBitReset, false, "reset");
}

bool CanMotor::IsMotorCalibrated() {
  if (!active_) return true;
  const bool homed = Status(kStatusHomed);
  if (!calibrated_) {
    calibrated_ = homed;
  } else if (!homed) {
    if (HasError()) {
      calibrated_ = false;
      Error(1711, motorName_ + " Motor calibration lost.", Error::WARNING);
    } else {
      Error(1711, motorName_ + " Motor calibration bit not set without error occured.", Error::WARNING);
    }
  }
  return calibrated_;
}

int32_t CanMotor::GetCurrentPos() {
  if (!active_) return 0;
  uint32_t value = 0;
  if (const CanError rc = sdoClient_->fetch(kActualPosition, 0, value); rc != CAN_OK) {
    ReportCanError(rc, "GetCurrentPos");
    return 0;
  }
  return static_cast<int32_t>(value);
}

int32_t CanMotor::GetVMax() { return manualSpeed_ * 60; }

void CanMotor::SetPosition(double micrometres, int32_t speed, int32_t mode) {
  if (!active_) return;
  if (HasError()) {
    const uint16_t code = ReadErrorCode();
    throw Error(Error::WARNING, 1711, -1, "%s SetPosition Motor Error 0x%X: %s", GetAxisName().c_str(), code,
                GetCompax3ErrorText(code).c_str());
  }
  SetBit(kBitStart, false, "SetPosition");
  auto mask = [&](uint8_t sub, uint16_t value) {
    if (const CanError rc = sdoClient_->write(kMasks, sub, value); rc != CAN_OK)
      ReportCanError(rc, sub == 2 ? "SetPosition: 0x2303:2" : "SetPosition: 0x2303:1");
  };
  if (useEnableMaskOne_) {
    mask(2, 1);
    mask(1, static_cast<uint16_t>(mode == 1 ? 0 : (mode & 1)));
  } else {
    mask(2, 3);
    mask(1, static_cast<uint16_t>(mode == 1 && axis_ != XA ? 2 : mode));
  }
  SetSpeed(speed);
  WritePosition(micrometres / 1000.0);
  SetBit(kBitStart, true, "SetPosition");
  for (int i = 0; i < 15 && Status(kStatusHandshake); ++i) pacer_.SleepMs(5);
  const int32_t target = static_cast<int32_t>(micrometres);
  if (mode == 3 && target != lastTarget_)
    for (int i = 0; i < 15 && IsInPosition(); ++i) pacer_.SleepMs(5);
  lastTarget_ = target;
}

bool CanMotor::SetPosition(double micrometres, int32_t mode) {
  SetPosition(micrometres, GetVMax(), mode);
  return true;
}

bool CanMotor::GetPower() {
  if (!active_) return true;
  return Status(kStatusPowered);
}

void CanMotor::SetPower(bool on) {
  if (!active_) return;
  if (on) {
    if (!IsMotorCalibrated()) return;
    if (ClearError()) throw Error(1711, motorName_ + " SetPower: Motor Error could not be Reset", Error::FATAL);
  }
  SetBit(kBitPower, on, "SetPower");
  if (on) {
    pacer_.SleepMs(kReleaseDelayMs);
    SetBit(kBitRelease, true, "SetPower");
  }
}

void CanMotor::Calibrate() {
  if (!active_) return;
  try {
    Home();
  } catch (const Error&) {
    Error(1711, motorName_ + " Error while homing. Starting retry.", Error::WARNING);
    try {
      Home();
    } catch (const Error&) {
      throw Error(1711, motorName_ + " Error while homing.", Error::FATAL);
    }
  }
  calibrated_ = true;
}

bool CanMotor::WaitComplete(int32_t timeoutMs) {
  if (!active_) return true;
  if (!GetPower()) return false;
  Error(2029, motorName_ + " Motor WaitComplete Entered", Error::SO_PERI);
  const int64_t start = pacer_.NowMs();
  bool inPosition = false, error = false;
  for (;;) {
    inPosition = IsInPosition();
    error = HasError();
    if (inPosition || error || pacer_.NowMs() - start >= timeoutMs) break;
    pacer_.SleepMs(5);
  }
  if (inPosition && !error) return true;
  if (!error) Error(1711, GetAxisName() + " Motor WaitComplete timeout!", Error::WARNING);
  ReportError();
  return false;
}

void CanMotor::SetSpeed(int32_t speed) {
  if (active_) WriteSpeed(speed / 60);
}

std::string CanMotor::GetErrorText(int32_t code) { return GetCompax3ErrorText(static_cast<uint16_t>(code & 0xFFFF)); }

double CanMotor::GetStepTime(double d, double v) {
  const double J = jerk_, A = acceleration_, V = manualSpeed_;
  const double vm = v > 0 ? std::min(v, V) : V;
  // Without positive limits the formulas divide by zero: no time can be given.
  if (J <= 0 || A <= 0 || vm <= 0 || d < 0) return 0;
  const double g = std::cbrt(d / (2 * J));
  if (g * J <= A && g * g * J <= vm) return 4 * g;
  const double r = A / J;
  const double o = std::sqrt(r * r / 4 + d / A) - 1.5 * r;
  if (o > 0 && A * o + J * r * r <= vm) return 2 * o + 4 * r;
  const double t = std::sqrt(vm / J);
  const double w = d / (2 * vm) - t / 2;
  if (w > 0 && std::sqrt(vm * J) <= A) return 2 * w + 4 * t;
  const double h = vm / A - r;
  const double f = (d - vm * (2 * r + h)) / (2 * vm);
  if (h < 0 || f < 0) return 0;
  return 4 * r + 2 * h + 2 * f;
}

bool CanMotor::GetSpeedChangeParameter(int32_t speedChange, int32_t& timeMs, int32_t& distance) {
  const double J = jerk_, A = acceleration_;
  const double s = speedChange / 1000.0;
  double T = 0;
  if (J > 0 && std::sqrt(s * J) <= A) {
    T = std::sqrt(s / J);
    distance = static_cast<int32_t>(static_cast<int32_t>(s) * T * 1000);
  } else {
    T = A > 0 && J > 0 ? (s / A + A / J) / 2 : 0;
    distance = static_cast<int32_t>(s * T * 1000);
  }
  timeMs = static_cast<int32_t>(2 * T * 1000);
  return true;
}

void CanMotor::GetStateDescription(std::string& text) {
  text = "\n***** servo state *****\n";
  if (sdoClient_ == nullptr) {
    text += "\n  No CAN connection. Simulation modus active.";
    return;
  }
  uint16_t inputs = 0, outputs = 0, status = 0;
  uint32_t targetRaw = 0, currentRaw = 0;
  if (const CanError rc = sdoClient_->fetch(kInputs, 1, inputs); rc != CAN_OK) ReportCanError(rc, "GetStateDescription (read inputs)");
  if (const CanError rc = sdoClient_->fetch(kOutputs, 1, outputs); rc != CAN_OK) ReportCanError(rc, "GetStateDescription (read outputs)");
  if (const CanError rc = sdoClient_->fetch(kStatusWord, 0, status); rc != CAN_OK) ReportCanError(rc, "GetStateDescription (read status)");
  if (const CanError rc = sdoClient_->fetch(kTarget, 1, targetRaw); rc != CAN_OK)
    ReportCanError(rc, "GetStateDescription (read target position)");
  if (const CanError rc = sdoClient_->fetch(kCurrentPosition, 0, currentRaw); rc != CAN_OK)
    ReportCanError(rc, "GetStateDescription (read current position)");
  const double target = static_cast<int32_t>(targetRaw) / 10000.0 * 1000;
  const double current = static_cast<int32_t>(currentRaw) / 1000.0 * 100;
  auto bit = [](uint32_t v, int b) { return ((v >> b) & 1) != 0; };
  const std::string axis = GetAxisName();
  text += platform::StringPrintf("\nInputs: 0x%X ", inputs);
  text += platform::StringPrintf("\n clearance own\t-> %s", Flag(bit(inputs, 0)));
  text += platform::StringPrintf("\n clearance other\t-> %s", Flag(bit(inputs, 1)));
  text += platform::StringPrintf("\n emergency stop\t-> %s", Flag(bit(inputs, 2)));
  text += platform::StringPrintf("\n positive limit\t-> %s", Flag(!bit(inputs, 4)));
  text += platform::StringPrintf("\n negative limit\t-> %s", Flag(!bit(inputs, 5)));
  text += "\n";
  text += platform::StringPrintf("\nStatus: 0x%X ", status);
  text += platform::StringPrintf("\n enabled\t-> %s", Flag(bit(status, 0)));
  text += platform::StringPrintf("\n in position\t-> %s", Flag(bit(status, 1)));
  text += platform::StringPrintf("\n homing attained\t-> %s", Flag(bit(status, 2)));
  text += platform::StringPrintf("\n fault\t-> %s", Flag(bit(status, 3)));
  text += platform::StringPrintf("\n write position allowed\t-> %s", Flag(bit(status, 4)));
  text += platform::StringPrintf("\n no position available (position buffer empty)\t-> %s", Flag(bit(status, 5)));
  text += "\n";
  text += platform::StringPrintf("\n%s The target position is %lf \xB5m", axis.c_str(), target);
  text += platform::StringPrintf("\n%s The actual position is %lf \xB5m", axis.c_str(), current);
  text += "\n";
  text += "\n The motor is not moving because of:\n";
  if (!(bit(inputs, 0) && bit(inputs, 1))) text += "\t -> missing clearance\n";
  if (!bit(inputs, 2)) text += "\t -> it's not energized\n";
  // A clear limit input is an active switch, as the two limit lines above show it.
  if (!bit(inputs, 4) || !bit(inputs, 5)) text += "\t -> a limit switch is activated\n";
  if (targetRaw == currentRaw) text += "\t -> no new target position was received\n";
}

// --- Compax3 operations ----------------------------------------------------------------

uint16_t CanMotor::ReadErrorCode() {
  uint16_t code = 0;
  if (sdoClient_ == nullptr) return 0;
  if (const CanError rc = sdoClient_->fetch(kErrorCode, 0, code); rc != CAN_OK) ReportCanError(rc, "ReadErrorCode");
  return code;
}

uint16_t CanMotor::ReadErrorCodeXB() {
  if (!gantry_ || sdoClient_ == nullptr) return 0;
  uint16_t code = 0;
  if (const CanError rc = sdoClient_->fetch(kErrorXB, 5, code); rc != CAN_OK) ReportCanError(rc, "ReadErrorCodeXB");
  return code;
}

std::string CanMotor::GetAxisName() const {
  switch (axis_) {
    case XA: return "XA";
    case XB: return "XB";
    case Y1: return "Y1";
    case Y2: return "Y2";
    default: return "undefined";
  }
}

bool CanMotor::WritePosition(double millimetres) {
  if (!active_) return false;
  uint8_t factor = 0;
  if (const CanError rc = sdoClient_->fetch(kPositionScale, 2, factor); rc != CAN_OK)
    ReportCanError(rc, "SetPositionCompax (scale)");
  else if (factor != 4)
    Error(Error::DEBUG, 2029, -1, "Scalefactor %d", factor);
  const int32_t value = static_cast<int32_t>(std::lround(millimetres * 10000));
  if (const CanError rc = sdoClient_->write(kTarget, 1, static_cast<uint32_t>(value)); rc != CAN_OK) {
    ReportCanError(rc, "SetPositionCompax (write)");
    return false;
  }
  uint32_t back = 0;
  if (const CanError rc = sdoClient_->fetch(kTarget, 1, back); rc != CAN_OK) {
    ReportCanError(rc, "SetPositionCompax (read)");
    return false;
  }
  return static_cast<int32_t>(back) == value;
}

bool CanMotor::WriteSpeed(int32_t speed) {
  int32_t limited = speed > kMaxSpeed ? kMaxSpeed : speed;
  if (limited > maxSpeed_) limited = maxSpeed_;
  if (!active_) {
    actualSpeed_ = limited;
    return false;
  }
  ReadSpeedScale("WriteSpeed");
  const uint16_t scaled = static_cast<uint16_t>(ScaleValue(limited, 1));
  if (const CanError rc = sdoClient_->write(kSpeeds, 1, scaled); rc != CAN_OK) {
    ReportCanError(rc, "WriteSpeed");
    return false;
  }
  uint16_t back = 0;
  if (const CanError rc = sdoClient_->fetch(kSpeeds, 1, back); rc != CAN_OK) {
    ReportCanError(rc, "WriteSpeed (read)");
    return false;
  }
  actualSpeed_ = static_cast<int16_t>(back) / 10;
  return true;
}

bool CanMotor::SetRamp(int32_t acceleration, int32_t deceleration) {
  if (!active_) return false;
  bool ok = true;
  if (const CanError rc = sdoClient_->write(kRamps, 1, static_cast<uint32_t>(acceleration)); rc != CAN_OK) {
    ReportCanError(rc, "SetRamp: 0x2306:1");
    ok = false;
  }
  if (const CanError rc = sdoClient_->write(kRamps, 2, static_cast<uint32_t>(deceleration)); rc != CAN_OK) {
    ReportCanError(rc, "SetRamp: 0x2306:2");
    ok = false;
  }
  return ok;
}

bool CanMotor::SetJerk(int32_t jerk, int32_t decJerk) {
  if (!active_) return false;
  bool ok = true;
  if (const CanError rc = sdoClient_->write(kRamps, 3, static_cast<uint32_t>(jerk)); rc != CAN_OK) {
    ReportCanError(rc, "SetJerk");
    ok = false;
  }
  if (const CanError rc = sdoClient_->write(kRamps, 4, static_cast<uint32_t>(decJerk)); rc != CAN_OK) {
    ReportCanError(rc, "SetJerk");
    ok = false;
  }
  return ok;
}

bool CanMotor::Home() {
  if (!active_) return false;
  if (axis_ == XA && !gantry_) {
    Error(2029, "Homing was done by first head", Error::DEBUG);
    return true;
  }
  Error(2029, calibrated_ ? "Homing was done already" : "Start Homing", Error::DEBUG);
  // A new homing run: until it ends the axis is not calibrated, so the wait below
  // follows the homed bit and not the old state.
  calibrated_ = false;
  if (gantry_) {
    if (offsetSize_ == 4) {
      if (const CanError rc = sdoClient_->write(kTarget, 32, static_cast<uint32_t>(offset_)); rc != CAN_OK)
        ReportCanError(rc, "Home: 0x2301:32");
    } else if (const CanError rc = sdoClient_->write(kSpeeds, 5, static_cast<uint16_t>(offset_)); rc != CAN_OK) {
      ReportCanError(rc, "Home: 0x2302:5");
    }
  }
  const bool powerWasOn = GetPower();
  if (powerWasOn) SetPower(false);
  if (ClearError()) throw Error(1711, motorName_ + " Homing: Motor Error could not be Reset", Error::WARNING);

  SetBit(kBitHome, true, "Home: PDO");
  WaitStatus(kStatusHomed, false, kHomingPollMs, kHomingDropMs);
  const int64_t start = pacer_.NowMs();
  bool timedOut = false;
  while (!IsMotorCalibrated()) {
    if (pacer_.NowMs() - start >= kHomingTimeoutMs) {
      timedOut = true;
      break;
    }
    pacer_.SleepMs(kHomingPollMs);
  }
  SetBit(kBitHome, false, "Home: PDO");
  if (timedOut) throw Error(1707, motorName_ + " Timeout while Homing", Error::WARNING);
  Error(2029, motorName_ + " Homing done", Error::DEBUG);

  if (gantry_) {
    uint16_t zero = 0, result4 = 0;
    if (const CanError rc = sdoClient_->fetch(kSpeeds, 3, zero); rc != CAN_OK) ReportCanError(rc, "Home: 0x2302:3");
    if (const CanError rc = sdoClient_->fetch(kSpeeds, 4, result4); rc != CAN_OK) ReportCanError(rc, "Home: 0x2302:4");
    if (offsetSize_ == 4) {
      uint32_t back = 0;
      if (const CanError rc = sdoClient_->fetch(kTarget, 32, back); rc != CAN_OK)
        ReportCanError(rc, "Home: 0x2301:32");
      else
        offsetReadBack_ = static_cast<int32_t>(back);
    } else {
      uint16_t back = 0;
      if (const CanError rc = sdoClient_->fetch(kSpeeds, 5, back); rc != CAN_OK)
        ReportCanError(rc, "Home: 0x2302:5");
      else
        offsetReadBack_ = static_cast<int16_t>(back);
    }
    Error(Error::DEBUG, 2029, -1, "OffsetXaXb after Homing Offset sent: %3.1f  virtual zero Position: %3.1f",
          offsetReadBack_ / 10.0, static_cast<int16_t>(zero) / 10.0);
  }
  if (powerWasOn) {
    pacer_.SleepMs(100);
    SetPower(true);
  }
  return true;
}

bool CanMotor::HasError() {
  if (!active_) return true;
  return Status(kStatusError);
}

bool CanMotor::ClearError() {
  if (!active_) return false;
  if (HasError()) {
    ReportError();
    Reset();
  }
  Handshake();
  return HasError();
}

bool CanMotor::ReportError() {
  if (!active_) return HasError();
  const uint16_t code = ReadErrorCode();
  std::string state;
  GetStateDescription(state);
  const std::string tail = "\nMotor state:\n" + state + "\n\n";
  if (axis_ == XA || axis_ == XB || gantry_) {
    // Only a gantry has a second code; 0 means there is none.
    const uint16_t codeXB = ReadErrorCodeXB();
    if (code == kPowerStageOff || codeXB == kPowerStageOff) {
      pacer_.SleepMs(300);
    } else {
      if (code != kNoError)
        Error(1711,
              platform::StringPrintf("Motor Error on XA 0x%X: %s", code, GetCompax3ErrorText(code).c_str()) + tail,
              Error::WARNING);
      if (gantry_ && codeXB != kNoError && codeXB != 0)
        Error(1711,
              platform::StringPrintf("Motor Error on XB 0x%X: %s", codeXB, GetCompax3ErrorText(codeXB).c_str()) + tail,
              Error::WARNING);
    }
  } else if (code != kNoError && code != kPowerStageOff) {
    Error(1711,
          platform::StringPrintf("Motor Error on %s 0x%X: %s", GetAxisName().c_str(), code,
                                 GetCompax3ErrorText(code).c_str()) +
              tail,
          Error::WARNING);
  }
  return HasError();
}

bool CanMotor::Handshake() {
  if (!active_) return true;
  SetBit(kBitHandshake, false, "Handshake");
  pacer_.SleepMs(kPulseMs);
  SetBit(kBitHandshake, true, "Handshake");
  pacer_.SleepMs(kPulseMs);
  SetBit(kBitHandshake, false, "Handshake");
  return Status(kStatusHandshake);
}

bool CanMotor::IsInPosition() {
  if (!active_) return true;
  return Status(kStatusInPosition);
}

// --- the parameter table ---------------------------------------------------------------

bool CanMotor::ObjectRequestRead(uint16_t object, uint8_t subIndex, int32_t& value) {
  const uint8_t request[8] = {1, static_cast<uint8_t>(object), static_cast<uint8_t>(object >> 8), subIndex, 0, 0, 0, 0};
  CanError rc = sdoClient_->segTransmit(kObjectRequest, 0, sizeof request, request);
  uint8_t answer[16] = {};
  uint32_t length = sizeof answer;
  if (rc == CAN_OK) rc = sdoClient_->segReceive(kObjectAnswer, 0, length, answer);
  if (rc != CAN_OK) {
    ReportCanError(rc, "GetMotorParameterTable");
    return false;
  }
  value = 0;
  if (length >= 8 && answer[0] == 0)
    value = static_cast<int32_t>(answer[4] | answer[5] << 8 | answer[6] << 16 | static_cast<uint32_t>(answer[7]) << 24);
  return true;
}

bool CanMotor::ObjectRequestWrite(uint16_t object, uint8_t subIndex, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  const uint8_t request[8] = {2, static_cast<uint8_t>(object), static_cast<uint8_t>(object >> 8), subIndex,
                              static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
  const CanError rc = sdoClient_->segTransmit(kObjectRequest, 0, sizeof request, request);
  if (rc != CAN_OK) ReportCanError(rc, "GetMotorParamAtIndex");
  return rc == CAN_OK;
}

bool CanMotor::GetMotorParameterTable(ParameterTable& table) {
  table.Build(Compax3ParameterDefinitions());
  if (active_) {
    ReadSpeedScale("GetMotorParameterTable");
    uint16_t speed = 0;
    if (const CanError rc = sdoClient_->fetch(kSpeeds, 2, speed); rc != CAN_OK)
      ReportCanError(rc, "GetMotorParameterTable");
    else
      actualSpeed_ = static_cast<int16_t>(speed) / 10;
    int32_t* ramps[4] = {&acceleration_, &deceleration_, &jerk_, &decJerk_};
    for (uint8_t sub = 1; sub <= 4; ++sub) {
      uint32_t v = 0;
      if (const CanError rc = sdoClient_->fetch(kRamps, sub, v); rc != CAN_OK)
        ReportCanError(rc, "GetMotorParameterTable");
      else
        *ramps[sub - 1] = static_cast<int32_t>(v);
    }
  }
  const int32_t members[10] = {1,         motorVersion_, actualSpeed_, maxSpeed_, manualSpeed_,
                               acceleration_, deceleration_, jerk_,        decJerk_,  offset_};
  for (size_t row = 0; row < 10 && row < table.entries.size(); ++row) {
    table.entries[row].value = members[row];
    table.entries[row].valueText = std::to_string(members[row]);
  }
  if (active_ && sdoClient_ != nullptr) {
    for (ParameterTableEntry& e : table.entries) {
      if (e.access == ParameterAccess::kSdo16) {
        uint16_t v = 0;
        if (const CanError rc = sdoClient_->fetch(e.index, e.subIndex, v); rc != CAN_OK) {
          ReportCanError(rc, "GetMotorParameterTable");
          continue;
        }
        e.value = v;
        e.valueText = std::to_string(e.value);
      } else if (e.access == ParameterAccess::kObjectRequest) {
        int32_t v = 0;
        if (!ObjectRequestRead(e.index, e.subIndex, v)) continue;
        e.value = v;
        e.valueText = std::to_string(e.value);
      }
    }
  }
  table.Format(table.displayMode);
  return true;
}

bool CanMotor::SetMotorParamAtIndex(int32_t row, std::string_view valueText, ParameterTable& table) {
  if (row < 0 || static_cast<size_t>(row) >= parameterTable_.entries.size())
    throw std::invalid_argument("CanMotor::SetMotorParamAtIndex: row " + std::to_string(row));
  const ParameterTableEntry& entry = parameterTable_.entries[static_cast<size_t>(row)];
  if (!entry.writable) return false;
  double number = platform::WinAtof(valueText);
  if (table.unitMode == 1) number = number * entry.scale + 0.5;
  // "nan", "inf" and numbers beyond the drive's 32-bit words are refused like a read-only row.
  if (!(number > -2147483649.0 && number < 2147483648.0)) return false;
  const int32_t value = static_cast<int32_t>(number);
  switch (entry.access) {
    case ParameterAccess::kMotor:
      switch (row) {
        case 0: break;
        case 1: motorVersion_ = value; break;
        case 2: actualSpeed_ = value; break;
        case 3: maxSpeed_ = value; break;
        case 4:
          manualSpeed_ = value;
          WriteSpeed(manualSpeed_);
          break;
        case 5:
        case 6:
          (row == 5 ? acceleration_ : deceleration_) = value;
          SetRamp(acceleration_, deceleration_);
          break;
        case 7:
        case 8:
          (row == 7 ? jerk_ : decJerk_) = value;
          SetJerk(jerk_, decJerk_);
          break;
        case 9:
          offset_ = value;
          if (active_) {
            const uint16_t scaled = static_cast<uint16_t>(ScaleValue(value, 1));
            if (const CanError rc = sdoClient_->write(entry.index, entry.subIndex, scaled); rc != CAN_OK)
              ReportCanError(rc, "GetMotorParamAtIndex");
          }
          break;
        default: return false;
      }
      break;
    case 2:
      if (active_) {
        if (const CanError rc = sdoClient_->write(entry.index, entry.subIndex, static_cast<uint16_t>(value));
            rc != CAN_OK)
          ReportCanError(rc, "GetMotorParamAtIndex");
      }
      break;
    case ParameterAccess::kObjectRequest:
      if (active_) ObjectRequestWrite(entry.index, entry.subIndex, value);
      break;
    default: break;
  }
  return true;
}
