// The records of the strip viewer link, shared by the sender and the receiver, and the
// link's endpoint.
//
// A datagram is 1 to 10 records, at most 270 bytes. Byte 0 of every record is its
// header: bits 7-4 the protocol version, bits 3-0 the channel (the head). Multi-byte
// fields are little endian.
//   versions 0 and 1, 15 bytes: header, id (uint32, 1025..1035; 1033 unused), a (uint32), b (int32),
//     check (uint16: the sum of bytes 0..12 modulo 65536)
//   version 2, 27 bytes: header, flags, type, values 1 to 6 (int32 each)
//
// Values only; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include "pellucidcom/PellucidComApi.h"

namespace pellucid {

inline constexpr size_t kShortRecordSize = 15;   // versions 0 and 1 on the wire
inline constexpr size_t kLongRecordSize = 27;    // version 2
inline constexpr size_t kMaxRecordsPerDatagram = 10;
inline constexpr size_t kMaxDatagramSize = kMaxRecordsPerDatagram * kLongRecordSize;  // 270
inline constexpr uint32_t kFirstRecordId = 1025;
inline constexpr uint32_t kLastRecordId = 1035;
inline constexpr uint32_t kUnusedRecordId = 1033;  // no operation sends it; receivers skip it

// The ids a receiver takes: 1025..1035 but the unused 1033.
inline bool IsKnownRecordId(uint32_t id) {
  return id >= kFirstRecordId && id <= kLastRecordId && id != kUnusedRecordId;
}

// Record types of version 2.
enum RecordType : uint8_t {
  kTypeJob = 0,
  kTypeDatastrip = 16,
  kTypeCurvestrip = 17,
  kTypeMeasurestrip = 18,
  kTypeHeadpositionstrip = 19,
  kTypeSyncstrip = 20,
  kTypeFocusFixSet = 32,
  kTypeFocusFixCleared = 33,
  kTypeNrbTrigger = 34,
  kTypeLaserMin = 35,
  kTypeLaserMax = 36,
  kTypeLaserInc = 37,
  kTypeLaserDec = 38,
  kTypeLaserStrobe = 39,
};

// Little-endian fields of a byte buffer.
inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t ReadI32(const uint8_t* p) { return static_cast<int32_t>(ReadU32(p)); }
inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The check of a 15-byte record: the sum of bytes 0..12, each 0..255, modulo 65536.
inline uint16_t RecordCheck(const uint8_t* record) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 13; ++i) sum += record[i];
  return static_cast<uint16_t>(sum);
}

// Two's-complement sums and differences of wire values (a datagram may hold any value).
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace pellucid

// The address a sender sends to or a receiver binds: a dotted IPv4 address and a port.
struct PellucidEndpoint {
  static constexpr const char* kDefaultAddress = "127.0.0.1";
  static constexpr uint16_t kDefaultPort = 10666;
  std::string address = kDefaultAddress;
  uint16_t port = kDefaultPort;
};

// The size of a job (MFC's CSize): cx and cy.
struct CSize {
  int32_t cx = 0;
  int32_t cy = 0;
  bool operator==(const CSize&) const = default;
};

// One record entry: 27 bytes laid out as a version-2 wire record. A record of version 0
// or 1 uses bytes 0..12 (header, id, a, b); the other bytes are 0.
struct PELLUCIDCOM_API MSGDATA {
  uint8_t bytes[pellucid::kLongRecordSize] = {};

  // A record of version 0 or 1 (only the low 4 bits of version and channel are kept).
  static MSGDATA Short(uint8_t version, uint8_t channel, uint32_t id, uint32_t a, int32_t b);
  // A record of version 2 form with the given header version.
  static MSGDATA Long(uint8_t version, uint8_t channel, uint8_t flags, uint8_t type, int32_t v1,
                      int32_t v2 = 0, int32_t v3 = 0, int32_t v4 = 0, int32_t v5 = 0, int32_t v6 = 0);

  uint8_t Version() const { return bytes[0] >> 4; }
  uint8_t Channel() const { return bytes[0] & 0x0F; }
  // Versions 0 and 1.
  uint32_t Id() const { return pellucid::ReadU32(bytes + 1); }
  uint32_t A() const { return pellucid::ReadU32(bytes + 5); }
  int32_t B() const { return pellucid::ReadI32(bytes + 9); }
  // Version 2. Value n is 1..6.
  uint8_t Flags() const { return bytes[1]; }
  uint8_t Type() const { return bytes[2]; }
  int32_t Value(int n) const { return pellucid::ReadI32(bytes + 3 + 4 * (n - 1)); }

  // Writes the record as it goes on the wire into out (room for 27 bytes): 15 bytes with
  // the check for versions 0 and 1, the 27 bytes for version 2. Returns the size written;
  // 0 for a higher version, which is never sent.
  size_t ToWire(uint8_t* out) const;

  bool operator==(const MSGDATA&) const = default;
};
