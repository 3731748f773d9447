// Tr8CardCommands: the card command object of a head with a PCI TR8 card (card type 0),
// over TriggerCardDevice; the trigger command layer owns one per head when the card type
// is 0. The operations, builds and the upload are those of Tr8FormatCommands.h; this
// class opens the device and pauses uploads.
//
// Threads: see Tr8FormatCommands.h.
#pragma once
#include <cstdint>

#include "trigger_focus/triggercard/Tr8FormatCommands.h"
#include "trigger_focus/triggercard/TriggerCardDevice.h"

class Tr8CardCommands final : public Tr8FormatCommands<TriggerCardDevice> {
 public:
  // simulation: no device access (not "IsActive[bool]"); logActivity, logAllTrigger: the
  // activity log of uploads; indexPin 15 or 0. pacer null: the default (it paces the
  // device's measurement and pause polls and SkipAndWait).
  Tr8CardCommands(bool simulation, bool logActivity, bool logAllTrigger, int32_t indexPin,
                  platform::DrivePacer* pacer = nullptr);

  // Makes the device for the head: 0, the device's code (10000), or 10002; the device
  // stays null on failure. Then instructionMask = memorySize / 32 - 1 (0x1FFFF).
  int32_t Open(int32_t headIndex);
  // Holds the uploads: resets the continue event and sets uploadPaused.
  void PauseUpload();
};
