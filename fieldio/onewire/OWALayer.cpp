#include "fieldio/onewire/OWALayer.h"

#include <algorithm>

#include "platform/Waitable.h"

namespace {

constexpr uint8_t kSkipRom = 0xCC;
constexpr uint8_t kConvertT = 0x44;

const char* const kResultTexts[] = {
    "OWA_SUCCESS",
    "OWA_COULD_NOT_OPEN_BUS",
    "OWA_HANDLE_OUT_OF_RANGE",
    "OWA_TOO_MANY_DEVICES",
    "OWA_WRONG_DEVICE_TYPE",
    "OWA_UNKNOWN_SWITCHTYPE",
    "OWA_2409_COMMUNICATION_ERROR",
    "OWA_MAX_PORTNUM_EXCEEDED",
    "OWA_SIZE_OF_HANDLE_EXCEEDED",
    "OWA_NO_OPEN_BUS",
    "OWA_SETUP_2450_FAILED",
    "OWA_AToD_CONVERSION_FAILED",
    "OWA_AToD_READ_OUT_FAILED",
    "OWA_ALREADY_INITIALIZED",
    "OWA_NOT_INITIALIZED",
    "OWA_ALL_PORTS_IN_USE",
    "OWA_HANDLE_UNUSED",
    "OWA_ILLEGAL_HANDLE",
    "OWA_DATALINK_ERROR",
    "OWA_1822_READ_OUT_FAILED",
    "OWA_ILLEGAL_ERRORCODE",
};

}  // namespace

OWALayer::OWALayer(std::shared_ptr<OneWireAdapterInterface> adapter) : kit_(std::move(adapter)) {}

int32_t OWALayer::OWAInit() {
  if (initialized_) return OWA_ALREADY_INITIALIZED;
  inUse_.fill(false);
  initialized_ = true;
  return OWA_SUCCESS;
}

int32_t OWALayer::OWAOpenBus(const std::string& portName, int32_t& handle) {
  if (!initialized_) return OWA_NOT_INITIALIZED;
  const auto free = std::find(inUse_.begin(), inUse_.end(), false);
  if (free == inUse_.end()) return OWA_ALL_PORTS_IN_USE;
  const int32_t slot = static_cast<int32_t>(free - inUse_.begin());
  *free = true;
  handle = slot;
  if (kit_.Acquire(slot, portName)) return OWA_SUCCESS;
  *free = false;
  return OWA_COULD_NOT_OPEN_BUS;
}

int32_t OWALayer::OWACloseBus(int32_t handle) {
  if (!HandleInRange(handle)) return OWA_HANDLE_OUT_OF_RANGE;
  if (!inUse_[static_cast<size_t>(handle)]) return OWA_HANDLE_UNUSED;
  inUse_[static_cast<size_t>(handle)] = false;
  kit_.Release(handle);
  return OWA_SUCCESS;
}

int32_t OWALayer::OWADestruct() { return OWA_SUCCESS; }

int32_t OWALayer::OWAGetTypeDevices(int32_t handle, std::span<OneWireRom> roms, uint8_t family,
                                    int32_t& count) {
  if (!HandleInRange(handle)) return OWA_HANDLE_OUT_OF_RANGE;
  const size_t room = std::min(roms.size(), static_cast<size_t>(std::max(count, 0)));
  count = kit_.FindFamily(handle, family, roms.first(room));
  return OWA_SUCCESS;
}

int32_t OWALayer::OWASwitch2409(const OneWireRom& rom, int32_t command, int32_t handle,
                                uint8_t& info) {
  if (!HandleInRange(handle)) return OWA_HANDLE_OUT_OF_RANGE;
  if (rom[0] != OneWireFamily::DS2409) return OWA_WRONG_DEVICE_TYPE;
  int extra = 0;
  switch (command) {
    case OneWireKit::kAllLinesOff:
    case OneWireKit::kDirectOnMain:
      extra = 0;
      break;
    case OneWireKit::kSmartOnMain:
      extra = 2;
      break;
    case OneWireKit::kStatusReadWrite:
      extra = 1;
      break;
    default:
      return OWA_UNKNOWN_SWITCHTYPE;
  }
  info = 0;
  if (!kit_.SetSwitch1F(handle, rom, command, extra, info)) return OWA_2409_COMMUNICATION_ERROR;
  return OWA_SUCCESS;
}

int32_t OWALayer::OWASetupADC2450(int32_t handle, const OneWireRom& rom, int32_t first,
                                  int32_t second, std::span<uint8_t, 16> control) {
  if (!HandleInRange(handle)) return OWA_HANDLE_OUT_OF_RANGE;
  OneWireKit::SetupAtoD(first != 0, second != 0, control.data());
  if (!kit_.WriteAtoD(handle, rom, control.data())) return OWA_SETUP_2450_FAILED;
  return OWA_SUCCESS;
}

int32_t OWALayer::OWAConvertAndRead2450(int32_t handle, const OneWireRom& rom,
                                        std::span<const uint8_t, 16> control,
                                        std::span<float, 4> volts) {
  if (!HandleInRange(handle)) return OWA_HANDLE_OUT_OF_RANGE;
  if (!kit_.DoAtoDConversion(handle, rom)) return OWA_AToD_CONVERSION_FAILED;
  std::array<float, 4> read{};
  if (!kit_.ReadAtoDResults(handle, rom, control.data(), read)) return OWA_AToD_READ_OUT_FAILED;
  std::copy(read.begin(), read.end(), volts.begin());
  return OWA_SUCCESS;
}

int32_t OWALayer::OWAConvertAndRead1822(int32_t handle, int32_t count,
                                        std::span<const OneWireRom> roms,
                                        std::span<float> temperatures, int32_t& failed) {
  if (!HandleInRange(handle)) return OWA_HANDLE_OUT_OF_RANGE;
  const size_t n = std::min({static_cast<size_t>(std::max(count, 0)), roms.size(), temperatures.size()});
  failed = 0;

  // All thermometers of the segment convert together; parasite-powered ones draw their
  // conversion current through the strong pull-up, which must follow the command at once.
  if (!kit_.Reset(handle) || !kit_.WriteByte(handle, kSkipRom) || !kit_.WriteByte(handle, kConvertT) ||
      !kit_.SetLevel(handle, OneWireKit::LineLevel::StrongPullUp))
    return OWA_DATALINK_ERROR;
  struct NormalLevelOnExit {  // also when the wait is left by an exit request
    OneWireKit& kit;
    int32_t handle;
    bool done = false;
    ~NormalLevelOnExit() {
      if (!done) kit.SetLevel(handle, OneWireKit::LineLevel::Normal);
    }
  } restore{kit_, handle};
  platform::SleepMs(conversionWaitMs_, true);
  restore.done = true;
  if (!kit_.SetLevel(handle, OneWireKit::LineLevel::Normal)) return OWA_DATALINK_ERROR;

  for (size_t i = 0; i < n; ++i) {
    uint8_t pad[9] = {};
    if (kit_.ReadScratchpad1822(handle, roms[i], pad))
      temperatures[i] = static_cast<float>(OneWireKit::Temperature1822(pad));
    else
      ++failed;
  }
  return failed != 0 ? OWA_1822_READ_OUT_FAILED : OWA_SUCCESS;
}

int32_t OWALayer::OWAGetErrorText(int32_t code, std::string& text) {
  if (code < 0 || code > OWA_ILLEGAL_ERRORCODE) return OWA_ILLEGAL_ERRORCODE;
  text = kResultTexts[code];
  return OWA_SUCCESS;
}

int32_t OWALayer::OWAGetLastKitError() { return kit_.PopError(); }

int32_t OWALayer::OWAGetKitErrorText(int32_t kitError, std::string& text) {
  const char* found = OneWireKit::ErrorText(kitError);
  if (found == nullptr) return OWA_ILLEGAL_ERRORCODE;
  text = found;
  return OWA_SUCCESS;
}
