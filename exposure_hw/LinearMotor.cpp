#include "exposure_hw/LinearMotor.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>

#include "app/Error.h"
#include "app/Odometer.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "platform/StringFormat.h"
#include "platform/Waitable.h"

namespace {

int32_t ClampToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// A limit text; a missing one is a configuration fault of the axis.
int32_t ReadLimit(RegistryAccess& registry, const std::string& key, const char* name) {
  int32_t value = 0;
  if (!registry.ReadLong(key, name, value)) throw Error(1710, key + name, Error::FATAL);
  return value;
}

// Progress marks of the positioning loop, quoted by its system-error report.
constexpr int kWaiting = 0;
constexpr int kMoving = 5;
constexpr int kWaitingForCompletion = 10;
constexpr int kDone = 20;

}  // namespace

struct LinearMotor::State {
  State(MotorXYInterface* drive, const std::string& axisName, const std::string& path)
      : motor(drive),
        name(path + axisName),
        setPositionEvent(platform::Event::Reset::Auto, false, axisName + "setPositionEvent" + MakeUniqueName(99)),
        reachedPosEvent(platform::Event::Reset::Auto, false, axisName + "reachedPosEvent" + MakeUniqueName(99)),
        odometer(path.c_str(), axisName.c_str(), "Key-1") {}

  MotorXYInterface* const motor;
  const std::string name;
  platform::Event setPositionEvent;
  platform::Event reachedPosEvent;

  // Distance added by the positioning thread, saved by the owner when the power goes off.
  mutable std::mutex odometerMutex;
  Odometer odometer;

  std::atomic<bool> calibrated{false};
  std::atomic<bool> powered{false};
  std::atomic<bool> threadStopped{false};
  std::atomic<bool> lastMoveFailed{false};  // the latest move ended without moving
  int32_t max = 0;  // set before the thread starts, then constant
  int32_t min = 0;
  uint32_t movementTimeout = kDefaultMovementTimeoutMs;
  std::atomic<int32_t> lastPos{0};

  // The machine's status log, written after a time-out; held across the call.
  std::mutex statusLogMutex;
  MachinePort<ExposureStatusLog> statusLog;

  // The pending move: written by SetPosAsync before setPositionEvent, read by the thread after it.
  std::mutex moveMutex;
  double target = 0.0;
  int32_t speed = 0;
  int32_t moveType = 0;

  void SaveOdometer() {
    std::lock_guard lock(odometerMutex);
    odometer.Save();
  }

  void PositioningLoop();
};

void LinearMotor::State::PositioningLoop() {
  int progress = kWaiting;
  try {
    for (;;) {
      progress = kWaiting;
      const platform::WaitResult woken = platform::WaitOne(setPositionEvent, platform::kInfinite, true);
      // A queued call is the stop request of the owner.
      if (woken.status == platform::WaitStatus::Alerted) return;
      if (woken.status != platform::WaitStatus::Object) throw Error(1706, name, Error::FATAL);
      if (!powered) {
        // Power went off while the move was queued: this move fails, the axis goes on.
        Error(1709, name + "  SetPositionThread", Error::FATAL);
        lastMoveFailed = true;
        reachedPosEvent.Set();
        continue;
      }

      double moveTarget = 0.0;
      int32_t moveSpeed = 0;
      int32_t type = 0;
      {
        std::lock_guard lock(moveMutex);
        moveTarget = target;
        moveSpeed = speed;
        type = moveType;
      }
      progress = kMoving;
      if (moveSpeed > 0)
        motor->SetPosition(moveTarget, moveSpeed, type);
      else
        motor->SetPosition(moveTarget, type);
      progress = kWaitingForCompletion;
      const bool completed = motor->WaitComplete(static_cast<int32_t>(movementTimeout));
      progress = kDone;
      if (completed) {
        // Book-keeping first, so a waiter woken by the event sees the new position.
        if (motor->GetIsActive()) {
          const double distance = std::fabs(static_cast<double>(lastPos.load()) - moveTarget);
          std::lock_guard lock(odometerMutex);
          odometer.AddDistance(distance < 1.8e19 ? static_cast<uint64_t>(distance) : UINT64_MAX);
        }
        lastPos = ClampToInt32(static_cast<int64_t>(moveTarget));
        reachedPosEvent.Set();
      } else {
        // The reached event stays unsignalled, so the waiting side runs into its time-out.
        Error(1707, name + ": SetThread", Error::FATAL);
        Error(2029, "'LogExposureStatus' called after timeout in function 'LinearMotor::SetPositionThread'.",
              Error::DEBUG);
        std::lock_guard portLock(statusLogMutex);
        if (ExposureStatusLog* log = statusLog.Get()) {
          try {
            log->LogExposureStatus();
          } catch (const Error&) {
            // Reported by itself; a status log that fails must not stop the axis.
          }
        }
      }
    }
  } catch (const Error&) {
    Error(2029, "Leaving \"LinearMotor::SetPositionThreadRoutine\" after Application error", Error::FATAL);
    threadStopped = true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(Error::FATAL, 10001, -1, "Leaving \"LinearMotor::SetPositionThreadRoutine\" after System error (Pos: %d)",
          progress);
    threadStopped = true;
  }
}

LinearMotor::LinearMotor(MotorXYInterface* motor, const std::string& axisName, const std::string& path,
                         MachinePort<ExposureStatusLog> statusLog)
    : state_(std::make_shared<State>(motor, axisName, path)) {
  State& s = *state_;
  s.statusLog = statusLog;
  if (s.setPositionEvent.Fd() < 0 || s.reachedPosEvent.Fd() < 0) throw Error(1701, "Set", Error::FATAL);
  s.movementTimeout = kDefaultMovementTimeoutMs;
  s.calibrated = motor->IsMotorCalibrated();
  motor->Reset();
  motor->SetPower(false);
  s.powered = false;

  const char* axisValue = nullptr;
  if (axisName.find("MotorX") != std::string::npos)
    axisValue = "X[um]";
  else if (axisName.find("MotorY") != std::string::npos)
    axisValue = "Y[um]";
  else
    throw Error(10000, "LinearMotor reuse", Error::FATAL);

  RegistryAccess registry;
  const std::string area = std::string(kRegistryRootKey) + "Area\\" + path;
  const std::string axisKey = area + axisName + "\\";
  const int64_t maxUm = ReadLimit(registry, axisKey, "Max[um]");
  const int64_t minUm = ReadLimit(registry, axisKey, "Min[um]");
  uint32_t timeoutMs = kDefaultMovementTimeoutMs;
  if (!registry.ReadDwordBounded(axisKey, "MovementTimeout[ms]", timeoutMs, 10000, 300000)) {
    timeoutMs = kDefaultMovementTimeoutMs;
    registry.WriteDword(axisKey, "MovementTimeout[ms]", timeoutMs);
    Error(1710, axisKey + "MovementTimeout[ms]", Error::DEBUG);
  }
  s.movementTimeout = timeoutMs;
  const int64_t relocation = ReadLimit(registry, area + "Relocation\\", axisValue);
  const int64_t offset = ReadLimit(registry, area + "RelocationOffset\\", axisValue);
  s.max = ClampToInt32(maxUm + relocation + offset);
  s.min = ClampToInt32(minUm + relocation + offset);

  std::shared_ptr<State> shared = state_;
  thread_ = std::make_unique<platform::Thread>(
      s.name + " SetThread",
      [shared] {
        try {
          shared->PositioningLoop();
        } catch (const platform::ThreadExit&) {
        } catch (...) {
          platform::RethrowIfThreadExit();
          Error(2029, "LinearMotor::SetThread catch", Error::FATAL);
        }
        return 0;
      },
      platform::Priority::TimeCritical);
  if (!thread_->Started()) {
    thread_.reset();
    throw Error(1701, "Set", Error::FATAL);
  }
}

LinearMotor::~LinearMotor() {
  State& s = *state_;
  if (thread_) {
    // Inside a move the thread leaves when the drive's wait returns, which the movement
    // time-out bounds: after the first bound, wait for that rather than free what it uses.
    if (!EndThread(*thread_, ThreadEnd(0, kThreadBoundMs, 1716, Error::DEBUG,
                                       platform::StringPrintf("~LinearMotor, SetThread, Code %d", ETIMEDOUT))))
      EndThread(*thread_, ThreadEnd(0, static_cast<int64_t>(s.movementTimeout) + kThreadBoundMs));
    thread_.reset();  // detached when it has not ended; it keeps its state
  }
  {
    // A thread let go must not reach the machine, which goes after its heads.
    std::lock_guard lock(s.statusLogMutex);
    s.statusLog = {};
  }
  if (s.powered) {
    try {
      s.motor->SetPower(false);
      s.powered = false;
      s.SaveOdometer();
    } catch (const platform::ThreadExit&) {
    } catch (const Error&) {
    } catch (...) {
    }
  }
}

platform::Event* LinearMotor::SetPosAsync(double pos, int32_t speed, int32_t type) {
  State& s = *state_;
  if (!s.motor->GetIsActive()) {
    s.reachedPosEvent.Set();
    return &s.reachedPosEvent;
  }
  if (!s.calibrated) throw Error(1708, s.name + " " + " SetPosAsync", Error::FATAL);
  if (!s.powered) throw Error(1709, s.name + " " + " SetPosAsync", Error::FATAL);
  const int32_t code = s.motor->GetErrorCode();
  if (code != 0 && code != 1) {
    const std::string text = s.motor->GetErrorText(code);
    throw Error(Error::FATAL, 1705, -1, "%s SetPosAsync: Motor Error 0x%x: %s", s.name.c_str(),
                static_cast<unsigned>(code), text.c_str());
  }
  if (s.threadStopped) throw Error(1711, "Positionthread not running", Error::FATAL);
  // A target that is not a number is beyond every limit.
  if (!(pos <= s.max)) throw Error(Error::FATAL, 1702, -1, "%s: pos: %0.0f > %d:max", s.name.c_str(), pos, s.max);
  if (pos < s.min) throw Error(Error::FATAL, 1703, -1, "%s: pos: %0.0f < %d:min", s.name.c_str(), pos, s.min);
  {
    std::lock_guard lock(s.moveMutex);
    s.target = pos;
    s.speed = speed;
    s.moveType = type;
    // A completion nobody confirmed must not stand for this move.
    s.reachedPosEvent.Reset();
    s.lastMoveFailed = false;
  }
  s.setPositionEvent.Set();
  return &s.reachedPosEvent;
}

bool LinearMotor::GetPos(int32_t* out) {
  State& s = *state_;
  if (!s.calibrated && s.motor->GetIsActive()) throw Error(1708, s.name + " " + " GetPos", Error::FATAL);
  const int32_t position = s.motor->GetCurrentPos();
  if (out != nullptr) *out = position;
  s.lastPos = position;
  return true;
}

bool LinearMotor::Calibrate() {
  state_->motor->Calibrate();
  state_->calibrated = state_->motor->IsMotorCalibrated();
  return state_->calibrated;
}

bool LinearMotor::UpdateCalibrated() {
  state_->calibrated = state_->motor->IsMotorCalibrated();
  return state_->calibrated;
}

bool LinearMotor::SetPower(bool on) {
  State& s = *state_;
  if (on && !s.calibrated) {
    Calibrate();
    UpdateCalibrated();
  }
  s.motor->SetPower(on);
  s.powered = on;
  if (!on) s.SaveOdometer();
  return true;
}

void LinearMotor::Reset() {
  state_->motor->Reset();
  state_->setPositionEvent.Reset();
  state_->reachedPosEvent.Reset();
}

int32_t LinearMotor::GetErrorCode(int32_t* out) {
  const int32_t code = state_->motor->GetErrorCode();
  if (out != nullptr) *out = code;
  return code;
}

std::string LinearMotor::GetErrorText(int32_t code) { return state_->motor->GetErrorText(code); }
void LinearMotor::SetActive(bool active) { state_->motor->SetActive(active); }
bool LinearMotor::GetIsActive() { return state_->motor->GetIsActive(); }
bool LinearMotor::GetMotorParameterTable(ParameterTable& table) { return state_->motor->GetMotorParameterTable(table); }
bool LinearMotor::SetMotorParamAtIndex(int32_t row, std::string_view valueText, ParameterTable& table) {
  return state_->motor->SetMotorParamAtIndex(row, valueText, table);
}
int32_t LinearMotor::SetMotorTableOnline(bool online, ParameterTable& table) {
  return state_->motor->SetMotorTableOnline(online, table);
}
int32_t LinearMotor::SaveMotorParameterTable(ParameterTable& table) {
  return state_->motor->SaveMotorParameterTable(table);
}
int32_t LinearMotor::SaveAsMotorParameterTable(std::string_view fileName, ParameterTable& table) {
  return state_->motor->SaveAsMotorParameterTable(fileName, table);
}
double LinearMotor::GetStepTime(double distance, double speed) { return state_->motor->GetStepTime(distance, speed); }
bool LinearMotor::GetSpeedChangeParameter(int32_t value, int32_t& first, int32_t& second) {
  return state_->motor->GetSpeedChangeParameter(value, first, second);
}
void LinearMotor::GetStateDescription(std::string& text) { state_->motor->GetStateDescription(text); }

int32_t LinearMotor::GetMax() const { return state_->max; }
int32_t LinearMotor::GetMin() const { return state_->min; }
uint32_t LinearMotor::GetMovementTimeout() const { return state_->movementTimeout; }
const std::string& LinearMotor::GetName() const { return state_->name; }
bool LinearMotor::IsCalibrated() const { return state_->calibrated; }
bool LinearMotor::IsPowered() const { return state_->powered; }
bool LinearMotor::IsThreadStopped() const { return state_->threadStopped; }

bool LinearMotor::LastMoveFailed() const { return state_->lastMoveFailed; }
int32_t LinearMotor::GetLastPos() const { return state_->lastPos; }

MotorXYInterface* LinearMotor::GetDrive() const { return state_->motor; }

uint64_t LinearMotor::GetDistance() const {
  std::lock_guard lock(state_->odometerMutex);
  return state_->odometer.GetDistance();
}

const platform::Event& LinearMotor::ReachedPosEvent() const { return state_->reachedPosEvent; }
