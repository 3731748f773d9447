#include "fieldio/onewire/OWADConverter.h"

#include <array>

#include "fieldio/onewire/OWPointReader.h"

OWADConverter::OWADConverter(const std::string& pointKey, OWLANController* controller)
    : OWSensorPoint(controller) {
  OWPointReader point(pointKey);
  const bool active = ReadHead(point);
  const uint32_t channel = point.Dword("Channel");
  if (channel > 3) point.WrongValue("Channel");
  channel_ = static_cast<int>(channel);
  ReadIdentity(point, "UpperLevel", "LowerLevel", "DefaultVal");
  base_ = point.Float("Base");
  scale_ = point.Float("Scale");
  Install(active, &OWLANController::FindADConverter, "A/D-Converter", "  ");
}

float OWADConverter::GetValue() {
  if (!GetIsActive()) return GetDefaultValue();
  std::array<float, OWLANController::kValueCount> values;
  values.fill(GetDefaultValue());
  const float volts = ReadValues(values) ? values[static_cast<size_t>(1 + channel_)] : OWLANController::kNoValue;
  return volts * scale_ + base_;
}

int OWADConverter::CheckLevel() {
  if (!GetIsActive()) return 0;
  return LevelOf(GetValue());
}
