/*
 * Reads one PDO bit, turning the one-based number into a zero-based index and applying inversion
 * by comparison.
 */
#include "fieldio/can/CanDigitalIn.h"

#include "fieldio/can/canopen/CDigitalInput.h"

CanDigitalIn::CanDigitalIn(CDigitalInput* input, int32_t bitNumber, bool invert)
    : input_(input), bitIndex_(static_cast<uint8_t>(bitNumber - 1)), invert_(invert) {}

bool CanDigitalIn::Get() {
  if (input_ == nullptr) return false;
  return input_->isSet(bitIndex_) != invert_;
}
