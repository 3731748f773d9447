// TriggerCardDevice: one head's PCI trigger card, a TR or a TR8 card, through the
// kernel devices "\\.\Triggercard1" and "\\.\Triggercard2". The constructor finds the
// card that serves the head (by the index input), tells TR from TR8, clears the
// instruction memory and measures the card's tick clock; afterwards registers and the
// instruction memory are read and written through the driver. Owned by the head's
// card command object.
//
// Failures are plain int32 codes, thrown: 10000 from the constructor (whatever the
// cause), 13003 for a failed register or memory read, 13004 for a failed write.
//
// In simulation no device is opened, the clock stays nominal, and every access returns
// at once leaving its output untouched; so does every access once the object is
// closing. All time (the 1000 ms measurement, the 50 ms pause poll, the destructor's
// 100 ms) goes through the pacer given.
//
// Threads: the head's trigger-card update and command threads and service commands
// call in; there is no lock. uploadPaused is set from outside while WriteMemory polls
// it; closing is its escape. The destructor waits until calls in progress have left.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include "platform/DrivePacer.h"
#include "platform/Event.h"
#include "platform/KernelDevice.h"

class TriggerCardDevice {
 public:
  static constexpr int32_t kMaxUploadChunk = 128;  // most slots one upload call writes
  static constexpr uint32_t kMemorySize = 0x400000;  // instruction memory bytes
  static constexpr double kNominalClockHz = 34'000'000.0;
  static constexpr const char* kFirstDeviceName = "\\\\.\\Triggercard1";
  static constexpr const char* kSecondDeviceName = "\\\\.\\Triggercard2";
  static constexpr const char* kContinueEventName = "tcHardware/continueUpdate";
  static constexpr int64_t kPausePollMs = 50;

  // headIndex 0 or 1; indexPin 15 or 0 (the input whose level names the head: clear
  // first, set second). Throws 10000 when neither device can be opened and serves the
  // head, a request fails, or the time counter does not move. pacer null: the default.
  TriggerCardDevice(int32_t headIndex, int32_t indexPin, bool simulation, platform::DrivePacer* pacer = nullptr);
  // Sets closing; when the upload was paused, gives a polling writer 100 ms to end.
  ~TriggerCardDevice();
  TriggerCardDevice(const TriggerCardDevice&) = delete;
  TriggerCardDevice& operator=(const TriggerCardDevice&) = delete;

  // Register access by number (0 .. registerCount - 1). Throws 13003 / 13004.
  void ReadRegister(uint32_t number, uint32_t& value);
  void WriteRegister(uint32_t number, uint32_t value);
  // Transfers at a word index of the device file: the instruction memory (memorySize
  // bytes) followed by the registers, so 8 words at memorySize / 4 land in registers
  // 0-7. A transfer starting at or beyond the end of memory plus registers moves nothing
  // and is no failure; one running past it is shortened. Throws 13003 / 13004.
  void ReadMemory(std::span<uint32_t> buffer, uint32_t wordIndex);
  // Waits first while the upload is paused (polls every 50 ms); gives up without writing
  // once the object is closing.
  void WriteMemory(std::span<const uint32_t> buffer, uint32_t wordIndex);

  int32_t GetHeadIndex() const { return headIndex_; }
  bool IsSimulation() const { return simulation_; }
  // kCardTypeTR8 or kCardTypeTR (TR8 in simulation).
  int32_t GetCardType() const;
  uint32_t GetRegisterCount() const { return registerCount_; }
  uint32_t GetIndexBit() const { return indexBit_; }
  uint32_t GetMemorySize() const { return kMemorySize; }
  int32_t GetMaxUploadChunk() const { return kMaxUploadChunk; }
  // The device that serves the head (the first one in simulation).
  const std::string& GetDeviceName() const { return deviceName_; }
  double GetClockHz() const { return clockHz_; }

  // Kept here for the card command object: slots - 1, the output word of the latest
  // instruction built, the next slot the host writes.
  uint32_t GetInstructionMask() const { return instructionMask_; }
  void SetInstructionMask(uint32_t mask) { instructionMask_ = mask; }
  uint32_t GetLastOutput() const { return lastOutput_; }
  void SetLastOutput(uint32_t output) { lastOutput_ = output; }
  uint32_t GetWriteIndex() const { return writeIndex_; }
  void SetWriteIndex(uint32_t index) { writeIndex_ = index; }

  void SetUploadPaused(bool paused) { uploadPaused_ = paused; }
  bool IsUploadPaused() const { return uploadPaused_; }
  bool IsClosing() const { return closing_; }
  // The process-wide auto-reset event "tcHardware/continueUpdate" (both heads share it).
  platform::Event& GetContinueEvent() { return continueEvent_; }

 private:
  class ActiveCall;
  // Opens deviceName_ and reads its index input; true when the card serves the head.
  // Throws 13001 / 13003 / 13004.
  bool OpenAndIdentify();
  void MeasureClock();
  // Whether an access is to be skipped (simulation, closing).
  bool Idle() const { return simulation_ || closing_; }
  // Shortens a transfer to the device file; false when nothing is left of it.
  bool Bound(uint32_t wordIndex, size_t& words) const;

  const int32_t headIndex_;
  const bool simulation_;
  platform::DrivePacer& pacer_;
  const uint32_t indexBit_;
  uint32_t registerCount_ = 32;
  bool trCard_ = false;
  std::string deviceName_ = kFirstDeviceName;
  double clockHz_ = kNominalClockHz;
  uint32_t instructionMask_ = 0;
  uint32_t lastOutput_ = 0;
  uint32_t writeIndex_ = 0;
  std::unique_ptr<platform::KernelDevice> handle_;
  platform::Event& continueEvent_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> uploadPaused_{false};
  std::atomic<int> activeCalls_{0};
};
