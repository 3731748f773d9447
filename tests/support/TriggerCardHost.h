// TriggerCardHost: what the tests of the card command objects and of the simulated
// world do as the host around a card: the reset with which the trigger command layer
// starts a card (command pointer startSlot - 1, write index startSlot, debug pointer
// startSlot - 1 + debugDelta, the outputs on, active and Running), and uploading a whole
// list the way the hardware API does, call after call.
// For tests only (header-only).
#pragma once
#include <cstdint>
#include <vector>

#include "platform/DrivePacer.h"
#include "trigger_focus/triggercard/TrCardCommands.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"

namespace testhost {

// Tr8CardCommands or FpgaCardCommands. outputs: what the card drives after the reset
// (0x8F: FORMATTER, the three servo clearances and ZF).
template <class Commands>
void ResetTr8FormatCard(Commands& card, uint32_t startSlot = 2, int32_t debugDelta = -2, uint32_t outputs = 0x8F) {
  using namespace triggercard;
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

// The TR card's reset, repeated while CONTROL bit 31 stays clear (at most 10 times).
// Returns the repeats.
inline int ResetTrCard(TrCardCommands& card, platform::DrivePacer& pacer, uint32_t startSlot = 2, int32_t debugDelta = -2) {
  using namespace triggercard;
  for (int repeats = 0;; ++repeats) {
    card.ClearControlBit(kTrControlActive);
    TrInstruction slot;
    card.HoldLastOutput(slot, TrCardCommands::kResetFields);
    card.ExecuteNow(slot, /*asCurrent=*/true);
    pacer.SleepMs(2);
    card.SoftTrigger(slot, 0x8F, TrCardCommands::kResetFields);
    card.ExecuteNow(slot);
    pacer.SleepMs(2);
    uint32_t old = 0;
    card.ExchangeCommandPointer(startSlot - 1, old);
    card.SetWriteIndex(startSlot);
    card.ExchangeDebugPointer(startSlot - 1 + static_cast<uint32_t>(debugDelta), old);
    card.SetControlBit(kTrControlIOactive);
    pacer.SleepMs(20);
    card.WriteRegister(TR_ACTUAL_IO, 0x8F0000);
    card.ClearControlBit(kTrControlSoftTrigger);
    card.ClearControlBit(kTrControlCleared);
    card.SetControlBit(kTrControlActive);
    card.SetControlBit(kTrControlRunning);
    uint32_t control = 0;
    card.ReadRegister(TR_CONTROL, control);
    if ((control & kTrControlResetDone) != 0 || repeats == 10) return repeats;
  }
}

// Uploads list from slot first on, as many calls as it takes; stops when a call takes
// nothing. Returns the slots uploaded.
template <class Commands, class Slot>
size_t UploadAll(Commands& card, const std::vector<Slot>& list, size_t first = 0) {
  size_t done = first;
  while (done < list.size()) {
    const int32_t n = card.Upload(list.data() + done, static_cast<int32_t>(list.size() - done), false);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done - first;
}

}  // namespace testhost
