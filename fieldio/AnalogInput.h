// AnalogInput: the conversion record of an analog input point (type "IBS_ANALOGIN"): its
// input word on the bus and the conversion of the raw word to a value. IOEngine owns it
// and reads it through IOEngine::GetAnalog; without a bus it is bound to nothing and
// never read.
#pragma once
#include <cstdint>

class FieldBusInterface;

class AnalogInput {
 public:
  // bus may be null (a point of a bus that is not available).
  AnalogInput(FieldBusInterface* bus, int32_t node, float scale, float base, int32_t cutBottomBits);

  // The input word with the cutBottomBits low bits cleared, divided by scale (0 taken as
  // 1), plus base. 0 when bound to no bus. A failed transfer throws Error.
  float GetValue();

  // The conversion alone: keeps the bits at and above cutBottomBits (none above 15).
  static float Convert(uint16_t raw, float scale, float base, int32_t cutBottomBits);

 private:
  FieldBusInterface* bus_;
  int32_t node_;
  float scale_;
  float base_;
  int32_t cutBottomBits_;
};
