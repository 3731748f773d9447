/*
 * Builds and uploads the two-word instructions of the TR card: a parameter, and a control word
 * that packs outputs, command and two extra fields. The public builders differ only in command and
 * parameter and meet in Build, which needs an opened device. CardAccess carries the state they
 * share with Upload: write index, position offset and last output.
 */
#include "trigger_focus/triggercard/TrCardCommands.h"

#include <memory>

using namespace triggercard;

TrCardCommands::TrCardCommands(bool simulation, bool logActivity, bool logAllTrigger, platform::DrivePacer* pacer)
    : card_(kTrCardRegisters, kNoTrDevice, simulation, pacer), logActivity_(logActivity), logAllTrigger_(logAllTrigger) {}

int32_t TrCardCommands::Open(int32_t headIndex) {
  headIndex_ = headIndex;
  const int32_t code = card_.Open([&] {
    return std::make_unique<TriggerCardDevice>(headIndex, kIndexPin, card_.simulation(), &card_.pacer());
  });
  if (code != 0) return code;
  // A slot is 8 bytes here, a quarter of a TR8 slot, so the same 4 MiB hold 524,288 slots and the
  // mask is 0x7FFFF.
  card_.device()->SetInstructionMask(TriggerCardDevice::kMemorySize / 8 - 1);
  return 0;
}

// Without a device the pointers answer 0, as the other operations do.
int32_t TrCardCommands::ExchangeCommandPointer(uint32_t newValue, uint32_t& old) {
  // The caller's old value is not written in that case, so an answer of 0 alone does not prove
  // that it was filled.
  return card_.device() ? card_.ExchangePointer(TR_CMDMEMORY_POINTER, newValue, old) : 0;
}

int32_t TrCardCommands::ExchangeDebugPointer(uint32_t newValue, uint32_t& old) {
  return card_.device() ? card_.ExchangePointer(TR_DEBUGMEMORY_POINTER, newValue, old) : 0;
}

int32_t TrCardCommands::ReadDebugPointer(uint32_t& pointer) {
  return card_.device() ? card_.ReadDebugPointer(pointer) : 0;
}

int32_t TrCardCommands::ExecuteNow(const TrInstruction& instruction, bool asCurrent) {
  // Both targets are register pairs with the control word right after the parameter, which is why
  // first + 1 serves either way.
  const uint32_t first = asCurrent ? TR_PARAMETER : TR_PARAM_PIPE;
  // The parameter goes first, and when that write fails the control word is not sent, so it cannot
  // join a stale parameter.
  if (const int32_t code = WriteRegister(first, instruction.parameter); code != 0) return code;
  return WriteRegister(first + 1, instruction.outCtrl);
}

int32_t TrCardCommands::CalibrateOffset(int32_t positionUm, int32_t samples) {
  return card_.device() ? card_.CalibrateOffset(positionUm, samples) : 0;
}

int32_t TrCardCommands::GetPositionUm() { return card_.device() ? card_.GetPositionUm() : 0; }

int32_t TrCardCommands::Upload(const TrInstruction* list, int32_t count, bool /*verify*/) {
  return card_.Upload(list, count, TriggerCardDevice::kMaxUploadChunk, logActivity_,
                      [&](const TrInstruction* slots, uint32_t n) {
                        // Made anew for each logging call; heldLine_ belongs to this object and
                        // carries the held line on to the next upload.
                        TriggerCardLog log(headIndex_);
                        log.LogTr(slots, n, logAllTrigger_, heldLine_);
                      });
}

void TrCardCommands::Build(TrInstruction& slot, uint32_t outputs, TrCommand command, uint32_t parameter, Fields f) {
  // Without a device the slot keeps its old contents and is not cleared, so a reused list would
  // still hold the earlier instruction.
  if (!card_.device()) return;
  slot.parameter = parameter;
  slot.outCtrl = MakeTrOutCtrl(outputs, command, f.a, f.b);
  // Only the bits inside the output mask are remembered, so HoldLastOutput repeats them without
  // any surplus bits the caller passed.
  card_.RecordOutput(outputs & kTrOutputMask);
}

// The offset is added while building, so slots built before a calibration keep the old offset even
// when they are uploaded after it.
void TrCardCommands::PositionGE(TrInstruction& slot, uint32_t outputs, int32_t counts, Fields f) {
  Build(slot, outputs, TR_CMD_POSY_GE, card_.WithOffset(counts), f);
}

void TrCardCommands::PositionLE(TrInstruction& slot, uint32_t outputs, int32_t counts, Fields f) {
  Build(slot, outputs, TR_CMD_POSY_LE, card_.WithOffset(counts), f);
}

void TrCardCommands::PositionZLE(TrInstruction& slot, uint32_t outputs, int32_t counts, Fields f) {
  Build(slot, outputs, TR_CMD_POSZ_LE, card_.WithOffset(counts), f);
}

void TrCardCommands::TimeRelative(TrInstruction& slot, uint32_t outputs, uint32_t ticks, Fields f) {
  Build(slot, outputs, TR_CMD_TIME, ticks, f);
}

void TrCardCommands::Mask(TrInstruction& slot, uint32_t outputs, uint32_t mask, Fields f) {
  Build(slot, outputs, TR_CMD_MASK, mask, f);
}

void TrCardCommands::SoftTrigger(TrInstruction& slot, uint32_t outputs, Fields f) {
  Build(slot, outputs, TR_CMD_SWTRIGGER, 0, f);
}

void TrCardCommands::SoftEnable(TrInstruction& slot, uint32_t outputs, Fields f) {
  Build(slot, outputs, TR_CMD_SWNOTE, 0, f);
}

// A relative time of a single tick: the slot sets the outputs and is over almost at once.
void TrCardCommands::Hold(TrInstruction& slot, uint32_t outputs, Fields f) { Build(slot, outputs, TR_CMD_TIME, 1, f); }

void TrCardCommands::HoldLastOutput(TrInstruction& slot, Fields f) { Hold(slot, GetLastOutput(), f); }

void TrCardCommands::PauseUpload() {
  TriggerCardDevice* device = card_.device();
  if (!device) return;
  // The event is reset before the flag goes up; in the other order the flag could be seen while
  // the event was still signalled.
  device->GetContinueEvent().Reset();
  device->SetUploadPaused(true);
}
