#include "fieldio/can/canopen/CanDatagram.h"

#include <cstring>

namespace candgram {

namespace {
constexpr uint8_t kMagic[4] = {'O', 'C', 'A', 'N'};
constexpr uint32_t kExtendedFlag = 0x80000000u;
constexpr uint32_t kRtrFlag = 0x40000000u;
}  // namespace

std::array<uint8_t, kSize> Encode(Kind kind, const CanFrame& frame) {
  std::array<uint8_t, kSize> out{};
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion;
  out[5] = static_cast<uint8_t>(kind);
  if (kind == Kind::Frame) {
    uint32_t id = frame.id;
    if (frame.extended) id |= kExtendedFlag;
    if (frame.rtr) id |= kRtrFlag;
    for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<uint8_t>(id >> (8 * i));
    out[10] = frame.dlc;
    if (!frame.rtr) std::memcpy(out.data() + 11, frame.data.data(), frame.dlc <= 8 ? frame.dlc : 8);
  }
  return out;
}

std::optional<Datagram> Decode(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size != kSize) return std::nullopt;
  if (std::memcmp(bytes, kMagic, 4) != 0 || bytes[4] != kVersion) return std::nullopt;
  Datagram d;
  const uint8_t kind = bytes[5];
  if (kind < 1 || kind > 3) return std::nullopt;
  d.kind = static_cast<Kind>(kind);
  if (d.kind != Kind::Frame) {
    // Join and leave carry no frame: anything in its place makes it no datagram of this bus.
    for (size_t i = 6; i < kSize; ++i)
      if (bytes[i] != 0) return std::nullopt;
    return d;
  }
  uint32_t id = 0;
  for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(bytes[6 + i]) << (8 * i);
  d.frame.extended = (id & kExtendedFlag) != 0;
  d.frame.rtr = (id & kRtrFlag) != 0;
  d.frame.id = id & ~(kExtendedFlag | kRtrFlag);
  d.frame.dlc = bytes[10];
  if (d.frame.dlc > 8) return std::nullopt;
  if (!d.frame.rtr) std::memcpy(d.frame.data.data(), bytes + 11, d.frame.dlc);
  if (!d.frame.Valid()) return std::nullopt;
  return d;
}

}  // namespace candgram
