#include "tests/support/MotorDriveSim.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/Clock.h"

namespace {

int32_t ToPosition(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

MotorDriveSim::MotorDriveSim(Completion completion, int32_t position)
    : Motor(0), completion_(completion), position_(position), exactPosition_(position) {}

MotorDriveSim::~MotorDriveSim() = default;

bool MotorDriveSim::IsPosReady() {
  std::lock_guard lock(mutex_);
  return !moving_;
}

int32_t MotorDriveSim::GetErrorCode() {
  std::lock_guard lock(mutex_);
  return errorCode_;
}

void MotorDriveSim::Reset() {
  std::lock_guard lock(mutex_);
  ++resets_;
  errorCode_ = 0;
}

bool MotorDriveSim::IsMotorCalibrated() {
  std::lock_guard lock(mutex_);
  return calibrated_;
}

int32_t MotorDriveSim::GetCurrentPos() {
  std::lock_guard lock(mutex_);
  return position_;
}

int32_t MotorDriveSim::GetVMax() { return 650000; }
int32_t MotorDriveSim::GetSMVersion() { return 1; }

void MotorDriveSim::SetPosition(double position, int32_t speed, int32_t mode) {
  std::lock_guard lock(mutex_);
  moves_.push_back(Move{position, speed, mode, std::chrono::steady_clock::now()});
  target_ = position;
  speedUmPerS_ = speed > 0 ? UmPerSecond(speed) : ownSpeedUmPerS_;
  ++serial_;
  moving_ = true;
  changed_.notify_all();
}

bool MotorDriveSim::SetPosition(double position, int32_t mode) {
  std::lock_guard lock(mutex_);
  moves_.push_back(Move{position, -1, mode, std::chrono::steady_clock::now()});
  target_ = position;
  speedUmPerS_ = ownSpeedUmPerS_;
  ++serial_;
  moving_ = true;
  changed_.notify_all();
  return true;
}

MotorDriveSim::TimedMove MotorDriveSim::TimedState() const {
  std::lock_guard lock(mutex_);
  return TimedMove{serial_, moving_, target_, speedUmPerS_, exactPosition_};
}

void MotorDriveSim::ReportTimed(uint64_t serial, double position, bool arrived) {
  std::lock_guard lock(mutex_);
  exactPosition_ = position;
  position_ = ToPosition(position);
  if (arrived && serial == serial_ && moving_) {
    moving_ = false;
    changed_.notify_all();
  }
}

void MotorDriveSim::SetOwnSpeed(double umPerS) {
  std::lock_guard lock(mutex_);
  ownSpeedUmPerS_ = umPerS;
}

void MotorDriveSim::SetActive(bool active) {
  std::lock_guard lock(mutex_);
  active_ = active;
}

bool MotorDriveSim::GetIsActive() {
  std::lock_guard lock(mutex_);
  return active_;
}

bool MotorDriveSim::GetPower() {
  std::lock_guard lock(mutex_);
  return power_;
}

void MotorDriveSim::SetPower(bool on) {
  std::lock_guard lock(mutex_);
  power_ = on;
  powerCalls_.push_back(on);
}

void MotorDriveSim::Calibrate() {
  std::lock_guard lock(mutex_);
  ++calibrations_;
  if (calibrationWorks_) calibrated_ = true;
}

bool MotorDriveSim::WaitComplete(int32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  waitTimeouts_.push_back(timeoutMs);
  if (!moving_) return true;
  if (completion_ == Completion::Timed) return WaitArrivalLocked(lock, timeoutMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  waiting_ = true;
  changed_.notify_all();
  auto completes = [&] {
    return completion_ == Completion::Immediate || (completion_ == Completion::Gated && gateOpen_);
  };
  bool completed = completes();
  while (!completed && completion_ == Completion::Gated) {
    const bool timedOut = changed_.wait_until(lock, deadline) == std::cv_status::timeout;
    completed = completes();
    if (timedOut) break;
  }
  waiting_ = false;
  if (completed) {
    gateOpen_ = false;
    moving_ = false;
    position_ = ToPosition(target_);
  }
  changed_.notify_all();
  return completed;
}

std::string MotorDriveSim::GetErrorText(int32_t code) { return "drive error " + std::to_string(code); }

void MotorDriveSim::GetStateDescription(std::string& text) {
  std::lock_guard lock(mutex_);
  text = "simulated drive at " + std::to_string(position_) + (moving_ ? ", moving" : "");
}

void MotorDriveSim::SetCompletion(Completion completion) {
  std::lock_guard lock(mutex_);
  completion_ = completion;
  changed_.notify_all();
}

void MotorDriveSim::CompleteMove() {
  std::lock_guard lock(mutex_);
  gateOpen_ = true;
  changed_.notify_all();
}

void MotorDriveSim::SetCalibrated(bool calibrated) {
  std::lock_guard lock(mutex_);
  calibrated_ = calibrated;
}

void MotorDriveSim::SetCalibrationWorks(bool works) {
  std::lock_guard lock(mutex_);
  calibrationWorks_ = works;
}

void MotorDriveSim::SetErrorCode(int32_t code) {
  std::lock_guard lock(mutex_);
  errorCode_ = code;
}

void MotorDriveSim::SetCurrentPos(int32_t position) {
  std::lock_guard lock(mutex_);
  position_ = position;
  exactPosition_ = position;
}

bool MotorDriveSim::WaitArrivalLocked(std::unique_lock<std::mutex>& lock, int32_t timeoutMs) {
  // The time-out is clock time: it passes as the (possibly scaled or stepped) process
  // clock moves, checked in short real slices.
  constexpr int64_t kSliceNs = 5'000'000;
  const int64_t deadlineMs = platform::GetClock().NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  waiting_ = true;
  changed_.notify_all();
  while (moving_) {
    const int64_t leftMs = deadlineMs - platform::GetClock().NowMs();
    if (leftMs <= 0) break;
    const int64_t ns = platform::RealWaitNs(leftMs);
    changed_.wait_for(lock, std::chrono::nanoseconds(ns < kSliceNs ? ns : kSliceNs));
  }
  waiting_ = false;
  changed_.notify_all();
  return !moving_;
}

std::vector<MotorDriveSim::Move> MotorDriveSim::Moves() const {
  std::lock_guard lock(mutex_);
  return moves_;
}

size_t MotorDriveSim::MoveCount() const {
  std::lock_guard lock(mutex_);
  return moves_.size();
}

bool MotorDriveSim::WaitForMoves(size_t count, int64_t timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return moves_.size() >= count; });
}

bool MotorDriveSim::WaitForWaiter(int64_t timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiting_; });
}

std::vector<int32_t> MotorDriveSim::WaitTimeouts() const {
  std::lock_guard lock(mutex_);
  return waitTimeouts_;
}

std::vector<bool> MotorDriveSim::PowerCalls() const {
  std::lock_guard lock(mutex_);
  return powerCalls_;
}

int MotorDriveSim::ResetCount() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

int MotorDriveSim::CalibrateCount() const {
  std::lock_guard lock(mutex_);
  return calibrations_;
}
