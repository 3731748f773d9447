#include "fieldio/onewire/OWTempSensor.h"

#include <array>

#include "fieldio/onewire/OWPointReader.h"

OWTempSensor::OWTempSensor(const std::string& pointKey, OWLANController* controller)
    : OWSensorPoint(controller) {
  OWPointReader point(pointKey);
  const bool active = ReadHead(point);
  ReadIdentity(point, "UpperLevel[\xB0" "C]", "LowerLevel[\xB0" "C]", "DefaultVal[\xB0" "C]");
  Install(active, &OWLANController::FindTempSensor, "Temperature Sensor", " ");
}

float OWTempSensor::GetValue() {
  if (!GetIsActive()) return GetDefaultValue();
  std::array<float, OWLANController::kValueCount> values;
  values.fill(GetDefaultValue());
  if (ReadValues(values)) return values[0];
  return OWLANController::kNoValue;
}

int OWTempSensor::CheckLevel() {
  if (!GetIsActive()) return 0;
  const float value = GetValue();
  if (value == OWLANController::kNoValue) return 0;
  return LevelOf(value);
}
