/*
 * Builds instructions in the TR8 format and brings them to the card, with one body for both device
 * types. Builders write into the caller's list and touch no card memory; Upload later sends that
 * list through CardAccess, which also holds the offset and the last output the builders use. Where
 * the two cards differ, the device type picks the branch at compile time.
 */
#include "trigger_focus/triggercard/Tr8FormatCommands.h"

#include <type_traits>

#include "trigger_focus/triggercard/FpgaTriggerDevice.h"
#include "trigger_focus/triggercard/TriggerCardDevice.h"

using namespace triggercard;

namespace {

constexpr uint32_t kHoldTicks = 256;
constexpr uint32_t kPciUploadChunk = TriggerCardDevice::kMaxUploadChunk;
constexpr uint32_t kFpgaUploadChunk = 768;

template <class Device>
constexpr bool kFpga = std::is_same_v<Device, FpgaTriggerDevice>;

}  // namespace

template <class Device>
int32_t Tr8FormatCommands<Device>::ExchangeCommandPointer(uint32_t newValue, uint32_t& old) {
  return card_.ExchangePointer(TR8_CMDMEMORY_POINTER, newValue, old);
}

template <class Device>
int32_t Tr8FormatCommands<Device>::ExchangeDebugPointer(uint32_t newValue, uint32_t& old) {
  return card_.ExchangePointer(TR8_DEBUGMEMORY_POINTER, newValue, old);
}

template <class Device>
int32_t Tr8FormatCommands<Device>::ExecuteNow(const Tr8Instruction& instruction) {
  // The order is that of the registers: on the FPGA card the register number is also the index
  // into this array, so the two must stay in step. The last two words go only to the PCI card.
  const uint32_t words[kTr8SlotWords] = {instruction.maskA, instruction.maskB,
                                         instruction.sollPos, instruction.time, instruction.output,
                                         instruction.trigger, instruction.unused, instruction.roger};
  if constexpr (kFpga<Device>) {
    // The FPGA card takes the instruction on its command word (register 5).
    for (uint32_t number = TR8_MASKA; number <= TR8_TRIGGER; ++number)
      if (const int32_t code = WriteRegister(number, words[number]); code != 0) return code;
    return 0;
  } else {
    // The word index just past the instruction memory, whose last word is kMemorySize / 4 - 1.
    return WriteMemory(words, TriggerCardDevice::kMemorySize / 4);
  }
}

template <class Device>
bool Tr8FormatCommands<Device>::SkipAndWait() {
  if (!card_.device()) return false;
  SetControlBit(kControlSkip);
  for (int32_t poll = 0; poll < kSkipPolls; ++poll) {
    uint32_t control = 0;
    // A failed read counts as not yet cleared and polling goes on, for about one second in all.
    if (ReadRegister(TR8_CONTROL, control) == 0 && (control & kControlSkip) == 0) return true;
    card_.pacer().SleepMs(kSkipPollMs);
  }
  return false;
}

template <class Device>
int32_t Tr8FormatCommands<Device>::Upload(const Tr8Instruction* list, int32_t count, bool /*verify*/) {
  constexpr uint32_t chunk = kFpga<Device> ? kFpgaUploadChunk : kPciUploadChunk;
  return card_.Upload(list, count, chunk, logActivity_, [&](const Tr8Instruction* slots, uint32_t n) {
    // The log object lives for one call; what must last from one FPGA upload to the next is kept
    // in heldLine_.
    TriggerCardLog log(headIndex_);
    if constexpr (kFpga<Device>)
      log.LogFpga(slots, n, logAllTrigger_, heldLine_);
    else
      log.LogTr8(slots, n, logAllTrigger_);
  });
}

// Clears the slot first, so nothing of an earlier use of the list survives, and returns it for the
// builder to set its own fields. The output is recorded when the slot is built, not when it is
// uploaded.
template <class Device>
Tr8Instruction& Tr8FormatCommands<Device>::Fill(Tr8Instruction& slot, uint32_t outputs, uint32_t trigger) {
  slot = Tr8Instruction{};
  slot.output = outputs;
  slot.trigger = trigger;
  card_.RecordOutput(outputs);
  return slot;
}

// With a calibrated offset of 500, a target of 20,000 counts is stored as 20,500.
template <class Device>
void Tr8FormatCommands<Device>::PositionGE(Tr8Instruction& slot, uint32_t outputs, int32_t counts) {
  Fill(slot, outputs, kCommandPositionGE).sollPos = card_.WithOffset(counts);
}

template <class Device>
void Tr8FormatCommands<Device>::PositionLE(Tr8Instruction& slot, uint32_t outputs, int32_t counts) {
  Fill(slot, outputs, kCommandPositionLE).sollPos = card_.WithOffset(counts);
}

template <class Device>
void Tr8FormatCommands<Device>::TimeRelative(Tr8Instruction& slot, uint32_t outputs, uint32_t ticks) {
  Fill(slot, outputs, kCommandRelativeTime).time = ticks == 0 ? 1 : ticks;
}

template <class Device>
void Tr8FormatCommands<Device>::TimeAbsolute(Tr8Instruction& slot, uint32_t outputs, uint32_t ticks) {
  Fill(slot, outputs, kCommandAbsoluteTime).time = ticks;
}

// maskA 0x10 with maskB 0 gives TRIGGER 64, both nonzero give 192, and two zero masks leave
// TRIGGER 0.
template <class Device>
void Tr8FormatCommands<Device>::Mask(Tr8Instruction& slot, uint32_t outputs, uint32_t maskA, uint32_t maskB) {
  Tr8Instruction& s = Fill(slot, outputs, (maskA != 0 ? kCommandMaskA : 0u) | (maskB != 0 ? kCommandMaskB : 0u));
  s.maskA = maskA;
  s.maskB = maskB;
}

template <class Device>
void Tr8FormatCommands<Device>::SoftTrigger(Tr8Instruction& slot, uint32_t outputs) {
  Fill(slot, outputs, kCommandSoftTR);
}

template <class Device>
void Tr8FormatCommands<Device>::SoftEnable(Tr8Instruction& slot, uint32_t outputs) {
  Fill(slot, outputs, kCommandSoftEN);
}

// 256 ticks are about 7.5 us at 34 MHz.
template <class Device>
void Tr8FormatCommands<Device>::Hold(Tr8Instruction& slot, uint32_t outputs) {
  Fill(slot, outputs, kCommandRelativeTime).time = kHoldTicks;
}

template <class Device>
void Tr8FormatCommands<Device>::HoldLastOutput(Tr8Instruction& slot) {
  Hold(slot, GetLastOutput());
}

// The member bodies are in this source file, so a further device type needs its own line here or
// its users do not link.
template class Tr8FormatCommands<TriggerCardDevice>;
template class Tr8FormatCommands<FpgaTriggerDevice>;
