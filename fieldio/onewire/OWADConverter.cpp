#include "fieldio/onewire/OWADConverter.h"

#include <array>

#include "app/Error.h"
#include "fieldio/onewire/OWLANController.h"
#include "fieldio/onewire/OWPointReader.h"

OWADConverter::OWADConverter(const std::string& pointKey, OWLANController* controller)
    : controller_(controller) {
  OWPointReader point(pointKey);
  key_ = point.Key();
  const bool active = point.Dword("IsActive[bool]") != 0;
  messageLevel_ = point.MessageLevel();
  const uint32_t channel = point.Dword("Channel");
  if (channel > 3) point.WrongValue("Channel");
  channel_ = static_cast<int>(channel);
  name_ = point.Text("Name");
  rom_ = point.Rom("ID");
  upperLevel_ = point.Float("UpperLevel");
  lowerLevel_ = point.Float("LowerLevel");
  defaultValue_ = point.Float("DefaultVal");
  base_ = point.Float("Base");
  scale_ = point.Float("Scale");

  if (active && controller_ != nullptr) {
    try {
      controller_->FindADConverter(rom_, handle_);
    } catch (const Error&) {
      Error(Error::FATAL, 3201, -1,
            "Failed to install A/D-Converter \"%s\", ID: 0x%02X %02X %02X %02X %02X %02X %02X %02X  ",
            name_.c_str(), rom_[0], rom_[1], rom_[2], rom_[3], rom_[4], rom_[5], rom_[6], rom_[7]);
      throw;
    }
  }
  active_ = active && handle_ != -1;
}

float OWADConverter::GetValue() {
  if (!active_) return defaultValue_;
  std::array<float, OWLANController::kValueCount> values;
  values.fill(defaultValue_);
  const float volts = controller_->GetVal(handle_, values) ? values[static_cast<size_t>(1 + channel_)]
                                                           : OWLANController::kNoValue;
  return volts * scale_ + base_;
}

int OWADConverter::CheckLevel() {
  if (!active_) return 0;
  const float value = GetValue();
  if (value > upperLevel_) return 1;
  if (value < lowerLevel_) return -1;
  return 0;
}
