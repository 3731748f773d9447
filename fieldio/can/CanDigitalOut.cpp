/*
 * Turns a level into one PDO bit and sends it. A failed send becomes a 2029 warning with the
 * one-based bit number, and Get undoes the inversion that Set applied.
 */
#include "fieldio/can/CanDigitalOut.h"

#include "app/Error.h"
#include "fieldio/can/canopen/CDigitalOutput.h"

CanDigitalOut::CanDigitalOut(CDigitalOutput* output, int32_t bitNumber, bool invert)
    : output_(output), bitIndex_(static_cast<uint8_t>(bitNumber - 1)), invert_(invert) {}

void CanDigitalOut::Set(int level) {
  if (output_ == nullptr) return;
  // The inequality flips the state when invert_ is set: level 1 then sends 0, and level 0 sends 1.
  const bool state = (level == 1) != invert_;
  const CanError rc = output_->set(bitIndex_, state);
  if (rc == CAN_OK) return;
  const int bitNumber = bitIndex_ + 1;
  if (rc == CAN_OUTGOING_TX_TIMEOUT)
    Error(Error::WARNING, 2029, -1,
          "Error while setting digital output signal on CAN bus. Bit: %d  Error 'CAN_OUTGOING_TX_TIMEOUT': %d",
          bitNumber, static_cast<int>(rc));
  else
    Error(Error::WARNING, 2029, -1, "Error while setting digital output signal on CAN bus. Bit: %d  Error ID: %d",
          bitNumber, static_cast<int>(rc));
}

bool CanDigitalOut::Get() {
  if (output_ == nullptr) return false;
  return output_->isSet(bitIndex_) != invert_;
}
