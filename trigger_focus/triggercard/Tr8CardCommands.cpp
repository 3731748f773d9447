/*
 * Opens the PCI card's device for a head, sizes its ring in 32-byte slots, and holds uploads
 * through the device's event and flag; Open has to succeed before PauseUpload has any effect.
 */
#include "trigger_focus/triggercard/Tr8CardCommands.h"

#include <memory>

Tr8CardCommands::Tr8CardCommands(bool simulation, bool logActivity, bool logAllTrigger, int32_t indexPin,
                                 platform::DrivePacer* pacer)
    : Tr8FormatCommands(simulation, logActivity, logAllTrigger, indexPin, pacer) {}

int32_t Tr8CardCommands::Open(int32_t headIndex) {
  headIndex_ = headIndex;
  const int32_t code = card_.Open([&] {
    return std::make_unique<TriggerCardDevice>(headIndex, indexPin_, card_.simulation(), &card_.pacer());
  });
  if (code != 0) return code;
  card_.device()->SetInstructionMask(TriggerCardDevice::kMemorySize / 32 - 1);
  return 0;
}

void Tr8CardCommands::PauseUpload() {
  TriggerCardDevice* device = card_.device();
  if (!device) return;
  // Reset before the flag is set, so the event is no longer signalled once the pause shows.
  device->GetContinueEvent().Reset();
  device->SetUploadPaused(true);
}
