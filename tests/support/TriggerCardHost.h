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
#include "trigger_focus/triggercard/CardReset.h"
#include "trigger_focus/triggercard/TrCardCommands.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"

namespace testhost {

// The host's reset (0x8F: FORMATTER, the three servo clearances and ZF on).
template <class Commands>
void ResetTr8FormatCard(Commands& card, uint32_t startSlot = 2, int32_t debugDelta = -2, uint32_t outputs = 0x8F) {
  triggercard::ResetTr8FormatCard(card, startSlot, debugDelta, outputs);
}

inline int ResetTrCard(TrCardCommands& card, platform::DrivePacer& pacer, uint32_t startSlot = 2, int32_t debugDelta = -2) {
  return triggercard::ResetTrCard(card, pacer, startSlot, debugDelta, 0x8F);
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
