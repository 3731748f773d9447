#include "sim/interbus/SimServoDrive.h"

#include "sim/interbus/InterbusSimWire.h"

namespace interbus_sim {

namespace {

bool InImage(int word, int words) { return word >= 0 && 2 * (word + words) <= static_cast<int>(kImageBytes); }

}  // namespace

SimServoDrive::SimServoDrive(int nodeIn, int nodeOut) : nodeIn_(nodeIn), nodeOut_(nodeOut) {}

void SimServoDrive::OnOutputs(const uint8_t* outputs, int64_t nowMs) {
  if (!InImage(nodeOut_, 4)) return;
  const uint8_t* block = outputs + 2 * nodeOut_;
  std::lock_guard lock(mutex_);
  const bool toggle = (block[0] & 1) != 0;
  if (toggle == seenToggle_) return;
  seenToggle_ = toggle;
  Command command{block[0], block[1], static_cast<uint16_t>(block[2] | (block[3] << 8)),
                  static_cast<int32_t>(GetU32(block + 4))};
  commands_.push_back(command);
  if (commandLimit_ != 0 && commands_.size() >= 2 * commandLimit_)
    commands_.erase(commands_.begin(), commands_.end() - static_cast<std::ptrdiff_t>(commandLimit_));
  // A command that comes before the last one was echoed ends that one first.
  if (pending_) Finish();
  Execute(command);
  pendingToggle_ = toggle;
  pending_ = true;
  dueMs_ = nowMs + ((moving_ || referencing_) ? motionDelayMs_ : 0);
  if (moving_) ++moveSerial_;
}

void SimServoDrive::Execute(const Command& command) {
  pendingValue_ = value_;
  moving_ = referencing_ = false;
  switch (command.code) {
    case 1:
      error_ = 0;
      break;
    case 6:
      if (command.parameter == 9)
        pendingValue_ = position_;
      else if (command.parameter == 12)
        pendingValue_ = maximumSpeed_;
      else if (command.parameter == 465)
        pendingValue_ = version_;
      else
        pendingValue_ = 0;
      break;
    case 7:
      if (command.parameter == 13) speed_ = command.value;
      break;
    case 32:
      power_ = false;  // a running motion ended with the command that came before
      break;
    case 33:
      power_ = true;
      break;
    case 51:
    case 52:
    case 54:
    case 55:
    case 56:
    case 57:
      if (!power_ || !enabled_ || error_ != 0) {
        ++refused_;
        if (error_ == 0) error_ = refusalCode_;
        break;
      }
      if (command.code >= 54 && !calibrated_) {
        ++refused_;
        error_ = unreferencedCode_;
        break;
      }
      if (command.code <= 52) {
        referencing_ = true;
      } else {
        target_ = command.value;
        moving_ = true;
      }
      break;
    default:
      break;
  }
}

void SimServoDrive::Finish() {
  // A stepped move that ends before its arrival stays where the world left it.
  if (moving_ && !stepped_) position_ = target_;
  if (referencing_) {
    calibrated_ = true;
    position_ = 0;
    pendingValue_ = measuredOffset_;
  }
  moving_ = referencing_ = false;
  value_ = pendingValue_;
  echoToggle_ = pendingToggle_;
  pending_ = false;
}

void SimServoDrive::UpdateInputs(uint8_t* inputs, int64_t nowMs) {
  if (!InImage(nodeIn_, 4)) return;
  std::lock_guard lock(mutex_);
  if ((moving_ || referencing_) && (!power_ || !enabled_ || error_ != 0)) {
    // Stops where it is and ends the command with the error.
    moving_ = referencing_ = false;
    if (error_ == 0) error_ = refusalCode_;
    dueMs_ = nowMs;
  }
  // A stepped move waits for its arrival report.
  if (pending_ && echoing_ && nowMs >= dueMs_ && !(stepped_ && moving_)) Finish();
  uint8_t* block = inputs + 2 * nodeIn_;
  block[0] = static_cast<uint8_t>((echoToggle_ ? 1 : 0) | (error_ != 0 ? 4 : 0));
  block[1] = static_cast<uint8_t>((power_ ? 4 : 0) | (calibrated_ ? 8 : 0));
  block[2] = static_cast<uint8_t>(error_);
  block[3] = static_cast<uint8_t>(error_ >> 8);
  const uint32_t value = static_cast<uint32_t>(value_);
  block[4] = static_cast<uint8_t>(value >> 24);
  block[5] = static_cast<uint8_t>(value >> 16);
  block[6] = static_cast<uint8_t>(value >> 8);
  block[7] = static_cast<uint8_t>(value);
}

void SimServoDrive::SetPower(bool on) {
  std::lock_guard lock(mutex_);
  power_ = on;
}
void SimServoDrive::SetEnabled(bool on) {
  std::lock_guard lock(mutex_);
  enabled_ = on;
}
void SimServoDrive::SetRefusalCode(uint16_t code) {
  std::lock_guard lock(mutex_);
  refusalCode_ = code;
}
uint16_t SimServoDrive::RefusalCode() const {
  std::lock_guard lock(mutex_);
  return refusalCode_;
}
void SimServoDrive::SetUnreferencedCode(uint16_t code) {
  std::lock_guard lock(mutex_);
  unreferencedCode_ = code;
}
uint16_t SimServoDrive::UnreferencedCode() const {
  std::lock_guard lock(mutex_);
  return unreferencedCode_;
}
void SimServoDrive::SetStepped(bool on) {
  std::lock_guard lock(mutex_);
  stepped_ = on;
}
SimServoDrive::SteppedMove SimServoDrive::Stepped() const {
  std::lock_guard lock(mutex_);
  return SteppedMove{moveSerial_, moving_, target_, speed_, position_};
}
void SimServoDrive::ReportStepped(uint64_t serial, int32_t position, bool arrived) {
  std::lock_guard lock(mutex_);
  position_ = position;
  if (arrived && moving_ && serial == moveSerial_) {
    moving_ = false;
    if (pending_ && echoing_) Finish();
  }
}
bool SimServoDrive::Enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}
uint16_t SimServoDrive::DriveError() const {
  std::lock_guard lock(mutex_);
  return error_;
}
uint32_t SimServoDrive::Refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

void SimServoDrive::SetMotionDelayMs(int64_t ms) {
  std::lock_guard lock(mutex_);
  motionDelayMs_ = ms;
}
void SimServoDrive::SetEchoing(bool on) {
  std::lock_guard lock(mutex_);
  echoing_ = on;
}
void SimServoDrive::SetPosition(int32_t raw) {
  std::lock_guard lock(mutex_);
  position_ = raw;
}
void SimServoDrive::SetMaximumSpeed(int32_t raw) {
  std::lock_guard lock(mutex_);
  maximumSpeed_ = raw;
}
void SimServoDrive::SetSoftwareVersion(int32_t version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}
void SimServoDrive::SetMeasuredOffset(int32_t offset) {
  std::lock_guard lock(mutex_);
  measuredOffset_ = offset;
}
void SimServoDrive::SetCalibrated(bool on) {
  std::lock_guard lock(mutex_);
  calibrated_ = on;
}
void SimServoDrive::SetDriveError(uint16_t code) {
  std::lock_guard lock(mutex_);
  error_ = code;
}
void SimServoDrive::LimitRecords(size_t commands) {
  std::lock_guard lock(mutex_);
  commandLimit_ = commands;
  if (commandLimit_ != 0 && commands_.size() > commandLimit_)
    commands_.erase(commands_.begin(), commands_.end() - static_cast<std::ptrdiff_t>(commandLimit_));
}
std::vector<SimServoDrive::Command> SimServoDrive::Commands() const {
  std::lock_guard lock(mutex_);
  if (commandLimit_ == 0 || commands_.size() <= commandLimit_) return commands_;
  return std::vector<Command>(commands_.end() - static_cast<std::ptrdiff_t>(commandLimit_), commands_.end());
}
int32_t SimServoDrive::Position() const {
  std::lock_guard lock(mutex_);
  return position_;
}
int32_t SimServoDrive::Speed() const {
  std::lock_guard lock(mutex_);
  return speed_;
}
bool SimServoDrive::Power() const {
  std::lock_guard lock(mutex_);
  return power_;
}
bool SimServoDrive::Calibrated() const {
  std::lock_guard lock(mutex_);
  return calibrated_;
}

}  // namespace interbus_sim
