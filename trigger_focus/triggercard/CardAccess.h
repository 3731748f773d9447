// CardAccess: what the three card command objects (Tr8CardCommands, TrCardCommands,
// FpgaCardCommands) do alike over their device object: own it, turn its raised codes
// into return codes (kept in lastError), name the CONTROL bits, the pointers and the
// position offset, and do the ring arithmetic of an upload. A member of each command
// object, never used on its own; the command objects stay plain classes without a
// common base.
//
// Return codes: 0, the device's code, noDeviceCode when there is no device, 10002 for
// any other failure. A platform::ThreadExit (a paced sleep of a paused upload) passes
// through.
//
// Threads: as the command object (no lock; see Tr8CardCommands.h).
#pragma once
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "platform/DrivePacer.h"

namespace triggercard {

// The registers in which a card keeps its controls.
struct CardRegisters {
  uint32_t control;
  uint32_t commandPointer;
  uint32_t debugPointer;
  uint32_t position;
};
inline constexpr CardRegisters kTr8CardRegisters{16, 17, 18, 23};  // TR8 and FPGA card
inline constexpr CardRegisters kTrCardRegisters{6, 7, 8, 10};

constexpr int32_t kNoTrDevice = 10001;   // a TR card object without device
constexpr int32_t kOtherFailure = 10002;  // anything else that went wrong
constexpr uint32_t kRingMargin = 16;      // slots kept free before the card's debug pointer

// Free slots of the ring for an upload at writeIndex with the card's debug pointer
// (masked) at debugPointer: up to 16 slots before the debug pointer, or up to the end
// of the ring when the debug pointer lies behind; never past the ring's end.
uint32_t FreeRingSlots(uint32_t writeIndex, uint32_t debugPointer, uint32_t mask);
// writeIndex after n more slots, wrapped at the ring's end.
uint32_t AdvanceWriteIndex(uint32_t writeIndex, uint32_t n, uint32_t mask);
// sum / count to the nearest integer, halves away from zero. REQUIRES: count > 0.
int64_t RoundedAverage(int64_t sum, int64_t count);

template <class Device>
class CardAccess {
 public:
  CardAccess(const CardRegisters& registers, int32_t noDeviceCode, bool simulation, platform::DrivePacer* pacer)
      : registers_(registers),
        noDeviceCode_(noDeviceCode),
        simulation_(simulation),
        pacer_(pacer != nullptr ? *pacer : platform::DrivePacer::Default()) {}

  Device* device() const { return device_.get(); }
  bool simulation() const { return simulation_; }
  platform::DrivePacer& pacer() const { return pacer_; }
  const CardRegisters& registers() const { return registers_; }
  int32_t lastError() const { return lastError_; }
  void clearLastError() { lastError_ = 0; }

  // Makes the device with make(); its code on failure (the device stays null).
  template <class Make>
  int32_t Open(Make make) {
    device_.reset();
    return Guard([&] { device_ = make(); });
  }

  // Runs call against the device: 0, or the code it raised (kept in lastError).
  template <class Call>
  int32_t Guard(Call call) {
    try {
      call();
      return 0;
    } catch (int32_t code) {
      return Fail(code);
    } catch (const std::exception&) {
      return Fail(kOtherFailure);
    }
  }
  // The same for a call that needs the device.
  template <class Call>
  int32_t WithDevice(Call call) {
    if (!device_) return Fail(noDeviceCode_);
    return Guard([&] { call(*device_); });
  }
  int32_t Fail(int32_t code) {
    lastError_ = code;
    return code;
  }

  int32_t ReadRegister(uint32_t number, uint32_t& value) {
    return WithDevice([&](Device& d) { d.ReadRegister(number, value); });
  }
  int32_t WriteRegister(uint32_t number, uint32_t value) {
    return WithDevice([&](Device& d) { d.WriteRegister(number, value); });
  }
  int32_t ReadMemory(std::span<uint32_t> buffer, uint32_t wordIndex) {
    return WithDevice([&](Device& d) { d.ReadMemory(buffer, wordIndex); });
  }
  int32_t WriteMemory(std::span<const uint32_t> buffer, uint32_t wordIndex) {
    return WithDevice([&](Device& d) { d.WriteMemory(buffer, wordIndex); });
  }

  // True when the bit was set already (nothing written); false after writing it, and
  // on failure. In simulation: false.
  bool SetControlBit(uint32_t bit) {
    if (simulation_ || !device_) return false;
    uint32_t control = 0;
    if (ReadRegister(registers_.control, control) != 0) return false;
    if ((control & bit) == bit) return true;
    WriteRegister(registers_.control, control | bit);
    return false;
  }
  // True after clearing the bit; false when it was clear already, and on failure. In
  // simulation: true.
  bool ClearControlBit(uint32_t bit) {
    if (simulation_) return true;
    if (!device_) return false;
    uint32_t control = 0;
    if (ReadRegister(registers_.control, control) != 0) return false;
    if ((control & bit) == 0) return false;
    return WriteRegister(registers_.control, control & ~bit) == 0;
  }
  // (register & mask) != 0; false in simulation, without device and on failure.
  bool TestBit(uint32_t number, uint32_t mask) {
    if (simulation_ || !device_) return false;
    uint32_t value = 0;
    return ReadRegister(number, value) == 0 && (value & mask) != 0;
  }

  // Reads the pointer register into old and writes newValue & mask.
  int32_t ExchangePointer(uint32_t number, uint32_t newValue, uint32_t& old) {
    if (!device_) return Fail(noDeviceCode_);
    uint32_t previous = 0;
    if (const int32_t code = ReadRegister(number, previous); code != 0) return code;
    old = previous;
    return WriteRegister(number, newValue & device_->GetInstructionMask());
  }
  // The card's debug pointer, masked to the ring (a card never names a slot outside it).
  int32_t ReadDebugPointer(uint32_t& pointer) {
    if (!device_) return Fail(noDeviceCode_);
    uint32_t value = 0;
    if (const int32_t code = ReadRegister(registers_.debugPointer, value); code != 0) return code;
    pointer = value & device_->GetInstructionMask();
    return 0;
  }
  // writeIndex := value & mask; the old write index (0 without device).
  uint32_t SetWriteIndex(uint32_t value) {
    if (!device_) return 0;
    const uint32_t old = device_->GetWriteIndex();
    device_->SetWriteIndex(value & device_->GetInstructionMask());
    return old;
  }

  // The position offset from samples readings taken at positionUm.
  int32_t CalibrateOffset(int32_t positionUm, int32_t samples) {
    if (!device_) return Fail(noDeviceCode_);
    if (simulation_) {
      offsetValid_ = true;
      return 0;
    }
    if (samples <= 0) return Fail(kOtherFailure);
    int64_t sum = 0;
    for (int32_t i = 0; i < samples; ++i) {
      uint32_t value = 0;
      if (const int32_t code = ReadRegister(registers_.position, value); code != 0) return code;
      sum += static_cast<int32_t>(value);
    }
    positionOffset_ = static_cast<int32_t>(RoundedAverage(sum, samples) - 10 * int64_t{positionUm});
    offsetValid_ = true;
    return 0;
  }
  // (position register - offset) / 10; 0 when the register cannot be read.
  int32_t GetPositionUm() {
    uint32_t value = 0;
    if (ReadRegister(registers_.position, value) != 0) return 0;
    return static_cast<int32_t>((int64_t{static_cast<int32_t>(value)} - positionOffset_) / 10);
  }
  int32_t positionOffset() const { return positionOffset_; }
  void SetPositionOffset(int32_t offset) { positionOffset_ = offset; }
  bool offsetValid() const { return offsetValid_; }

  // Counts plus the position offset, as the card compares them (32-bit wrap).
  uint32_t WithOffset(int32_t counts) const {
    return static_cast<uint32_t>(counts) + static_cast<uint32_t>(positionOffset_);
  }

  uint32_t GetLastOutput() const { return device_ ? device_->GetLastOutput() : 0; }
  void SetLastOutputBits(uint32_t value, uint32_t mask) {
    if (device_) device_->SetLastOutput((device_->GetLastOutput() & ~mask) | (value & mask));
  }
  void RecordOutput(uint32_t output) {
    if (device_) device_->SetLastOutput(output);
  }

  uint32_t TicksForMs(double ms) const {
    if (!device_) return 0;
    const double ticks = device_->GetClockHz() * ms / 1000.0;
    return ticks > 0.0 ? (ticks < 4294967295.0 ? static_cast<uint32_t>(ticks) : 0xFFFFFFFFu) : 0u;
  }
  uint32_t MinPulseTicks() const { return TicksForMs(0.14); }
  uint32_t MinPauseTicks() const { return TicksForMs(0.025); }

  // An upload of count slots of slotWords words each (Slot is trivially copyable and
  // exactly that size): the slots that fit (at most maxChunk), logged by log(first, n)
  // when logging, written in one memory write at the write index, which then moves on.
  // Returns the slots uploaded: 0 when nothing fits, on a failed write (lastError keeps
  // its code, the write index stays) or without device or list. In simulation: count,
  // nothing written.
  template <class Slot, class Log>
  int32_t Upload(const Slot* list, int32_t count, uint32_t maxChunk, bool logActivity, Log log) {
    static_assert(sizeof(Slot) % 4 == 0, "slots are whole words");
    constexpr uint32_t slotWords = sizeof(Slot) / 4;
    if (!device_ || list == nullptr || count <= 0) return 0;
    if (simulation_) return count;
    const uint32_t mask = device_->GetInstructionMask();
    const uint32_t writeIndex = device_->GetWriteIndex();
    uint32_t debugPointer = 0;
    if (ReadDebugPointer(debugPointer) != 0) return 0;
    uint32_t free = FreeRingSlots(writeIndex, debugPointer, mask);
    if (free > maxChunk) free = maxChunk;
    const uint32_t n = static_cast<uint32_t>(count) < free ? static_cast<uint32_t>(count) : free;
    if (n == 0) return 0;
    if (logActivity) log(list, n);
    scratch_.resize(size_t{n} * slotWords);
    std::memcpy(scratch_.data(), list, size_t{n} * sizeof(Slot));
    if (WriteMemory(scratch_, writeIndex * slotWords) != 0) return 0;
    device_->SetWriteIndex(AdvanceWriteIndex(writeIndex, n, mask));
    return static_cast<int32_t>(n);
  }

 private:
  const CardRegisters registers_;
  const int32_t noDeviceCode_;
  const bool simulation_;
  platform::DrivePacer& pacer_;
  std::unique_ptr<Device> device_;
  int32_t lastError_ = 0;
  int32_t positionOffset_ = 0;
  bool offsetValid_ = false;
  std::vector<uint32_t> scratch_;  // the words of one upload
};

}  // namespace triggercard
