// CanDigitalIn: one bit of a CAN PDO as a digital input of the machine. IOEngine's CAN
// adapter makes one per "CANDigitalIn" point on digital input 1 of the point's node.
// The configured bit number counts from 1 (see CanDigitalOut). Without a CDigitalInput
// (the PDO is not configured) Get answers false.
//
// Threads: any thread.
#pragma once
#include <cstdint>
#include "fieldio/DigitalInInterface.h"

class CDigitalInput;

class CanDigitalIn : public DigitalInInterface {
 public:
  // input may be null; not owned.
  CanDigitalIn(CDigitalInput* input, int32_t bitNumber, bool invert);

  // The last state received, inversion applied.
  bool Get() override;

  uint8_t BitIndex() const { return bitIndex_; }

 private:
  CDigitalInput* const input_;
  const uint8_t bitIndex_;
  const bool invert_;
};
