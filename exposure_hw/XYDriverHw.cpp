/*
 * Drives the two axes of one head as a single move that other threads can poll or wait for. A move
 * turns its target into motor coordinates, needs the judge's consent and no unconfirmed earlier
 * move, then starts the axes and keeps the events they return as pending. Polls and waits take
 * those events, and once both are gone the target becomes the current position. Pending events,
 * targets, positions and the log are shared under mutex_, which is released before a wait.
 * Exposure moves report failure as false plus a stored code, while head moves throw.
 */
#include "exposure_hw/XYDriverHw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/Deadline.h"
#include "platform/Path.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"

namespace {

// How long one wait slice lasts: a wait looks again at what other callers have taken.
constexpr int64_t kWaitSliceMs = 50;

// Limits the value before the cast, because casting a double outside the int32_t range is
// undefined in C++. NaN gives 0, 3e9 gives 2147483647, and 505.9 is cut to 505.
int32_t ToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Micrometres per second to the Y drive's unit.
int32_t DriveSpeed(int32_t speed) {
  // Multiplies in 64 bits, since speed * 3 would overflow an int32_t above about 715 million.
  // 50000 gives 150000 / 50 = 3000; the division cuts, so 16 gives 48 / 50 = 0.
  const int64_t converted = static_cast<int64_t>(speed) * 3 / 50;
  return static_cast<int32_t>(std::clamp<int64_t>(converted, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A reached event that has come is taken.
bool Arrived(platform::Event* event) {
  // A wait of 0 ms only polls, so this can run while mutex_ is held.
  return platform::WaitOne(*event, 0, true).status == platform::WaitStatus::Object;
}

const char kAutomationCollision[] = "Collision with automation possible.";
const char kBumpCollision[] = "Collision with external bump possible.";
const char kMoveTimeout[] = "SetPosition Timeout: At least one Motor timed out";

}  // namespace

const char* XYDriverHw::MoveTypeText(int32_t type) {
  switch (type) {
    case 0: return "DOUBLEHEAD";
    case 1: return "SINGLEHEAD_SECOND";
    case 2: return "SINGLEHEAD_FIRST";
    case 3: return "MANUALMOTORDRIVE";
    case -1: return "UNKNOWN";
    default: return "??";
  }
}

XYDriverHw::XYDriverHw(int head, LinearMotor* axisX, LinearMotor* axisY, PosConvertInterface* converter,
                       SetPosJudgeInterface* judge)
    : XYDriverHw(head, axisX, axisY, converter, judge, WaitBounds{}) {}

XYDriverHw::XYDriverHw(int head, LinearMotor* axisX, LinearMotor* axisY, PosConvertInterface* converter,
                       SetPosJudgeInterface* judge, WaitBounds bounds)
    : head_(head), axisX_(axisX), axisY_(axisY), converter_(converter), judge_(judge), bounds_(bounds) {
  const std::string keyName = HeadUnitKeyName(head);
  const std::string key = std::string(kRegistryRootKey) + "Heads\\" + keyName + "XYDrive\\";
  RegistryAccess registry;

  uint32_t logActivity = 0;
  if (!registry.ReadDword(key, "LogActivity[bool]", logActivity, true)) {
    Error(402, key + "LogActivity[bool]", Error::WARNING);
    logActivity = 0;
    registry.WriteDword(key, "LogActivity[bool]", 0);
  }
  if (logActivity != 0) {
    log_ = std::make_unique<LogFile>(head == 0 ? "logs\\XYDrive_1st.log" : "logs\\XYDrive_2nd.log", 'a');
    if (log_->is_open()) {
      // Set only once the file is open, so logging_ being true means log_ exists. The header line
      // needs no lock because no other thread can know the object yet.
      logging_ = true;
      WriteLogLocked("\n" + TimeStamp(false) + "Line " + "PhyPosX " + "PhyPosY " + "Speed" + "\t" + "Type" + "\n");
    } else {
      log_.reset();  // reported by the log (2030); the drive runs without its log
    }
  }

  inactive_ = true;
  try {
    uint32_t active = 0;
    if (!registry.ReadDword(key, "IsActive[bool]", active, true)) throw Error(1109, key + "IsActive[bool]", Error::FATAL);
    if (active == 0) {
      Error(1109, keyName + " xydriver turned off by registry", Error::WARNING);
    } else {
      inactive_ = false;
      if (axisX_->UpdateCalibrated()) axisX_->GetPos(&currentX_);
      if (axisY_->UpdateCalibrated()) axisY_->GetPos(&currentY_);
    }
  } catch (const Error&) {
    Error(4760, keyName + "XYDriver()", Error::WARNING);
    // Needed again here: inactive_ is already false when an axis call throws an Error during the
    // position read.
    inactive_ = true;
  }
  // With nothing pending, ConfirmLocked copies the target into the current position, so a target
  // left at 0 would wipe the start position at the first poll.
  targetX_ = currentX_;
  targetY_ = currentY_;
}

XYDriverHw::~XYDriverHw() {
  std::lock_guard lock(mutex_);
  log_.reset();
}

std::string XYDriverHw::LogPath() const {
  return platform::ToLinuxPath(head_ == 0 ? "logs\\XYDrive_1st.log" : "logs\\XYDrive_2nd.log");
}

bool XYDriverHw::IsLogging() const {
  std::lock_guard lock(mutex_);
  return logging_;
}

int32_t XYDriverHw::GetLastFailureCode() const {
  std::lock_guard lock(mutex_);
  return lastFailure_;
}

void XYDriverHw::GetTarget(int32_t out[2]) const {
  std::lock_guard lock(mutex_);
  out[0] = targetX_;
  out[1] = targetY_;
}

std::string XYDriverHw::TimeStamp(bool colon) const {
  const platform::WallTime t = platform::GetClock().WallNow();
  char text[64];
  std::snprintf(text, sizeof text, colon ? "%02lu.%02lu.%04lu %02lu:%02lu:%02lu:\t" : "%02lu.%02lu.%04lu %02lu:%02lu:%02lu  ",
                static_cast<unsigned long>(t.day), static_cast<unsigned long>(t.month),
                static_cast<unsigned long>(t.year), static_cast<unsigned long>(t.hour),
                static_cast<unsigned long>(t.minute), static_cast<unsigned long>(t.second));
  return text;
}

void XYDriverHw::WriteLogLocked(const std::string& line) {
  if (!log_) return;
  *log_ << line;
  log_->flush();
}

void XYDriverHw::Fail(int32_t code) {
  std::lock_guard lock(mutex_);
  lastFailure_ = code;
}

bool XYDriverHw::LogStartExposure() {
  std::lock_guard lock(mutex_);
  if (logging_) WriteLogLocked("\n" + TimeStamp(true) + "Start exposure\n");
  return true;
}

// Asks in a fixed order and returns the first refusal, so an automation refusal hides a refused
// pin move. It runs without mutex_, so pending moves can change meanwhile.
const char* XYDriverHw::CollisionRefusal() {
  if (judge_ == nullptr) return kAutomationCollision;
  if (!judge_->CheckAutomationObjects(1)) return kAutomationCollision;
  if (!judge_->CheckPinMove(head_, 1)) return kBumpCollision;
  return nullptr;
}

// Each axis is cleared on its own, so X may be confirmed by one call and Y by a later one. The
// current position changes only when both are done. After a Y-only move targetX_ still holds the
// old X, so currentX_ does not take the x that was passed in.
bool XYDriverHw::ConfirmLocked() {
  if (pendingX_ != nullptr && Arrived(pendingX_)) pendingX_ = nullptr;
  if (pendingY_ != nullptr && Arrived(pendingY_)) pendingY_ = nullptr;
  if (pendingX_ != nullptr || pendingY_ != nullptr) return false;
  currentX_ = targetX_;
  currentY_ = targetY_;
  return true;
}

bool XYDriverHw::IsPositionReached() {
  std::lock_guard lock(mutex_);
  if (inactive_) {
    currentX_ = targetX_;
    currentY_ = targetY_;
    return true;
  }
  return ConfirmLocked();
}

// Repeats confirm, deadline check and a short wait until both axes are done. Confirming comes
// before the deadline check, so 0 or a negative ms still succeeds when the move has already ended.
// A timeout leaves the pending events in place, so a later call can go on waiting.
bool XYDriverHw::WaitPending(int64_t ms) {
  const platform::Deadline deadline(std::max<int64_t>(ms, 0));
  bool movedX = false;
  bool movedY = false;
  {
    std::lock_guard lock(mutex_);
    // Noted at the start because the pending pointers are null by the time the result is judged;
    // an axis that was not moving then cannot fail this wait.
    movedX = pendingX_ != nullptr;
    movedY = pendingY_ != nullptr;
  }
  for (;;) {
    platform::Waitable* waiting[2] = {};
    size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      if (inactive_ || ConfirmLocked()) {
        // An axis that ended its move without moving fails the wait at once.
        if (!inactive_ && ((movedX && axisX_->LastMoveFailed()) || (movedY && axisY_->LastMoveFailed())))
          return false;
        currentX_ = targetX_;
        currentY_ = targetY_;
        return true;
      }
      if (pendingX_ != nullptr) waiting[count++] = pendingX_;
      if (pendingY_ != nullptr) waiting[count++] = pendingY_;
    }
    if (deadline.Expired()) return false;
    // In slices: another caller may take an event that this wait watches.
    const platform::WaitResult r = platform::WaitAny(std::span<platform::Waitable* const>(waiting, count),
                                                     deadline.RemainingMs(kWaitSliceMs), true);
    if (r.status == platform::WaitStatus::Object) {
      // The wait has already taken this event, so ConfirmLocked would not find it again and the
      // axis must be marked done here. The pointers are compared anew because another thread may
      // have changed them while the lock was free.
      std::lock_guard lock(mutex_);
      if (waiting[r.index] == pendingX_) pendingX_ = nullptr;
      else if (waiting[r.index] == pendingY_) pendingY_ = nullptr;
    } else if (r.status == platform::WaitStatus::Failed) {
      return false;
    }
  }
}

bool XYDriverHw::WaitPosition(int64_t ms) { return WaitPending(ms); }

void XYDriverHw::GetPosition(int32_t out[2], bool refresh) {
  std::lock_guard lock(mutex_);
  if (inactive_) {
    // Moves of a switched-off drive only record their targets.
    currentX_ = targetX_;
    currentY_ = targetY_;
  } else if (refresh) {
    if (axisX_->UpdateCalibrated()) axisX_->GetPos(&currentX_);
    if (axisY_->UpdateCalibrated()) axisY_->GetPos(&currentY_);
  }
  out[0] = currentX_;
  out[1] = currentY_;
}

bool XYDriverHw::SetPosition(double yStart, double yEnd, double x, int32_t speed, int32_t direction, int32_t type,
                             bool wait) {
  return ExposureMove(yStart, yEnd, x, speed, direction, type, wait, Axes::Both, bounds_.exposureMoveMs);
}

bool XYDriverHw::SetPositionY(double yStart, double yEnd, double x, int32_t speed, int32_t direction, int32_t type,
                              bool wait) {
  return ExposureMove(yStart, yEnd, x, speed, direction, type, wait, Axes::YOnly, bounds_.yMoveMs);
}

bool XYDriverHw::ExposureMove(double yStart, double yEnd, double x, int32_t speed, int32_t direction, int32_t type,
                              bool wait, Axes axes, int64_t waitMs) {
  try {
    // Direction 1 runs to the end of the strip, any other value to its start: with yStart 10000
    // and yEnd 30000, direction 1 targets 30000 and direction 2 targets 10000.
    const double yTarget = direction == 1 ? yEnd : yStart;
    double driveX = x;
    double driveY = yTarget;
    // Converts x and y together even for a Y-only move, where driveX then serves just the log line
    // and, on an inactive drive, the recorded target.
    if (converter_ != nullptr) converter_->ToMotorCoordinates(x, yTarget, driveX, driveY);

    if (!IsPositionReached()) {
      Error(425, "", Error::FATAL);
      Fail(425);
      return false;
    }
    if (const char* refusal = CollisionRefusal()) {
      Error(419, refusal, Error::FATAL);
      Fail(419);
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      // Another caller may have started a move while the judge was asked.
      if (!inactive_ && !ConfirmLocked()) {
        Error(425, "", Error::FATAL);
        lastFailure_ = 425;
        return false;
      }
      if (logging_) {
        char positions[96];
        std::snprintf(positions, sizeof positions, "%7.2f\t%7.2f\t", driveX, driveY);
        WriteLogLocked(TimeStamp(true) + std::to_string(lineCounter_++) + "\t" + positions + std::to_string(speed) +
                       "\t" + MoveTypeText(type) + "\n");
      }
      // Cleared before the axes start, so that a failure further down overwrites it and a started
      // move leaves 0.
      lastFailure_ = 0;
      if (inactive_) {
        targetX_ = ToInt32(driveX);
        targetY_ = ToInt32(driveY);
        return true;
      }
      // Each axis is pending as soon as it moves, so that an axis that started before
      // the other one failed is still confirmed before the next move.
      if (axes == Axes::Both) {
        platform::Event* reachedX = axisX_->SetPosAsync(driveX, 0, type);
        if (reachedX == nullptr) throw Error(417, "SetPosAsync returned NULL", Error::FATAL);
        pendingX_ = reachedX;
        targetX_ = ToInt32(driveX);
      }
      platform::Event* reachedY = axisY_->SetPosAsync(driveY, DriveSpeed(speed), type);
      if (reachedY == nullptr) throw Error(417, "SetPosAsync returned NULL", Error::FATAL);
      pendingY_ = reachedY;
      targetY_ = ToInt32(driveY);
    }
    if (!wait) return true;
    if (WaitPending(waitMs)) return true;
    // Not arrived in time: say so, instead of failing without a word.
    Error(424, kMoveTimeout, Error::FATAL);
    Fail(424);
    return false;
  } catch (const Error& e) {
    // A code of 0 would read as success in GetLastFailureCode, so it is replaced by 10001.
    Fail(e.GetCode() != 0 ? e.GetCode() : 10001);
    return false;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, axes == Axes::Both ? "SYSTEMERROR in \"XYDriverHw::SetPosition\"" : "SYSTEMERROR in \"XYDriverHw::SetPositionY\"",
          Error::FATAL);
    Fail(10001);
    return false;
  }
}

void XYDriverHw::SetHeadPosition(POSITIONSTRUCT& pos, bool manual, bool wait) {
  // Here the judge is asked before the pending check, so 419 wins over 425 when both apply. These
  // throws do not touch lastFailure_, which only the exposure moves set.
  if (judge_ == nullptr || !judge_->CheckAutomationObjects(1)) throw Error(419, kAutomationCollision, Error::FATAL);
  if (!judge_->CheckPinMove(head_, 1)) throw Error(419, kBumpCollision, Error::FATAL);
  int32_t driveX = pos.x;
  int32_t driveY = pos.y;
  if (converter_ != nullptr) converter_->ToMotorCoordinates(pos.x, pos.y, driveX, driveY);
  {
    std::lock_guard lock(mutex_);
    if (pendingX_ != nullptr || pendingY_ != nullptr) {
      Error(2029, "Waiting for old SetPosition to end (ExposureHead)", Error::DEBUG);
      // One poll and no wait: a move whose events have come since is confirmed here, an unfinished
      // one is refused.
      if (!ConfirmLocked()) throw Error(425, "", Error::FATAL);
    }
    if (logging_) {
      WriteLogLocked(TimeStamp(true) + std::to_string(lineCounter_++) + "\t" + std::to_string(driveX) + "\t" +
                     std::to_string(driveY) + "\t" + std::to_string(pos.speedY) + "\t" +
                     (manual ? "MANUALMOTORDRIVE" : "??") + "\n");
    }
    if (pos.speedX != 0) Error(2029, "pos.speedX != 0", Error::DEBUG);
    if (inactive_) {
      targetX_ = driveX;
      targetY_ = driveY;
      currentX_ = driveX;
      currentY_ = driveY;
      return;
    }
    // Manual moves are type 3; otherwise head 0 gives 2 and another head gives 1.
    const int32_t type = manual ? 3 : (head_ != 0 ? 1 : 2);
    // Speeds go to the axes unconverted, unlike the Y speed of an exposure move: a speedY of 1234
    // stays 1234.
    platform::Event* reachedX = axisX_->SetPosAsync(driveX, pos.speedX, type);
    if (reachedX == nullptr) throw Error(417, "SetPosAsync returned NULL", Error::FATAL);
    // Stored before Y is started: if Y then throws, X's event must still be taken before another
    // move may start.
    pendingX_ = reachedX;
    targetX_ = driveX;
    platform::Event* reachedY = axisY_->SetPosAsync(driveY, pos.speedY, type);
    if (reachedY == nullptr) throw Error(417, "SetPosAsync returned NULL", Error::FATAL);
    pendingY_ = reachedY;
    targetY_ = driveY;
  }
  if (!wait) return;
  // The lock is released by now. On a timeout the unfinished axes stay pending, so the next move
  // is refused until their events come.
  if (!WaitPending(pos.speedX != 0 ? bounds_.slowHeadMoveMs : bounds_.headMoveMs))
    throw Error(424, kMoveTimeout, Error::FATAL);
}
