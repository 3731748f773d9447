// IBDigitalIn: a digital input of an Interbus module, bound once to one bit of the
// master's input image (IBConversion's selection by "ModuleByteCnt" and "Bit").
// Get refreshes the input image (Interbus::UpdateInputs; Error 3 passes on) and answers
// the bit, inverted when configured. A module bound to no word answers false without
// touching the bus.
#pragma once
#include "fieldio/DigitalInInterface.h"
#include "fieldio/interbus/IBConversion.h"

class IBDigitalIn final : public DigitalInInterface, public IBConversion {
 public:
  // Errors of the binding (5 FATAL beyond the image, 203 FATAL for a bit that selects
  // nothing) are thrown; a signal below the input offset is reported (5 WARNING).
  IBDigitalIn(InterbusRef master, const IBSIGNALCONFIG& signal);

  bool Get() override;

  const IBBitSelection& Selection() const { return selection_; }

 private:
  IBBitSelection selection_;
  bool invert_;
};
