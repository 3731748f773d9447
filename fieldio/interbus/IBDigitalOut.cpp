/*
 * Changes one configured output bit in the master's image, sends the image, and reads the bit back
 * through the same selection.
 */
#include "fieldio/interbus/IBDigitalOut.h"

#include <exception>

#include "app/Error.h"
#include "platform/LastError.h"

IBDigitalOut::IBDigitalOut(InterbusRef master, const IBSIGNALCONFIG& signal)
    : IBConversion(std::move(master), signal.node, Interbus::kOutput, signal.scale, signal.base,
                   signal.cutBottomBits),
      selection_(SelectBit(signal, false)),
      invert_(signal.invert) {}

void IBDigitalOut::Set(int level) {
  if (!word_.Bound()) return;
  std::shared_ptr<Interbus> master = master_.Get();
  if (!master) return;
  try {
    std::lock_guard lock(master->AccessLock());
    // Any nonzero level counts as on, so level 5 on an inverted output clears the bit.
    word_.Modify(master.get(), selection_.byteOffset, selection_.mask, (level != 0) != invert_);
    master->UpdateOutputs();
  } catch (const Error&) {
    // Rethrown unchanged, so a transfer Error keeps its own code and level instead of becoming
    // 10001.
    throw;
  } catch (const std::exception&) {
    throw Error(Error::WARNING, 10001, -1, "System error in \"IBDigitalOut::Set\" (Position 3). (pOutBuffer = %i)",
                static_cast<int>(word_.AsInteger()));
  }
}

bool IBDigitalOut::Get() {
  if (!word_.Bound()) return false;
  std::shared_ptr<Interbus> master = master_.Get();
  if (!master) return false;
  master->UpdateInputs();
  // Read is the raw image bit: an inverted output set to 0 reads true.
  return (word_.Read(master.get(), selection_.byteOffset) & selection_.mask) != 0;
}
