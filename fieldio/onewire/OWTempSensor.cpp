#include "fieldio/onewire/OWTempSensor.h"

#include <array>

#include "app/Error.h"
#include "fieldio/onewire/OWLANController.h"
#include "fieldio/onewire/OWPointReader.h"

OWTempSensor::OWTempSensor(const std::string& pointKey, OWLANController* controller)
    : controller_(controller) {
  OWPointReader point(pointKey);
  key_ = point.Key();
  const bool active = point.Dword("IsActive[bool]") != 0;
  messageLevel_ = point.MessageLevel();
  name_ = point.Text("Name");
  rom_ = point.Rom("ID");
  upperLevel_ = point.Float("UpperLevel[\xB0" "C]");
  lowerLevel_ = point.Float("LowerLevel[\xB0" "C]");
  defaultValue_ = point.Float("DefaultVal[\xB0" "C]");

  if (active && controller_ != nullptr) {
    try {
      controller_->FindTempSensor(rom_, handle_);
    } catch (const Error&) {
      Error(Error::FATAL, 3201, -1,
            "Failed to install Temperature Sensor \"%s\", ID: 0x%02X %02X %02X %02X %02X %02X %02X %02X ",
            name_.c_str(), rom_[0], rom_[1], rom_[2], rom_[3], rom_[4], rom_[5], rom_[6], rom_[7]);
      throw;
    }
  }
  active_ = active && handle_ != -1;
}

float OWTempSensor::GetValue() {
  if (!active_) return defaultValue_;
  std::array<float, OWLANController::kValueCount> values;
  values.fill(defaultValue_);
  if (controller_->GetVal(handle_, values)) return values[0];
  return OWLANController::kNoValue;
}

int OWTempSensor::CheckLevel() {
  if (!active_) return 0;
  const float value = GetValue();
  if (value == OWLANController::kNoValue) return 0;
  if (value > upperLevel_) return 1;
  if (value < lowerLevel_) return -1;
  return 0;
}
