/*
 * Opens one head of the FPGA card for the TR8-format command layer, limits its instruction ring to
 * that head's memory and passes global register writes through the shared card access object to
 * the device.
 */
#include "trigger_focus/triggercard/FpgaCardCommands.h"

#include <memory>

FpgaCardCommands::FpgaCardCommands(bool simulation, bool logActivity, bool logAllTrigger, int32_t indexPin,
                                   platform::DrivePacer* pacer)
    : Tr8FormatCommands(simulation, logActivity, logAllTrigger, indexPin, pacer) {}

int32_t FpgaCardCommands::Open(int32_t headIndex) {
  headIndex_ = headIndex;
  const int32_t code = card_.Open(
      [&] { return std::make_unique<FpgaTriggerDevice>(headIndex, card_.simulation(), &card_.pacer()); });
  // Leaves before device() is used, since a failed open provides none; headIndex_ already holds
  // the requested head.
  if (code != 0) return code;
  FpgaTriggerDevice* device = card_.device();
  // A card reporting both heads' memory must not let one head's ring run into the other's.
  if (device->GetInstructionMask() > kHeadRingMask) device->SetInstructionMask(kHeadRingMask);
  return 0;
}

int32_t FpgaCardCommands::WriteGlobalRegister(uint32_t byteAddress, uint32_t value) {
  return card_.WithDevice([&](FpgaTriggerDevice& d) { d.WriteGlobalRegister(byteAddress, value); });
}
