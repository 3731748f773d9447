// CanFrame: one CAN data or remote frame as the CAN socket and the field-bus transports
// carry it. A plain value; any thread.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>

namespace platform {

struct CanFrame {
  static constexpr uint32_t kStandardMask = 0x7FF;
  static constexpr uint32_t kExtendedMask = 0x1FFFFFFF;

  uint32_t id = 0;        // 11-bit identifier (29-bit when extended)
  bool extended = false;  // 29-bit identifier
  bool rtr = false;       // remote request: no data, dlc is the requested length
  uint8_t dlc = 0;        // data length 0..8
  std::array<uint8_t, 8> data{};

  // A data frame with the given bytes (at most 8 are taken).
  static CanFrame Make(uint32_t id, const uint8_t* bytes, uint8_t length) {
    CanFrame f;
    f.id = id & kStandardMask;
    f.dlc = length > 8 ? 8 : length;
    if (bytes != nullptr && f.dlc > 0) std::memcpy(f.data.data(), bytes, f.dlc);
    return f;
  }
  // The identifier is in range and the length at most 8.
  bool Valid() const {
    return dlc <= 8 && (extended ? (id & ~kExtendedMask) == 0 : (id & ~kStandardMask) == 0);
  }
  bool operator==(const CanFrame& o) const {
    if (id != o.id || extended != o.extended || rtr != o.rtr || dlc != o.dlc) return false;
    return rtr || std::memcmp(data.data(), o.data.data(), dlc) == 0;
  }
};

}  // namespace platform
