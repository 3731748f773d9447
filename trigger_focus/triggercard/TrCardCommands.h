// TrCardCommands: the card command object of a head with the older PCI TR card (card
// type 1), over TriggerCardDevice (index pin 15); the trigger command layer owns one per
// head when the card type is 1.
//
// Registers: CONTROL 6, command pointer 7, debug pointer 8, position 10. Return codes: 0,
// the device's code, 10001 for register and memory access without a device, 10002 for
// anything else; a failure leaves its code in GetLastError(). Without a device the
// pointers, builds and tests do nothing and answer 0 or false.
//
// Slots are two words, parameter and out_ctrl = (outputs & 0xFFFF) | command << 16 |
// A << 20 | B << 22. The builds give the command and parameter below, with the fields
// A = 0 and B = 3 unless the caller names others (2 and 0 for the reset and test-trigger
// instructions), and record the outputs' low 16 bits as the last output:
//   PositionGE 0, PositionLE 1, PositionZLE 3: counts + offset;  TimeRelative 4: ticks;
//   Mask 5: the mask word;  SoftEnable 6, SoftTrigger 7: 0;  Hold 4: 1;
//   HoldLastOutput 4: 1 with the last output.
// Upload as in Tr8FormatCommands.h with 8-byte slots, at most 128 a call.
//
// Threads: see Tr8FormatCommands.h.
#pragma once
#include <cstdint>
#include <span>

#include "platform/DrivePacer.h"
#include "trigger_focus/triggercard/CardAccess.h"
#include "trigger_focus/triggercard/TriggerCardDevice.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"
#include "trigger_focus/triggercard/TriggerCardLog.h"

class TrCardCommands final {
 public:
  static constexpr int32_t kIndexPin = 15;
  // The two 2-bit fields of out_ctrl.
  struct Fields {
    uint32_t a = 0;
    uint32_t b = 3;
  };
  static constexpr Fields kStripFields{0, 3};
  static constexpr Fields kResetFields{2, 0};

  TrCardCommands(bool simulation, bool logActivity, bool logAllTrigger, platform::DrivePacer* pacer = nullptr);
  TrCardCommands(const TrCardCommands&) = delete;
  TrCardCommands& operator=(const TrCardCommands&) = delete;

  // Makes the device for the head: 0, the device's code (10000), or 10002; the device
  // stays null on failure. Then instructionMask = memorySize / 8 - 1 (0x7FFFF).
  int32_t Open(int32_t headIndex);

  int32_t ReadRegister(uint32_t number, uint32_t& value) { return card_.ReadRegister(number, value); }
  int32_t WriteRegister(uint32_t number, uint32_t value) { return card_.WriteRegister(number, value); }
  bool SetControlBit(uint32_t bit) { return card_.SetControlBit(bit); }
  bool ClearControlBit(uint32_t bit) { return card_.ClearControlBit(bit); }
  bool TestBit(uint32_t number, uint32_t mask) { return card_.TestBit(number, mask); }
  int32_t ExchangeCommandPointer(uint32_t newValue, uint32_t& old);
  int32_t ExchangeDebugPointer(uint32_t newValue, uint32_t& old);
  int32_t ReadDebugPointer(uint32_t& pointer);
  uint32_t SetWriteIndex(uint32_t value) { return card_.SetWriteIndex(value); }
  // The instruction into the pipe (registers 0, 1) or, asCurrent, as the current
  // instruction (registers 4, 5); word 0 first.
  int32_t ExecuteNow(const triggercard::TrInstruction& instruction, bool asCurrent = false);
  int32_t CalibrateOffset(int32_t positionUm, int32_t samples);
  int32_t GetPositionUm();
  int32_t ReadMemory(std::span<uint32_t> buffer, uint32_t wordIndex) { return card_.ReadMemory(buffer, wordIndex); }
  int32_t WriteMemory(std::span<const uint32_t> buffer, uint32_t wordIndex) {
    return card_.WriteMemory(buffer, wordIndex);
  }
  int32_t Upload(const triggercard::TrInstruction* list, int32_t count, bool verify);

  void PositionGE(triggercard::TrInstruction& slot, uint32_t outputs, int32_t counts, Fields f = kStripFields);
  void PositionLE(triggercard::TrInstruction& slot, uint32_t outputs, int32_t counts, Fields f = kStripFields);
  void PositionZLE(triggercard::TrInstruction& slot, uint32_t outputs, int32_t counts, Fields f = kStripFields);
  void TimeRelative(triggercard::TrInstruction& slot, uint32_t outputs, uint32_t ticks, Fields f = kStripFields);
  void Mask(triggercard::TrInstruction& slot, uint32_t outputs, uint32_t mask, Fields f = kStripFields);
  void SoftTrigger(triggercard::TrInstruction& slot, uint32_t outputs, Fields f = kStripFields);
  void SoftEnable(triggercard::TrInstruction& slot, uint32_t outputs, Fields f = kStripFields);
  void Hold(triggercard::TrInstruction& slot, uint32_t outputs, Fields f = kStripFields);
  void HoldLastOutput(triggercard::TrInstruction& slot, Fields f = kStripFields);

  uint32_t GetLastOutput() const { return card_.GetLastOutput(); }
  void SetLastOutputBits(uint32_t value, uint32_t mask) { card_.SetLastOutputBits(value, mask); }
  uint32_t TicksForMs(double ms) const { return card_.TicksForMs(ms); }
  uint32_t MinPulseTicks() const { return card_.MinPulseTicks(); }
  uint32_t MinPauseTicks() const { return card_.MinPauseTicks(); }
  bool IsActive() const { return !card_.simulation(); }
  void PauseUpload();

  int32_t GetLastError() const { return card_.lastError(); }
  void ClearLastError() { card_.clearLastError(); }
  int32_t GetPositionOffset() const { return card_.positionOffset(); }
  bool IsOffsetValid() const { return card_.offsetValid(); }
  TriggerCardDevice* GetDevice() const { return card_.device(); }

 private:
  // Fills a slot (nothing without device) and records the outputs.
  void Build(triggercard::TrInstruction& slot, uint32_t outputs, triggercard::TrCommand command, uint32_t parameter,
             Fields f);

  triggercard::CardAccess<TriggerCardDevice> card_;
  const bool logActivity_;
  const bool logAllTrigger_;
  int32_t headIndex_ = 0;
  TriggerCardLog::HeldLine heldLine_;
};
