// CanError: the result of every call of the CANopen library that can fail. 0 is success;
// every other value names one failure and GetCanErrorString gives its text. The values
// are fixed (callers report them by number), so new codes are only ever added.
#pragma once
#include <cstdint>

using CanError = uint32_t;

inline constexpr CanError CAN_OK = 0;
// An argument outside its range (a bit beyond the PDO, a node above 127, a null buffer).
inline constexpr CanError CAN_ERR_PARAMETER = 1;
// The bus was never created, failed to create, or was closed.
inline constexpr CanError CAN_ERR_NOT_OPEN = 2;
// create: the application name names no transport this library knows.
inline constexpr CanError CAN_ERR_UNKNOWN_CHANNEL = 3;
// create: the transport could not be opened (socket, device or bus missing).
inline constexpr CanError CAN_ERR_TRANSPORT = 4;
// create: a bit rate that is no standard CAN bit rate.
inline constexpr CanError CAN_ERR_BITRATE = 5;
// create on a bus that is already created.
inline constexpr CanError CAN_ERR_ALREADY_CREATED = 6;
// SDO: the server did not answer within the client's time-out.
inline constexpr CanError CAN_SDO_TIMEOUT = 10;
// SDO: the server aborted the transfer (CCanSdoClient::lastAbortCode tells why).
inline constexpr CanError CAN_SDO_ABORTED = 11;
// SDO: the server's answer broke the protocol (wrong command, toggle bit or object).
inline constexpr CanError CAN_SDO_PROTOCOL = 12;
// SDO: more data than the protocol can carry (segmented transfers above 16 MiB).
inline constexpr CanError CAN_SDO_TOO_LONG = 13;
// Serial channel: transmit or receive before init, or after destroy.
inline constexpr CanError CAN_SERIAL_NOT_OPEN = 20;
// Serial channel: the node holds more bytes to send than the channel accepts now.
inline constexpr CanError CAN_SERIAL_OVERFLOW = 21;
// Serial channel: the node's answer is malformed (a configuration of the wrong size).
inline constexpr CanError CAN_SERIAL_BAD_ANSWER = 22;
// The frame was not sent: no other station acknowledged it (nobody on the bus), or the
// transport's queue stayed full longer than its send time-out.
inline constexpr CanError CAN_OUTGOING_TX_TIMEOUT = 70;

// The text of a code ("CAN_OUTGOING_TX_TIMEOUT: ..."); an unknown code gives
// "unknown CAN error". The text is constant.
const char* GetCanErrorString(CanError code);
