#include "fieldio/AnalogInput.h"

#include "fieldio/FieldBusInterface.h"

AnalogInput::AnalogInput(FieldBusInterface* bus, int32_t node, float scale, float base,
                         int32_t cutBottomBits)
    : bus_(bus), node_(node), scale_(scale), base_(base), cutBottomBits_(cutBottomBits) {}

float AnalogInput::GetValue() {
  if (bus_ == nullptr) return 0.0f;
  return Convert(bus_->ReadInputWord(node_), scale_, base_, cutBottomBits_);
}

float AnalogInput::Convert(uint16_t raw, float scale, float base, int32_t cutBottomBits) {
  // A count read from the registry may be anything: never shift by a negative or too
  // large count; 16 or more (or a negative DWORD) leaves no bit.
  uint32_t mask = 0xFFFFu;
  if (cutBottomBits < 0 || cutBottomBits >= 16)
    mask = 0;
  else
    mask = (0xFFFFu << cutBottomBits) & 0xFFFFu;
  const float divisor = scale == 0.0f ? 1.0f : scale;
  return static_cast<float>(raw & mask) / divisor + base;
}
