// CanDatagram: the datagram format of the virtual CAN bus over a Unix datagram socket
// (CanSocketServer and UnixCanTransport). Every datagram is exactly kSize bytes:
//
//   offset 0  4 bytes  magic "OCAN"
//   offset 4  1 byte   version (1)
//   offset 5  1 byte   kind: 1 join (a station joins the bus), 2 leave, 3 frame
//   offset 6  4 bytes  identifier, little endian; bit 31 extended, bit 30 remote request
//   offset 10 1 byte   data length 0..8
//   offset 11 8 bytes  data (unused bytes 0)
//
// Join and leave carry no frame (identifier, length and data 0). Anything else (another
// size, magic, version or kind, a length above 8, an identifier out of range) is not a
// datagram of this bus and is dropped by the receiver.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include "fieldio/can/canopen/CanFrame.h"

namespace candgram {

inline constexpr size_t kSize = 19;
inline constexpr uint8_t kVersion = 1;
enum class Kind : uint8_t { Join = 1, Leave = 2, Frame = 3 };

struct Datagram {
  Kind kind = Kind::Frame;
  CanFrame frame;
};

std::array<uint8_t, kSize> Encode(Kind kind, const CanFrame& frame = {});
// nullopt for anything that is not a well-formed datagram.
std::optional<Datagram> Decode(const uint8_t* bytes, size_t size);

}  // namespace candgram
