/*
 * Turns one head's register numbers and memory word indexes into card byte addresses and hands
 * each access to the kernel driver, throwing an int32 code when the driver call fails. The head
 * index picks the two bases once, at construction, and the accessors add them afterwards. Register
 * writes of all three kinds meet in WriteAddress, which is where simulation stops them. The
 * constructor checks size and version before it measures the clock, so a card of the wrong version
 * is refused before anything is written to it.
 */
#include "trigger_focus/triggercard/FpgaTriggerDevice.h"

#include <vector>

#include "trigger_focus/triggercard/TriggerCardFormats.h"
#include "trigger_focus/triggercard/TriggerDriver.h"

using namespace triggercard;

namespace {

constexpr int32_t kNoDevice = 12001;
constexpr int32_t kWrongVersion = 12002;
constexpr int32_t kReadFailed = 12003;
constexpr int32_t kWriteFailed = 12004;

constexpr uint32_t kZeroWords = 0x40000;  // 1 MiB
constexpr int64_t kMeasureMs = 1000;

}  // namespace

FpgaTriggerDevice::FpgaTriggerDevice(int32_t headIndex, bool simulation, platform::DrivePacer* pacer)
    : simulation_(simulation),
      pacer_(pacer != nullptr ? *pacer : platform::DrivePacer::Default()),
      registerBase_(headIndex == 0 ? kFirstRegisterBase : kSecondRegisterBase),
      memoryBase_(headIndex == 0 ? 0u : kSecondMemoryBase) {
  handle_ = platform::OpenKernelDevice(kDeviceName);
  ThrowUnless(handle_ != nullptr, kNoDevice);
  uint32_t size = 0;
  // A throw from here on still destroys the device object, because handle_ is a fully built member
  // by now.
  ThrowUnless(DriverQuery(*handle_, kIoctlCardSize, size), kReadFailed);
  // A card smaller than one slot must not wrap the mask to all ones.
  instructionMask_ = size / 16 != 0 ? size / 16 - 1 : 0;
  uint32_t version = 0;
  ThrowUnless(DriverQuery(*handle_, kIoctlCardVersion, version), kReadFailed);
  ThrowUnless(((version >> 16) & 0xFFu) == 1, kWrongVersion);
  if (!simulation_) MeasureClock();
}

// Divides the ticks counted by the time elapsed: 34,000,000 ticks in 1,000,000 us give 34 MHz.
// Clearing the memory lies between the two readings, so its duration counts on both sides and does
// not distort the result.
void FpgaTriggerDevice::MeasureClock() {
  WriteRegister(TR8_CONTROL, 0);
  uint32_t before = 0;
  ReadRegister(TR8_ACTUAL_TIME, before);
  const int64_t usBefore = pacer_.NowUs();
  // Mask 0 means a card size below 32 bytes, so there is no ring to clear.
  if (instructionMask_ != 0) {
    const std::vector<uint32_t> zeros(kZeroWords, 0);
    WriteMemory(zeros, 0);
  }
  pacer_.SleepMs(kMeasureMs);
  uint32_t after = 0;
  ReadRegister(TR8_ACTUAL_TIME, after);
  const int64_t usAfter = pacer_.NowUs();
  const double hz = ClockHzFromReadings(before, after, usBefore, usAfter, kNominalClockHz);
  // A counter that stood still for a second would leave every time instruction 0 ticks long.
  ThrowUnless(hz > 0.0, kReadFailed);
  clockHz_ = hz;
}

void FpgaTriggerDevice::ReadRegister(uint32_t number, uint32_t& value) {
  if (simulation_) return;
  uint32_t read = 0;
  ThrowUnless(DriverReadRegister(*handle_, registerBase_ + number * 4, read), kReadFailed);
  // Assigned only after a successful read; on a throw or in simulation the caller's value stays as
  // it was.
  value = read;
}

void FpgaTriggerDevice::WriteRegister(uint32_t number, uint32_t value) {
  WriteAddress(registerBase_ + number * 4, value);
}

void FpgaTriggerDevice::WriteOtherHeadRegister(uint32_t number, uint32_t value) {
  WriteAddress(number * 4 + (registerBase_ == kFirstRegisterBase ? kSecondRegisterBase : kFirstRegisterBase), value);
}

void FpgaTriggerDevice::WriteGlobalRegister(uint32_t byteAddress, uint32_t value) { WriteAddress(byteAddress, value); }

void FpgaTriggerDevice::WriteAddress(uint32_t byteAddress, uint32_t value) {
  if (simulation_) return;
  ThrowUnless(DriverWriteRegister(*handle_, byteAddress, value), kWriteFailed);
}

void FpgaTriggerDevice::ReadMemory(std::span<uint32_t> buffer, uint32_t wordIndex) {
  if (simulation_ || buffer.empty()) return;
  // Widened to 64 bits before the multiplication, so a large word index cannot wrap. Word 4 of the
  // second head is byte 0x800010.
  ThrowUnless(DriverReadWords(*handle_, (uint64_t{memoryBase_} + wordIndex) * 4, buffer), kReadFailed);
}

void FpgaTriggerDevice::WriteMemory(std::span<const uint32_t> buffer, uint32_t wordIndex) {
  if (simulation_ || buffer.empty()) return;
  ThrowUnless(DriverWriteWords(*handle_, (uint64_t{memoryBase_} + wordIndex) * 4, buffer), kReadFailed);
}
