#include "trigger_focus/triggercard/TriggerDriver.h"

#include <bit>

namespace triggercard {

static_assert(std::endian::native == std::endian::little, "the cards' words are little-endian");

bool DriverReadRegister(platform::KernelDevice& device, uint32_t address, uint32_t& value) {
  uint32_t out = 0;
  uint32_t returned = 0;
  if (!device.IoControl(kIoctlReadRegister, std::as_bytes(std::span(&address, 1)),
                        std::as_writable_bytes(std::span(&out, 1)), returned) ||
      returned != sizeof out)
    return false;
  value = out;
  return true;
}

bool DriverWriteRegister(platform::KernelDevice& device, uint32_t address, uint32_t value) {
  const uint32_t in[2] = {address, value};
  uint32_t ignored = 0;  // cleared before the call, as the driver expects
  uint32_t returned = 0;
  return device.IoControl(kIoctlWriteRegister, std::as_bytes(std::span(in)),
                          std::as_writable_bytes(std::span(&ignored, 1)), returned);
}

bool DriverQuery(platform::KernelDevice& device, uint32_t code, uint32_t& value) {
  uint32_t out = 0;
  uint32_t returned = 0;
  if (!device.IoControl(code, {}, std::as_writable_bytes(std::span(&out, 1)), returned) || returned != sizeof out)
    return false;
  value = out;
  return true;
}

bool DriverReadWords(platform::KernelDevice& device, uint64_t byteOffset, std::span<uint32_t> words) {
  uint32_t moved = 0;
  return device.ReadAt(byteOffset, std::as_writable_bytes(words), moved) && moved == words.size_bytes();
}

bool DriverWriteWords(platform::KernelDevice& device, uint64_t byteOffset, std::span<const uint32_t> words) {
  uint32_t moved = 0;
  return device.WriteAt(byteOffset, std::as_bytes(words), moved) && moved == words.size_bytes();
}

double ClockHzFromReadings(uint32_t ticksBefore, uint32_t ticksAfter, int64_t usBefore, int64_t usAfter,
                           double nominalHz) {
  const uint32_t ticks = ticksAfter - ticksBefore;  // modulo 2^32
  if (ticks == 0) return 0.0;
  const int64_t elapsedUs = usAfter - usBefore;
  if (elapsedUs <= 0) return nominalHz;
  return static_cast<double>(ticks) / static_cast<double>(elapsedUs) * 1'000'000.0;
}

}  // namespace triggercard
