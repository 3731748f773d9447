// FpgaCardCommands: the card command object of one head on the FPGA card (card type 16),
// over FpgaTriggerDevice; the trigger command layer owns one per head when the card type
// is 16. The operations, builds and the upload are those of Tr8FormatCommands.h; this
// class opens the device and reaches the card-wide registers. Uploads are never paused
// on this card.
//
// The ring is at most one head's 262,144 slots (mask 0x3FFFF), even when the card
// reports more memory: the rest belongs to the other head.
//
// Threads: see Tr8FormatCommands.h.
#pragma once
#include <cstdint>

#include "trigger_focus/triggercard/FpgaTriggerDevice.h"
#include "trigger_focus/triggercard/Tr8FormatCommands.h"

class FpgaCardCommands final : public Tr8FormatCommands<FpgaTriggerDevice> {
 public:
  static constexpr uint32_t kHeadRingMask = 0x3FFFF;

  // simulation: no register or memory access (the device must still exist);
  // logActivity, logAllTrigger: the activity log of uploads. pacer null: the default.
  FpgaCardCommands(bool simulation, bool logActivity, bool logAllTrigger, int32_t indexPin,
                   platform::DrivePacer* pacer = nullptr);

  // Makes the device for the head: 0, the device's code (12001-12003), or 10002; the
  // device stays null on failure. The size-derived mask is kept, bounded to one head's ring.
  int32_t Open(int32_t headIndex);
  // A card-wide register at a byte address.
  int32_t WriteGlobalRegister(uint32_t byteAddress, uint32_t value);
  // Nothing: uploads to this card are never held.
  void PauseUpload() {}
};
