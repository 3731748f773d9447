/*
 * Reads and writes objects of a node by SDO, as a series of request and answer pairs. The public
 * calls reduce to Upload or Download, which hold transferMutex_ for the whole transfer and send
 * every request through Exchange. Answers arrive on the receive thread, where onFrame only queues
 * them; Exchange takes them out on the caller's thread. Segment answers do not name their object,
 * so transfers must not overlap and the queue is cleared before each one.
 */
#include "fieldio/can/canopen/CCanSdoClient.h"

#include <cstring>

#include "platform/Deadline.h"

namespace {

// Command bytes (CiA 301): client requests and the server's answer specifiers.
constexpr uint8_t kInitiateDownload = 0x20;  // | n << 2 | e << 1 | s
constexpr uint8_t kInitiateUpload = 0x40;
constexpr uint8_t kUploadSegment = 0x60;  // | t << 4
constexpr uint8_t kAbort = 0x80;
// The top three bits of byte 0 tell the kind of answer; the lower bits hold toggle, size and last
// flags.
constexpr uint8_t kScsMask = 0xE0;
constexpr uint8_t kScsUploadSegment = 0x00;
constexpr uint8_t kScsDownloadSegment = 0x20;
constexpr uint8_t kScsInitiateUpload = 0x40;
constexpr uint8_t kScsInitiateDownload = 0x60;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Compares bytes 1 to 3, the index with its low byte first and then the sub-index. Frames too
// short to hold them do not match.
bool SameObject(const CanFrame& f, uint16_t index, uint8_t subIndex) {
  return f.dlc >= 4 && f.data[1] == (index & 0xFF) && f.data[2] == (index >> 8) && f.data[3] == subIndex;
}

// Missing bytes read as 0 and surplus ones are ignored: a one-byte answer 0xFF fetched as uint32_t
// gives 255, without sign extension.
template <class T>
T LittleEndian(const std::vector<uint8_t>& bytes) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T) && i < bytes.size(); ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
  return value;
}

}  // namespace

CCanSdoClient::CCanSdoClient(CCanBus* bus, uint16_t receiveId, uint16_t transmitId, uint32_t /*flags*/,
                             uint32_t timeoutMs)
    : CCanService(bus), receiveId_(receiveId & 0x7FF), transmitId_(transmitId & 0x7FF), timeoutMs_(timeoutMs) {
  // Answers come in on receiveId_, while requests leave on transmitId_.
  listen(receiveId_);
}

CCanSdoClient::~CCanSdoClient() { stopListening(); }

void CCanSdoClient::onFrame(const CanFrame& frame) {
  if (!frame.rtr) answers_.Push(frame);
}

// Tells the server to give up the transfer. Callers ignore the result, because they already have
// an error to return.
CanError CCanSdoClient::SendAbort(uint16_t index, uint8_t subIndex, uint32_t code) {
  uint8_t bytes[8] = {kAbort, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), subIndex};
  PutLe32(bytes + 4, code);
  return send(CanFrame::Make(transmitId_, bytes, 8));
}

// Sends one request and waits until accept takes an answer. Frames that do not fit are dropped
// without ending the wait. The timeout applies to each exchange, so a transfer of many segments
// may last many times timeoutMs_.
template <class Accept>
CanError CCanSdoClient::Exchange(const uint8_t (&request)[8], CanFrame& answer, uint16_t index,
                                 uint8_t subIndex, Accept accept) {
  const CanError sent = send(CanFrame::Make(transmitId_, request, 8));
  if (sent != CAN_OK) return sent;
  const platform::Deadline deadline(timeoutMs_);
  for (;;) {
    CanFrame f;
    while (answers_.TryPop(f)) {
      if (f.dlc < 1) continue;
      // Aborts are handled before accept sees the frame. Only one that names this object ends the
      // exchange; one for another object is skipped.
      if ((f.data[0] & kScsMask) == kAbort) {
        if (f.dlc >= 8 && SameObject(f, index, subIndex)) {
          lastAbort_.store(Le32(f.data.data() + 4));
          return CAN_SDO_ABORTED;
        }
        continue;
      }
      if (accept(f)) {
        answer = f;
        return CAN_OK;
      }
    }
    // Tested after the queue has been emptied, so an answer that came in just before the deadline
    // still counts.
    if (deadline.Expired()) break;
    platform::WaitOne(answers_.Readable(), deadline.RemainingMs(), true);
  }
  SendAbort(index, subIndex, sdoabort::kTimeout);
  return CAN_SDO_TIMEOUT;
}

// Stores at most limit bytes in out. A longer object is cut off and still returns CAN_OK, because
// the transfer is run to its end.
CanError CCanSdoClient::Upload(uint16_t index, uint8_t subIndex, std::vector<uint8_t>& out, size_t limit) {
  std::lock_guard lock(transferMutex_);
  // A late answer to a transfer that timed out could otherwise be taken for an answer to this one.
  answers_.Clear();
  out.clear();
  const uint8_t request[8] = {kInitiateUpload, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                              subIndex};
  CanFrame answer;
  CanError rc = Exchange(request, answer, index, subIndex, [&](const CanFrame& f) {
    return f.dlc == 8 && (f.data[0] & kScsMask) == kScsInitiateUpload && SameObject(f, index, subIndex);
  });
  if (rc != CAN_OK) return rc;
  const uint8_t b = answer.data[0];
  if (b & 0x02) {  // expedited: the data are in this answer
    // Bits 2 and 3 count the unused bytes if bit 0 is set: 0x4B has 2 unused, so 2 data bytes.
    // Without bit 0 all 4 are taken.
    const size_t size = (b & 0x01) ? 4 - ((b >> 2) & 0x03) : 4;
    out.assign(answer.data.begin() + 4, answer.data.begin() + 4 + static_cast<ptrdiff_t>(size));
    if (out.size() > limit) out.resize(limit);
    return CAN_OK;
  }
  // The announced size is optional; if it is missing, only the running count below limits the
  // transfer.
  if ((b & 0x01) && Le32(answer.data.data() + 4) > kMaxSegmentedLength) {
    SendAbort(index, subIndex, sdoabort::kLengthMismatch);
    return CAN_SDO_TOO_LONG;
  }
  uint8_t toggle = 0;
  size_t received = 0;
  for (;;) {
    const uint8_t segmentRequest[8] = {static_cast<uint8_t>(kUploadSegment | (toggle << 4))};
    rc = Exchange(segmentRequest, answer, index, subIndex, [](const CanFrame& f) {
      return f.dlc == 8 && (f.data[0] & kScsMask) == kScsUploadSegment;
    });
    if (rc != CAN_OK) return rc;
    const uint8_t s = answer.data[0];
    // The server echoes the toggle bit, which alternates from 0. A mismatch means a segment was
    // repeated or lost, so the data can no longer be put together.
    if (((s >> 4) & 1) != toggle) {
      SendAbort(index, subIndex, sdoabort::kToggleBit);
      return CAN_SDO_PROTOCOL;
    }
    // Bits 1 to 3 count the unused bytes: 0x05 has 2 unused, so 5 data bytes, and its bit 0 marks
    // the last segment.
    const size_t length = 7 - ((s >> 1) & 0x07);
    for (size_t i = 0; i < length; ++i)
      if (out.size() < limit) out.push_back(answer.data[1 + i]);
    // Counts dropped bytes as well, so a server that never marks a last segment is stopped even if
    // limit is small.
    received += length;
    if (s & 0x01) return CAN_OK;
    if (received > kMaxSegmentedLength) {
      SendAbort(index, subIndex, sdoabort::kLengthMismatch);
      return CAN_SDO_TOO_LONG;
    }
    toggle ^= 1;
  }
}

CanError CCanSdoClient::Download(uint16_t index, uint8_t subIndex, const uint8_t* data, size_t length,
                                 bool segmented) {
  // The arguments are checked before the lock is taken, so a bad call neither waits for a running
  // transfer nor sends anything.
  if (length > kMaxSegmentedLength) return CAN_SDO_TOO_LONG;
  if (length > 0 && data == nullptr) return CAN_ERR_PARAMETER;
  std::lock_guard lock(transferMutex_);
  answers_.Clear();
  auto initiated = [&](const CanFrame& f) {
    return f.dlc == 8 && (f.data[0] & kScsMask) == kScsInitiateDownload && SameObject(f, index, subIndex);
  };
  uint8_t request[8] = {0, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), subIndex};
  CanFrame answer;
  if (!segmented && length >= 1 && length <= 4) {
    // Two bytes give 0x20 | 2 << 2 | 0x03 = 0x2B, four give 0x23. Length 0 cannot be expressed in
    // the two-bit count and takes the segmented path.
    request[0] = static_cast<uint8_t>(kInitiateDownload | ((4 - length) << 2) | 0x03);
    std::memcpy(request + 4, data, length);
    return Exchange(request, answer, index, subIndex, initiated);
  }
  request[0] = kInitiateDownload | 0x01;  // segmented, size indicated
  PutLe32(request + 4, static_cast<uint32_t>(length));
  CanError rc = Exchange(request, answer, index, subIndex, initiated);
  if (rc != CAN_OK) return rc;
  uint8_t toggle = 0;
  size_t offset = 0;
  // The body runs at least once, so an empty object still sends its closing segment, with command
  // byte 0x0F. Ten bytes go as 7 and 3, with command bytes 0x00 and 0x19.
  do {
    const size_t chunk = length - offset < 7 ? length - offset : 7;
    const bool last = offset + chunk == length;
    uint8_t segment[8] = {static_cast<uint8_t>((toggle << 4) | ((7 - chunk) << 1) | (last ? 1 : 0))};
    if (chunk > 0) std::memcpy(segment + 1, data + offset, chunk);
    rc = Exchange(segment, answer, index, subIndex, [](const CanFrame& f) {
      return f.dlc >= 1 && (f.data[0] & kScsMask) == kScsDownloadSegment;
    });
    if (rc != CAN_OK) return rc;
    if (((answer.data[0] >> 4) & 1) != toggle) {
      SendAbort(index, subIndex, sdoabort::kToggleBit);
      return CAN_SDO_PROTOCOL;
    }
    offset += chunk;
    toggle ^= 1;
  } while (offset < length);
  return CAN_OK;
}

// The fetch calls leave value untouched on failure. They accept up to 8 bytes, so an object wider
// than the variable yields its low bytes and no error.
CanError CCanSdoClient::fetch(uint16_t index, uint8_t subIndex, uint8_t& value) {
  std::vector<uint8_t> bytes;
  const CanError rc = Upload(index, subIndex, bytes, 8);
  if (rc == CAN_OK) value = LittleEndian<uint8_t>(bytes);
  return rc;
}

CanError CCanSdoClient::fetch(uint16_t index, uint8_t subIndex, uint16_t& value) {
  std::vector<uint8_t> bytes;
  const CanError rc = Upload(index, subIndex, bytes, 8);
  if (rc == CAN_OK) value = LittleEndian<uint16_t>(bytes);
  return rc;
}

CanError CCanSdoClient::fetch(uint16_t index, uint8_t subIndex, uint32_t& value) {
  std::vector<uint8_t> bytes;
  const CanError rc = Upload(index, subIndex, bytes, 8);
  if (rc == CAN_OK) value = LittleEndian<uint32_t>(bytes);
  return rc;
}

CanError CCanSdoClient::write(uint16_t index, uint8_t subIndex, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return Download(index, subIndex, bytes, 2, false);
}

CanError CCanSdoClient::write(uint16_t index, uint8_t subIndex, uint32_t value) {
  uint8_t bytes[4];
  PutLe32(bytes, value);
  return Download(index, subIndex, bytes, 4, false);
}

// On entry length is the room in buffer, on success the number of bytes stored. A result equal to
// the room may therefore be a cut-off object. On failure length and buffer stay as they were.
CanError CCanSdoClient::segReceive(uint16_t index, uint8_t subIndex, uint32_t& length, uint8_t* buffer) {
  if (length > 0 && buffer == nullptr) return CAN_ERR_PARAMETER;
  std::vector<uint8_t> bytes;
  const CanError rc = Upload(index, subIndex, bytes, length);
  if (rc != CAN_OK) return rc;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  length = static_cast<uint32_t>(bytes.size());
  return CAN_OK;
}

// Forces the segmented form even for 1 to 4 bytes, which write would send in a single request.
CanError CCanSdoClient::segTransmit(uint16_t index, uint8_t subIndex, uint32_t length, const uint8_t* buffer) {
  return Download(index, subIndex, buffer, length, true);
}
