// CanFrame (the platform's CAN frame) and the CANopen identifiers (COB ids) of the
// predefined connection set that the library and the simulated nodes use by default.
#pragma once
#include <cstdint>
#include "platform/CanFrame.h"

using platform::CanFrame;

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
