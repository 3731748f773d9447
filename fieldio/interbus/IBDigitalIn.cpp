/*
 * Binds one configured input bit at construction and answers it from an input image refreshed on
 * every Get.
 */
#include "fieldio/interbus/IBDigitalIn.h"

// The base class is built first, so SelectBit works with the word already bound.
IBDigitalIn::IBDigitalIn(InterbusRef master, const IBSIGNALCONFIG& signal)
    : IBConversion(std::move(master), signal.node, Interbus::kInput, signal.scale, signal.base,
                   signal.cutBottomBits),
      selection_(SelectBit(signal, true)),
      invert_(signal.invert) {}

bool IBDigitalIn::Get() {
  if (!word_.Bound()) return false;
  std::shared_ptr<Interbus> master = master_.Get();
  if (!master) return false;
  master->UpdateInputs();
  const bool set = (word_.Read(master.get(), selection_.byteOffset) & selection_.mask) != 0;
  return set != invert_;
}
