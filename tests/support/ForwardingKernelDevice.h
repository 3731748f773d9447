// ForwardingKernelDevice: a kernel device in front of another one, passing every request
// on; a test overrides the call it wants to bend (readings or faults a simulated card
// cannot give). KernelDeviceFront registers such a device under a name for its life, in
// front of the device registered under another name. For tests only (header-only).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/KernelDevice.h"
#include "platform/LastError.h"

class ForwardingKernelDevice : public platform::KernelDevice {
 public:
  explicit ForwardingKernelDevice(std::unique_ptr<platform::KernelDevice> inner) : inner_(std::move(inner)) {}

 protected:
  uint32_t DoIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                       uint32_t& returned) override {
    return inner_->IoControl(code, in, out, returned) ? 0 : platform::GetLastError();
  }
  uint32_t DoReadAt(uint64_t offset, std::span<std::byte> buffer, uint32_t& moved) override {
    return inner_->ReadAt(offset, buffer, moved) ? 0 : platform::GetLastError();
  }
  uint32_t DoWriteAt(uint64_t offset, std::span<const std::byte> buffer, uint32_t& moved) override {
    return inner_->WriteAt(offset, buffer, moved) ? 0 : platform::GetLastError();
  }

 private:
  std::unique_ptr<platform::KernelDevice> inner_;
};

class KernelDeviceFront {
 public:
  // make builds the front device around the opened inner one.
  using Maker = std::function<std::unique_ptr<platform::KernelDevice>(std::unique_ptr<platform::KernelDevice>)>;

  KernelDeviceFront(const std::string& name, const std::string& innerName, Maker make)
      : registration_(name, [innerName, make = std::move(make)](uint32_t& error) -> std::unique_ptr<platform::KernelDevice> {
          std::unique_ptr<platform::KernelDevice> inner = platform::OpenKernelDevice(innerName);
          if (!inner) {
            error = platform::GetLastError();
            return nullptr;
          }
          return make(std::move(inner));
        }) {}

 private:
  platform::KernelDeviceRegistration registration_;
};
