// CanDigitalOut: one bit of a CAN PDO as a digital output of the machine. IOEngine's CAN
// adapter makes one per "CANDigitalOut" point on digital output 1 of the point's node;
// the CAN bus manager's heartbeat makes one of its own.
//
// The configured bit number counts from 1; the object keeps bitIndex = number - 1 in 8
// bits, so number 0 wraps to 255 and addresses no bit of any PDO (a set then fails and
// is reported).
//
// A failed send is reported (2029 WARNING) and not thrown. Without a CDigitalOutput (the
// node's PDO is not configured) Set does nothing and Get answers false.
//
// Threads: any thread (the PDO producer serialises its image).
#pragma once
#include <cstdint>
#include "fieldio/DigitalOutInterface.h"

class CDigitalOutput;

class CanDigitalOut : public DigitalOutInterface {
 public:
  // output may be null; not owned.
  CanDigitalOut(CDigitalOutput* output, int32_t bitNumber, bool invert);

  // Sends the bit: on when level is 1 (any other level is off), inverted when invert.
  void Set(int level) override;
  // The last state set, inversion applied.
  bool Get() override;

  uint8_t BitIndex() const { return bitIndex_; }

 private:
  CDigitalOutput* const output_;
  const uint8_t bitIndex_;
  const bool invert_;
};
