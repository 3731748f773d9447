// CDigitalOutput: the bits of a PDO this program sends, as digital outputs. Output bit
// b is bit b of the PDO's data counted from firstByte (bit 0 is bit 0 of that byte).
// Every change is sent at once (CCanPdoProducer).
//
// Threads: any thread (the producer serialises).
#pragma once
#include <cstdint>
#include "fieldio/can/canopen/CCanPdoProducer.h"

class CDigitalOutput {
 public:
  // REQUIRES: producer outlives the view. firstByte: the PDO byte of output bit 0 (the
  // program gives 0); byteCount: the bytes that hold outputs, 0 (the program's value)
  // for all from firstByte to the end of the PDO.
  CDigitalOutput(CCanPdoProducer* producer, uint32_t firstByte, uint32_t byteCount);
  CDigitalOutput(const CDigitalOutput&) = delete;
  CDigitalOutput& operator=(const CDigitalOutput&) = delete;

  // Sets one bit and sends the PDO. A bit outside the view: CAN_ERR_PARAMETER, nothing
  // sent.
  CanError set(uint32_t bit, bool state);
  // The bit's state in the image (the last state set); false outside the view.
  bool isSet(uint32_t bit) const;
  // Sets all bits of the view at once: bits 0 to 31 from low, 32 to 63 from high (bits
  // beyond the view are ignored), and sends. setOutput(0, 0) clears every output.
  CanError setOutput(uint32_t low, uint32_t high);
  uint32_t bitCount() const { return byteCount_ * 8; }

 private:
  CCanPdoProducer* const producer_;
  const uint32_t firstByte_;
  const uint32_t byteCount_;
};
