#include "pellucidcom/PellucidRecords.h"

#include <cstring>

using namespace pellucid;

MSGDATA MSGDATA::Short(uint8_t version, uint8_t channel, uint32_t id, uint32_t a, int32_t b) {
  MSGDATA record;
  record.bytes[0] = static_cast<uint8_t>((version & 0x0F) << 4 | (channel & 0x0F));
  WriteU32(record.bytes + 1, id);
  WriteU32(record.bytes + 5, a);
  WriteU32(record.bytes + 9, static_cast<uint32_t>(b));
  return record;
}

MSGDATA MSGDATA::Long(uint8_t version, uint8_t channel, uint8_t flags, uint8_t type, int32_t v1, int32_t v2,
                      int32_t v3, int32_t v4, int32_t v5, int32_t v6) {
  MSGDATA record;
  record.bytes[0] = static_cast<uint8_t>((version & 0x0F) << 4 | (channel & 0x0F));
  record.bytes[1] = flags;
  record.bytes[2] = type;
  const int32_t values[6] = {v1, v2, v3, v4, v5, v6};
  for (int i = 0; i < 6; ++i) WriteU32(record.bytes + 3 + 4 * i, static_cast<uint32_t>(values[i]));
  return record;
}

size_t MSGDATA::ToWire(uint8_t* out) const {
  switch (Version()) {
    case 0:
    case 1:
      std::memcpy(out, bytes, 13);
      WriteU16(out + 13, RecordCheck(out));
      return kShortRecordSize;
    case 2:
      std::memcpy(out, bytes, kLongRecordSize);
      return kLongRecordSize;
    default:
      return 0;
  }
}
