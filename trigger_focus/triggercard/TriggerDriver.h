// The requests that pass through the trigger cards' kernel drivers, shared by both
// device classes: register read and write by I/O control, the FPGA card's size and
// version queries, and instruction-memory transfers at a byte position of the device
// file. Each answers true only when the driver did all of it (a short transfer is a
// failure); the last error then tells why.
//
// Any thread (the device must allow concurrent calls, see platform/KernelDevice.h).
#pragma once
#include <cstdint>
#include <span>
#include "platform/KernelDevice.h"

namespace triggercard {

constexpr uint32_t kIoctlReadRegister = 0x222040;   // in: address; out: value
constexpr uint32_t kIoctlWriteRegister = 0x222044;  // in: address, value; out: 4 bytes ignored
constexpr uint32_t kIoctlCardVersion = 0x226000;    // out: version word
constexpr uint32_t kIoctlCardSize = 0x226004;       // out: instruction memory bytes

bool DriverReadRegister(platform::KernelDevice& device, uint32_t address, uint32_t& value);
bool DriverWriteRegister(platform::KernelDevice& device, uint32_t address, uint32_t value);
// A request without input and with one word of output.
bool DriverQuery(platform::KernelDevice& device, uint32_t code, uint32_t& value);
bool DriverReadWords(platform::KernelDevice& device, uint64_t byteOffset, std::span<uint32_t> words);
bool DriverWriteWords(platform::KernelDevice& device, uint64_t byteOffset, std::span<const uint32_t> words);

// Throws the device code when a request failed.
inline void ThrowUnless(bool ok, int32_t code) {
  if (!ok) throw code;
}

// Ticks per second from two readings of a free-running 32-bit counter and of the
// pacer's microseconds. The counter may wrap once between them. 0 when the counter did
// not move; nominalHz when no time passed.
double ClockHzFromReadings(uint32_t ticksBefore, uint32_t ticksAfter, int64_t usBefore, int64_t usAfter,
                           double nominalHz);

}  // namespace triggercard
