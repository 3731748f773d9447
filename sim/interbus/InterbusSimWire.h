// The driver channel of the simulated Interbus controller, as this peer reads and writes
// it. The channel is a Unix SOCK_SEQPACKET connection, so every record keeps its
// boundaries. All numbers on it are big-endian.
//
// Every connection opens with one hello record (ASCII) from the client, answered by one
// status byte (0 opened, 2 no such device, 16 device busy, 22 not understood):
//   "G3 DEVICE <name>"  the generation-3 device file, exclusive. Afterwards each client
//                       record is one write to the device (a command word is two bytes,
//                       high byte first) and each controller record one reply word.
//   "G3 DTI <name>"     the process-data functions of that device. Requests
//                       [op u8][length u16][data]: op 1 ReadDTI (no data), op 2 WriteDTI
//                       (length bytes). Answers [status u8][count u16][data of a read].
//   "DDI"               the generation-4 driver library. Requests
//                       [function u8][node u32][payload], answers
//                       [function u8][result u32][payload]:
//                         1 open node      [mode u16][name]     -> [node u32]
//                         2 close node     -                    -> -
//                         3 write data     [address u16][bytes] -> -
//                         4 read data      [address u16][length u16] -> [bytes]
//                         5 send message   [message]            -> -
//                         6 receive message [capacity u16]      -> [message] (result 0;
//                           0x0099 none waits; 0x0085 it did not fit and is dropped)
//                         7 read/write data (not offered)       -> result 0x0086
//                         8 diagnostic     -                    -> [state u16][parameter u16]
// A mailbox message is [code u16][count u16][count parameters u16].
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace interbus_sim {

inline constexpr size_t kImageBytes = 96;
inline constexpr size_t kMaxMessageParameters = 510;
inline constexpr size_t kMaxRecord = 2048;

enum HelloStatus : uint8_t { kHelloOk = 0, kHelloNoDevice = 2, kHelloBusy = 16, kHelloInvalid = 22 };

enum DtiOp : uint8_t { kDtiRead = 1, kDtiWrite = 2 };

enum DdiFunction : uint8_t {
  kOpenNode = 1,
  kCloseNode = 2,
  kWriteData = 3,
  kReadData = 4,
  kSendMessage = 5,
  kReceiveMessage = 6,
  kReadWriteData = 7,
  kDiagnostic = 8,
};

enum DdiResult : uint32_t {
  kDdiOk = 0x0000,
  kDdiInvalidHandle = 0x0081,
  kDdiUnknownNode = 0x0082,
  kDdiAccessMode = 0x0083,
  kDdiRange = 0x0084,
  kDdiTooLong = 0x0085,
  kDdiNotSupported = 0x0086,
  kDdiBadRequest = 0x0087,
  kDdiNoMessage = 0x0099,
};

// Diagnostic state bits.
inline constexpr uint16_t kStateRun = 0x0020;
inline constexpr uint16_t kStateActive = 0x0040;
inline constexpr uint16_t kStateErrorBits = 0x001E;

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

}  // namespace interbus_sim
