// Tr8FormatCommands: the operations of a card command object for the cards with the TR8
// instruction format, over its device: Tr8CardCommands (the PCI TR8 card, over
// TriggerCardDevice) and FpgaCardCommands (one head of the FPGA card, over
// FpgaTriggerDevice) are built on it and add what only their card has. The two are
// different types with no common base: the trigger command layer holds one pointer per
// card kind.
//
// Registers: CONTROL 16, command pointer 17, debug pointer 18, position 23. Return codes:
// 0, the device's code (10000, 12001-12004, 13001-13004), 10002 for anything else (also
// when the device is missing). A failed register or memory call leaves its code in
// GetLastError().
//
// Each build fills one slot of the caller's list (all words not named 0, ROGER 1,
// OUTPUT the outputs) and records its output word as the device's last output:
//   PositionGE/LE  SOLLPOS = counts + offset, TRIGGER 3 / 1
//   TimeRelative   TIME = ticks (0 becomes 1), TRIGGER 12;  TimeAbsolute TIME, TRIGGER 4
//   Mask           MASKA, MASKB, TRIGGER 64 when maskA != 0 plus 128 when maskB != 0
//   SoftTrigger    TRIGGER 32;  SoftEnable TRIGGER 16
//   Hold           TIME 256, TRIGGER 12;  HoldLastOutput the same with OUTPUT = last output
//
// Upload(list, count, verify): the slots that fit before the card's debug pointer (16
// kept free) or up to the ring's end, at most 128 (PCI) or 768 (FPGA), in one memory
// write at the write index, which moves on and wraps; logged first when "LogActivity"
// is set. Returns the slots uploaded; 0 when none fit or the write failed (the write
// index then stays). verify has no effect. In simulation: count, nothing written.
//
// Threads: the head's trigger update thread uploads and builds, its command thread sets
// CONTROL bits; no lock is taken (the hardware API serialises a head's uploads and
// builds). The device's uploadPaused flag is the only hand-over.
#pragma once
#include <cstdint>
#include <span>

#include "platform/DrivePacer.h"
#include "trigger_focus/triggercard/CardAccess.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"
#include "trigger_focus/triggercard/TriggerCardLog.h"

template <class Device>
class Tr8FormatCommands {
 public:
  static constexpr int32_t kSkipPollMs = 10;
  static constexpr int32_t kSkipPolls = 100;

  Tr8FormatCommands(const Tr8FormatCommands&) = delete;
  Tr8FormatCommands& operator=(const Tr8FormatCommands&) = delete;

  int32_t ReadRegister(uint32_t number, uint32_t& value) { return card_.ReadRegister(number, value); }
  int32_t WriteRegister(uint32_t number, uint32_t value) { return card_.WriteRegister(number, value); }
  // See CardAccess: Set answers true when the bit was set already, Clear true after
  // clearing; in simulation false and true.
  bool SetControlBit(uint32_t bit) { return card_.SetControlBit(bit); }
  bool ClearControlBit(uint32_t bit) { return card_.ClearControlBit(bit); }
  bool TestBit(uint32_t number, uint32_t mask) { return card_.TestBit(number, mask); }
  int32_t ExchangeCommandPointer(uint32_t newValue, uint32_t& old);
  int32_t ExchangeDebugPointer(uint32_t newValue, uint32_t& old);
  // Register 18, masked to the ring.
  int32_t ReadDebugPointer(uint32_t& pointer) { return card_.ReadDebugPointer(pointer); }
  // writeIndex := value & mask; the old one.
  uint32_t SetWriteIndex(uint32_t value) { return card_.SetWriteIndex(value); }
  // The instruction straight into the registers, where the card runs it at once: eight
  // words at word memorySize / 4 on the TR8 card, registers 0-5 one by one on the FPGA
  // card.
  int32_t ExecuteNow(const triggercard::Tr8Instruction& instruction);
  // Sets Skip and polls CONTROL every 10 ms (at most 100 times) until the card cleared
  // it. False when it never did (or there is no device).
  bool SkipAndWait();
  // positionOffset := average of samples readings of the position, to the nearest
  // integer (halves away from zero), - 10 x positionUm; in simulation only offsetValid.
  int32_t CalibrateOffset(int32_t positionUm, int32_t samples) { return card_.CalibrateOffset(positionUm, samples); }
  int32_t GetPositionUm() { return card_.GetPositionUm(); }
  int32_t ReadMemory(std::span<uint32_t> buffer, uint32_t wordIndex) { return card_.ReadMemory(buffer, wordIndex); }
  int32_t WriteMemory(std::span<const uint32_t> buffer, uint32_t wordIndex) {
    return card_.WriteMemory(buffer, wordIndex);
  }
  int32_t Upload(const triggercard::Tr8Instruction* list, int32_t count, bool verify);

  void PositionGE(triggercard::Tr8Instruction& slot, uint32_t outputs, int32_t counts);
  void PositionLE(triggercard::Tr8Instruction& slot, uint32_t outputs, int32_t counts);
  void TimeRelative(triggercard::Tr8Instruction& slot, uint32_t outputs, uint32_t ticks);
  void TimeAbsolute(triggercard::Tr8Instruction& slot, uint32_t outputs, uint32_t ticks);
  void Mask(triggercard::Tr8Instruction& slot, uint32_t outputs, uint32_t maskA, uint32_t maskB);
  void SoftTrigger(triggercard::Tr8Instruction& slot, uint32_t outputs);
  void SoftEnable(triggercard::Tr8Instruction& slot, uint32_t outputs);
  void Hold(triggercard::Tr8Instruction& slot, uint32_t outputs);
  void HoldLastOutput(triggercard::Tr8Instruction& slot);

  uint32_t GetLastOutput() const { return card_.GetLastOutput(); }
  // lastOutput := (lastOutput & ~mask) | (value & mask).
  void SetLastOutputBits(uint32_t value, uint32_t mask) { card_.SetLastOutputBits(value, mask); }
  // clockHz x ms / 1000, truncated; 0.14 ms and 0.025 ms.
  uint32_t TicksForMs(double ms) const { return card_.TicksForMs(ms); }
  uint32_t MinPulseTicks() const { return card_.MinPulseTicks(); }
  uint32_t MinPauseTicks() const { return card_.MinPauseTicks(); }
  bool IsActive() const { return !card_.simulation(); }

  int32_t GetLastError() const { return card_.lastError(); }
  void ClearLastError() { card_.clearLastError(); }
  int32_t GetPositionOffset() const { return card_.positionOffset(); }
  bool IsOffsetValid() const { return card_.offsetValid(); }
  // Null until Open succeeded.
  Device* GetDevice() const { return card_.device(); }

 protected:
  Tr8FormatCommands(bool simulation, bool logActivity, bool logAllTrigger, int32_t indexPin, platform::DrivePacer* pacer)
      : card_(triggercard::kTr8CardRegisters, triggercard::kOtherFailure, simulation, pacer),
        logActivity_(logActivity),
        logAllTrigger_(logAllTrigger),
        indexPin_(indexPin) {}
  ~Tr8FormatCommands() = default;

  // One slot with the fields every build shares.
  triggercard::Tr8Instruction& Fill(triggercard::Tr8Instruction& slot, uint32_t outputs, uint32_t trigger);

  triggercard::CardAccess<Device> card_;
  const bool logActivity_;
  const bool logAllTrigger_;
  const int32_t indexPin_;
  int32_t headIndex_ = 0;  // set by Open
  TriggerCardLog::HeldLine heldLine_;
};
