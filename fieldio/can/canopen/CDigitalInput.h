// CDigitalInput: the bits of a PDO this program receives, as digital inputs: bit b is
// bit b of the last data received (bit 0 is bit 0 of byte 0).
//
// Threads: any thread.
#pragma once
#include <cstdint>
#include "fieldio/can/canopen/CCanPdoConsumer.h"

class CDigitalInput {
 public:
  // REQUIRES: consumer outlives the view.
  explicit CDigitalInput(CCanPdoConsumer* consumer);
  CDigitalInput(const CDigitalInput&) = delete;
  CDigitalInput& operator=(const CDigitalInput&) = delete;

  // The bit's last received state; false before the first frame and for bits above 63.
  bool isSet(uint32_t bit) const;

 private:
  CCanPdoConsumer* const consumer_;
};
