// The reset with which a host starts a card: command pointer startSlot - 1, write index
// startSlot, debug pointer startSlot - 1 + debugDelta, the outputs on, active and Running.
// The trigger command layer and the tests of the card objects both start cards this way.
#pragma once
#include <cstdint>

#include "platform/DrivePacer.h"
#include "trigger_focus/triggercard/TrCardCommands.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"

namespace triggercard {

// Tr8CardCommands or FpgaCardCommands. outputs: what the card drives after the reset.
template <class Commands>
void ResetTr8FormatCard(Commands& card, uint32_t startSlot, int32_t debugDelta, uint32_t outputs) {
  card.ClearControlBit(kControlActive);
  Tr8Instruction slot;
  card.SoftTrigger(slot, outputs);
  card.ExecuteNow(slot);
  card.SkipAndWait();
  card.HoldLastOutput(slot);
  card.ExecuteNow(slot);
  uint32_t old = 0;
  card.ExchangeCommandPointer(startSlot - 1, old);
  card.SetWriteIndex(startSlot);
  card.ExchangeDebugPointer(startSlot - 1 + static_cast<uint32_t>(debugDelta), old);
  card.SetControlBit(kControlIOactive);
  card.WriteRegister(TR8_ACTUAL_IO, outputs << 16);
  card.ClearControlBit(kControlSoftEnable);
  card.ClearControlBit(kControlSoftTrigger);
  card.SetControlBit(kControlActive);
  card.SetControlBit(kControlRunning);
}

// The TR card's reset, repeated while CONTROL bit 31 stays clear (at most 10 times; a
// card in simulation is reset once). Returns the repeats.
inline int ResetTrCard(TrCardCommands& card, platform::DrivePacer& pacer, uint32_t startSlot, int32_t debugDelta,
                       uint32_t outputs) {
  for (int repeats = 0;; ++repeats) {
    card.ClearControlBit(kTrControlActive);
    TrInstruction slot;
    card.HoldLastOutput(slot, TrCardCommands::kResetFields);
    card.ExecuteNow(slot, /*asCurrent=*/true);
    pacer.SleepMs(2);
    card.SoftTrigger(slot, outputs, TrCardCommands::kResetFields);
    card.ExecuteNow(slot);
    pacer.SleepMs(2);
    uint32_t old = 0;
    card.ExchangeCommandPointer(startSlot - 1, old);
    card.SetWriteIndex(startSlot);
    card.ExchangeDebugPointer(startSlot - 1 + static_cast<uint32_t>(debugDelta), old);
    card.SetControlBit(kTrControlIOactive);
    pacer.SleepMs(20);
    card.WriteRegister(TR_ACTUAL_IO, outputs << 16);
    card.ClearControlBit(kTrControlSoftTrigger);
    card.ClearControlBit(kTrControlCleared);
    card.SetControlBit(kTrControlActive);
    card.SetControlBit(kTrControlRunning);
    if (!card.IsActive()) return repeats;
    uint32_t control = 0;
    card.ReadRegister(TR_CONTROL, control);
    if ((control & kTrControlResetDone) != 0 || repeats == 10) return repeats;
  }
}

}  // namespace triggercard
