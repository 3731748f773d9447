// CanFrame: one CAN data or remote frame as the transports carry it, and the CANopen
// identifiers (COB ids) of the predefined connection set that the library and the
// simulated nodes use by default.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>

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

// The CANopen predefined connection set (node ids 1 to 127).
namespace cob {
inline constexpr uint32_t kNmt = 0x000;
inline constexpr uint32_t kSync = 0x080;
inline constexpr uint32_t kEmergencyBase = 0x080;  // + node
inline constexpr uint32_t kSdoServerToClientBase = 0x580;  // + node: the node answers
inline constexpr uint32_t kSdoClientToServerBase = 0x600;  // + node: the node is asked
inline constexpr uint32_t kHeartbeatBase = 0x700;          // + node: boot-up, heartbeat
// Transmit PDO n (1..4) of a node: sent by the node.
inline constexpr uint32_t TxPdo(int n, int node) { return 0x180 + 0x100 * (n - 1) + node; }
// Receive PDO n (1..4) of a node: received by the node.
inline constexpr uint32_t RxPdo(int n, int node) { return 0x200 + 0x100 * (n - 1) + node; }
}  // namespace cob

// NMT command specifiers (byte 0 of an NMT frame; byte 1 is the node, 0 for all).
namespace nmt {
inline constexpr uint8_t kStart = 0x01;
inline constexpr uint8_t kStop = 0x02;
inline constexpr uint8_t kEnterPreOperational = 0x80;
inline constexpr uint8_t kResetNode = 0x81;
inline constexpr uint8_t kResetCommunication = 0x82;
// Node states as a heartbeat reports them.
inline constexpr uint8_t kStateBootUp = 0x00;
inline constexpr uint8_t kStateStopped = 0x04;
inline constexpr uint8_t kStateOperational = 0x05;
inline constexpr uint8_t kStatePreOperational = 0x7F;
}  // namespace nmt
