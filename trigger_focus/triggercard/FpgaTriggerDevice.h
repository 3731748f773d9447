// FpgaTriggerDevice: one head's half of the FPGA trigger card, through the kernel device
// "\\.\ZenqFPGA". The card carries the trigger logic of both heads: a TR8-style register
// block per head (byte address 0xA00 first head, 0xC00 second head), an instruction
// memory per head (word 0 and word 0x200000) and card-wide registers. Both heads' objects
// open the device at once. Owned by the head's FPGA card command object.
//
// Failures are plain int32 codes, thrown: 12001 the device does not open, 12002 a version
// other than 1 in bits 16-23, 12003 a failed size or version query, register read or
// memory transfer (and a time counter that stands still at construction), 12004 a failed
// register write.
//
// In simulation the device is still opened and asked for size and version (the card must
// be there); after that no register or memory is touched and the clock stays nominal.
//
// Threads: the head's trigger-card update and command threads and service commands;
// no lock (the device allows concurrent calls).
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include "platform/DrivePacer.h"
#include "platform/KernelDevice.h"

class FpgaTriggerDevice {
 public:
  static constexpr const char* kDeviceName = "\\\\.\\ZenqFPGA";
  static constexpr double kNominalClockHz = 34'000'000.0;
  static constexpr uint32_t kFirstRegisterBase = 0xA00;
  static constexpr uint32_t kSecondRegisterBase = 0xC00;
  static constexpr uint32_t kSecondMemoryBase = 0x200000;  // words

  // headIndex 0 is the first head, any other the second. pacer null: the default.
  // Opens the device, reads size and version, and (not simulated) clears CONTROL and the
  // head's first 1 MiB of memory and measures the clock over 1000 ms.
  FpgaTriggerDevice(int32_t headIndex, bool simulation, platform::DrivePacer* pacer = nullptr);
  FpgaTriggerDevice(const FpgaTriggerDevice&) = delete;
  FpgaTriggerDevice& operator=(const FpgaTriggerDevice&) = delete;

  // The head's registers by number (byte address registerBase + 4 x number).
  void ReadRegister(uint32_t number, uint32_t& value);
  void WriteRegister(uint32_t number, uint32_t value);
  // The head's instruction memory by word index (from memoryBase); no length check.
  void ReadMemory(std::span<uint32_t> buffer, uint32_t wordIndex);
  void WriteMemory(std::span<const uint32_t> buffer, uint32_t wordIndex);
  // A register of the other head's block.
  void WriteOtherHeadRegister(uint32_t number, uint32_t value);
  // A card-wide register at a byte address, without the head's base.
  void WriteGlobalRegister(uint32_t byteAddress, uint32_t value);

  bool IsSimulation() const { return simulation_; }
  uint32_t GetRegisterBase() const { return registerBase_; }
  uint32_t GetMemoryBase() const { return memoryBase_; }
  double GetClockHz() const { return clockHz_; }
  // From the card size (size / 16 - 1) until the command layer sets its own.
  uint32_t GetInstructionMask() const { return instructionMask_; }
  void SetInstructionMask(uint32_t mask) { instructionMask_ = mask; }
  uint32_t GetLastOutput() const { return lastOutput_; }
  void SetLastOutput(uint32_t output) { lastOutput_ = output; }
  uint32_t GetWriteIndex() const { return writeIndex_; }
  void SetWriteIndex(uint32_t index) { writeIndex_ = index; }

 private:
  void WriteAddress(uint32_t byteAddress, uint32_t value);
  void MeasureClock();

  const bool simulation_;
  platform::DrivePacer& pacer_;
  const uint32_t registerBase_;
  const uint32_t memoryBase_;
  double clockHz_ = kNominalClockHz;
  uint32_t instructionMask_ = 0;
  uint32_t lastOutput_ = 0;
  uint32_t writeIndex_ = 0;
  std::unique_ptr<platform::KernelDevice> handle_;
};
