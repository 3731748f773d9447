// IBDigitalOut: a digital output of an Interbus module, bound once to one bit of the
// master's output image. Set changes the bit (level XOR invert) and sends the image, as
// one step under the master's access lock, so two outputs of one word set from two
// threads never lose each other's bit. Get refreshes the inputs and reads the bit back
// from the output image, without the inversion. A module bound to no word does nothing
// and reads false.
#pragma once
#include "fieldio/DigitalOutInterface.h"
#include "fieldio/interbus/IBConversion.h"

class IBDigitalOut final : public DigitalOutInterface, public IBConversion {
 public:
  // Errors of the binding as IBDigitalIn (6 for the output image).
  IBDigitalOut(InterbusRef master, const IBSIGNALCONFIG& signal);

  // An Error of the transfer (4) passes on; any other failure becomes Error 10001
  // WARNING "System error in "IBDigitalOut::Set" (Position 3). (pOutBuffer = %i)".
  void Set(int level) override;
  bool Get() override;

  const IBBitSelection& Selection() const { return selection_; }

 private:
  IBBitSelection selection_;
  bool invert_;
};
