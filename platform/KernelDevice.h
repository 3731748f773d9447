// KernelDevice: an open kernel device, the stand-in for a device handle with
// DeviceIoControl and positioned ReadFile/WriteFile. Devices are reached by name
// ("\\.\Triggercard1") through an in-process table: whoever provides a device (the
// simulated cards) registers an opener under its name, and OpenKernelDevice finds it.
// No Linux driver of these devices exists, so a name nobody registered does not open.
//
// A back-end derives from KernelDevice and implements the Do* calls; they answer 0 or
// an errno value, and the public calls turn a failure into the last error.
//
// Threads: the table is thread-safe, and so is every device: several threads may call
// one device at once (transfers name their position, so no file pointer is shared). A
// device stays usable after its name was unregistered.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace platform {

class KernelDevice {
 public:
  virtual ~KernelDevice() = default;
  KernelDevice(const KernelDevice&) = delete;
  KernelDevice& operator=(const KernelDevice&) = delete;

  // An I/O control request. On success true and bytesReturned = the bytes the device
  // put into out; on failure false with the last error set (bytesReturned 0).
  bool IoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                 uint32_t& bytesReturned);
  // Reads buffer.size() bytes from byteOffset of the device file. bytesRead may come
  // back smaller than asked; on failure false with the last error set.
  bool ReadAt(uint64_t byteOffset, std::span<std::byte> buffer, uint32_t& bytesRead);
  // Writes the buffer at byteOffset; bytesWritten as for ReadAt.
  bool WriteAt(uint64_t byteOffset, std::span<const std::byte> buffer, uint32_t& bytesWritten);

 protected:
  KernelDevice() = default;
  // Back-end calls: 0 on success, else an errno value. Buffers are below 4 GiB.
  virtual uint32_t DoIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                               uint32_t& bytesReturned) = 0;
  virtual uint32_t DoReadAt(uint64_t byteOffset, std::span<std::byte> buffer, uint32_t& bytesRead) = 0;
  virtual uint32_t DoWriteAt(uint64_t byteOffset, std::span<const std::byte> buffer, uint32_t& bytesWritten) = 0;
};

// Makes a new open device, or answers null with an errno value in error.
using KernelDeviceOpener = std::function<std::unique_ptr<KernelDevice>(uint32_t& error)>;

// Opens the device registered under name (ASCII case ignored, as device names are on
// Windows). Null with the last error set: ERROR_FILE_NOT_FOUND_CODE when nothing is
// registered under the name, else the opener's error.
std::unique_ptr<KernelDevice> OpenKernelDevice(const std::string& name);

// Registers an opener for the life of this object. When the name is taken already,
// nothing is registered: Registered() is false and the last error is
// ERROR_ALREADY_EXISTS_CODE.
class KernelDeviceRegistration {
 public:
  KernelDeviceRegistration(std::string name, KernelDeviceOpener opener);
  ~KernelDeviceRegistration();
  KernelDeviceRegistration(const KernelDeviceRegistration&) = delete;
  KernelDeviceRegistration& operator=(const KernelDeviceRegistration&) = delete;

  bool Registered() const { return registered_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool registered_ = false;
};

}  // namespace platform
