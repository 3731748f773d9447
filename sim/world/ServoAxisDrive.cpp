#include "sim/world/ServoAxisDrive.h"

#include <cmath>

namespace sim::world {

namespace {

constexpr double kSpeedUnit = 546.133;          // command 7's value per axis speed and scale
constexpr double kUmPerSecondPerSpeed = 50.0 / 3.0;

}  // namespace

ServoAxisDrive::ServoAxisDrive(std::shared_ptr<interbus_sim::SimServoDrive> servo, int32_t scale)
    : servo_(std::move(servo)), scale_(scale > 0 ? scale : 1) {
  servo_->SetStepped(true);
}

AxisDrive::Commanded ServoAxisDrive::State() const {
  const interbus_sim::SimServoDrive::SteppedMove m = servo_->Stepped();
  Commanded c;
  c.serial = m.serial;
  c.moving = m.moving;
  c.target = m.target / scale_;
  // The drive holds the truncated product; the axis speed it came from is a whole number.
  c.speedUmPerS = std::round(m.speed / (kSpeedUnit * scale_)) * kUmPerSecondPerSpeed;
  std::lock_guard lock(mutex_);
  c.position = reported_ && m.position == reportedRaw_ ? reportedUm_ : m.position / scale_;
  return c;
}

void ServoAxisDrive::Report(uint64_t serial, double positionUm, bool arrived) {
  const int32_t raw = static_cast<int32_t>(std::lround(positionUm * scale_));
  {
    std::lock_guard lock(mutex_);
    reportedUm_ = positionUm;
    reportedRaw_ = raw;
    reported_ = true;
  }
  servo_->ReportStepped(serial, raw, arrived);
}

}  // namespace sim::world
