/*
 * Keeps one process-wide table from folded device names to shared openers, and wraps the back-end
 * calls of an open device. A registration puts its opener in the table and takes it out in its
 * destructor; opening a device looks the name up under the mutex and runs the opener after
 * releasing it. The device calls zero the count, check the sizes, call the matching Do* method and
 * pass its answer through Finish.
 */
#include "platform/KernelDevice.h"

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>

#include "platform/LastError.h"

namespace platform {

namespace {

// Changes a to z only, whatever the locale, so "TestCardA" and "TESTCARDa" share the key
// "TESTCARDA".
std::string FoldName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return folded;
}

struct DeviceTable {
  std::mutex mutex;
  // Shared, so an open in progress keeps its opener while the name is unregistered.
  std::map<std::string, std::shared_ptr<const KernelDeviceOpener>> openers;
};

// Built on first use, at the latest inside the first registration's constructor, so it outlives
// registrations of static lifetime.
DeviceTable& Table() {
  static DeviceTable table;
  return table;
}

// Counts are reported in 32 bits, so a longer buffer's count would not fit.
constexpr size_t kMaxTransfer = std::numeric_limits<uint32_t>::max();

// The public calls' common end: the back-end's answer becomes the result and, on a
// failure, the last error.
bool Finish(uint32_t error, uint32_t& moved) {
  if (error == 0) return true;
  // Drops a count the back-end may have stored before it failed.
  moved = 0;
  SetLastError(error);
  return false;
}

}  // namespace

bool KernelDevice::IoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                             uint32_t& bytesReturned) {
  bytesReturned = 0;
  if (in.size() > kMaxTransfer || out.size() > kMaxTransfer) return Finish(EINVAL, bytesReturned);
  return Finish(DoIoControl(code, in, out, bytesReturned), bytesReturned);
}

bool KernelDevice::ReadAt(uint64_t byteOffset, std::span<std::byte> buffer, uint32_t& bytesRead) {
  bytesRead = 0;
  if (buffer.size() > kMaxTransfer) return Finish(EINVAL, bytesRead);
  return Finish(DoReadAt(byteOffset, buffer, bytesRead), bytesRead);
}

bool KernelDevice::WriteAt(uint64_t byteOffset, std::span<const std::byte> buffer, uint32_t& bytesWritten) {
  bytesWritten = 0;
  if (buffer.size() > kMaxTransfer) return Finish(EINVAL, bytesWritten);
  return Finish(DoWriteAt(byteOffset, buffer, bytesWritten), bytesWritten);
}

std::unique_ptr<KernelDevice> OpenKernelDevice(const std::string& name) {
  std::shared_ptr<const KernelDeviceOpener> opener;
  {
    DeviceTable& table = Table();
    std::lock_guard<std::mutex> g(table.mutex);
    auto it = table.openers.find(FoldName(name));
    if (it != table.openers.end()) opener = it->second;
  }
  if (!opener) {
    SetLastError(ERROR_FILE_NOT_FOUND_CODE);
    return nullptr;
  }
  // Outside the lock: an opener may take its own locks or register other devices.
  uint32_t error = 0;
  std::unique_ptr<KernelDevice> device = (*opener)(error);
  // A null device with error left at 0 still needs a last error, hence ENODEV.
  if (!device) SetLastError(error != 0 ? error : ENODEV);
  return device;
}

KernelDeviceRegistration::KernelDeviceRegistration(std::string name, KernelDeviceOpener opener)
    : name_(std::move(name)) {
  DeviceTable& table = Table();
  std::lock_guard<std::mutex> g(table.mutex);
  // emplace leaves an existing entry alone and answers false, so the first holder of a name keeps
  // it.
  registered_ = table.openers
                    .emplace(FoldName(name_), std::make_shared<const KernelDeviceOpener>(std::move(opener)))
                    .second;
  if (!registered_) SetLastError(ERROR_ALREADY_EXISTS_CODE);
}

KernelDeviceRegistration::~KernelDeviceRegistration() {
  // A refused registration folds to the same key as the holder's entry, so erasing here would
  // remove the holder's opener.
  if (!registered_) return;
  DeviceTable& table = Table();
  std::lock_guard<std::mutex> g(table.mutex);
  table.openers.erase(FoldName(name_));
}

}  // namespace platform
