#include "fieldio/interbus/IBTempSensor.h"

#include "platform/Numbers.h"

IBTempSensor::IBTempSensor(InterbusRef master, const IBSIGNALCONFIG& signal)
    : IBConversion(std::move(master), signal.node, Interbus::kInput, signal.scale, signal.base,
                   signal.cutBottomBits),
      signal_(signal) {}

float IBTempSensor::Convert(uint16_t raw) const {
  // Counts from the registry may be anything: a shift of 16 or more (or a negative one)
  // leaves no bit instead of being undefined.
  uint32_t value = raw & (platform::ShiftLeft32(0xFFFFu, cutBottomBits_) & 0xFFFFu);
  if (twelveBit_ != 0) value &= 0x0FFFu;
  return static_cast<float>(value) / scale_ + base_;
}

float IBTempSensor::GetValue() {
  if (!signal_.isActive) return 0.0f;
  std::shared_ptr<Interbus> master = master_.Get();
  if (!word_.Bound() || !master) return -99.0f;
  master->UpdateInputs();
  const uint16_t raw = static_cast<uint16_t>((word_.Read(master.get(), 0) << 8) | word_.Read(master.get(), 1));
  return Convert(raw);
}

int IBTempSensor::CheckLevel() {
  if (!signal_.isActive) return 0;
  const float value = GetValue();
  if (static_cast<float>(signal_.upperLevel) < value) return 1;
  if (value < static_cast<float>(signal_.lowerLevel)) return -1;
  return 0;
}
