// CCanSdoClient: the client side of one CANopen SDO channel (CiA 301 expedited and
// segmented transfers; block transfers are not used).
//
// Identifiers: the client sends its requests on transmitId and takes the server's
// answers on receiveId. With the predefined connection set of node n that is
// transmitId 0x600 + n and receiveId 0x580 + n; the CAN settings give them per node as
// "txSdo<i>" and "rxSdo<i>".
//
// Each call is one complete transfer and waits at most the client's time-out for every
// answer of the server; then it sends the abort 0x05040000 and returns CAN_SDO_TIMEOUT.
// A server's abort returns CAN_SDO_ABORTED with the abort code in lastAbortCode. An
// answer that belongs to another object (a late answer of an earlier transfer) is
// ignored; an answer that breaks the protocol aborts the transfer (CAN_SDO_PROTOCOL).
// Values are little endian. A server may answer any read expedited or segmented.
//
// Threads: any thread; transfers of one client are serialised (a second caller waits
// for the first to finish). The waits are alertable: an exit request of the calling
// thread ends the transfer with platform::ThreadExit.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>
#include "fieldio/can/canopen/CCanService.h"
#include "fieldio/can/canopen/FrameQueue.h"

// SDO abort codes this library sends or reports by name.
namespace sdoabort {
inline constexpr uint32_t kToggleBit = 0x05030000;
inline constexpr uint32_t kTimeout = 0x05040000;
inline constexpr uint32_t kCommand = 0x05040001;
inline constexpr uint32_t kWriteOnly = 0x06010001;
inline constexpr uint32_t kReadOnly = 0x06010002;
inline constexpr uint32_t kNoObject = 0x06020000;
inline constexpr uint32_t kLengthMismatch = 0x06070010;
inline constexpr uint32_t kNoSubIndex = 0x06090011;
inline constexpr uint32_t kValueRange = 0x06090030;
inline constexpr uint32_t kGeneral = 0x08000000;
inline constexpr uint32_t kDeviceState = 0x08000022;
}  // namespace sdoabort

class CCanSdoClient : public CCanService {
 public:
  // Segmented transfers carry at most this many bytes.
  static constexpr uint32_t kMaxSegmentedLength = 16u * 1024 * 1024;

  // flags: reserved, 0. timeoutMs: the wait for each answer (the program gives 2000).
  CCanSdoClient(CCanBus* bus, uint16_t receiveId, uint16_t transmitId, uint32_t flags, uint32_t timeoutMs);
  ~CCanSdoClient() override;

  // Reads an object. The value is the object's bytes, little endian, cut to or padded
  // with zeros to the width asked for; unchanged on failure.
  CanError fetch(uint16_t index, uint8_t subIndex, uint8_t& value);
  CanError fetch(uint16_t index, uint8_t subIndex, uint16_t& value);
  CanError fetch(uint16_t index, uint8_t subIndex, uint32_t& value);
  // Writes a 16- or 32-bit object (expedited).
  CanError write(uint16_t index, uint8_t subIndex, uint16_t value);
  CanError write(uint16_t index, uint8_t subIndex, uint32_t value);
  // Reads an object of any length. length in: the room in buffer; out: the bytes
  // placed there. A longer object is read to its end and cut to the room.
  CanError segReceive(uint16_t index, uint8_t subIndex, uint32_t& length, uint8_t* buffer);
  // Writes length bytes with a segmented download (also for short data).
  CanError segTransmit(uint16_t index, uint8_t subIndex, uint32_t length, const uint8_t* buffer);

  // The abort code of the last transfer that the server aborted.
  uint32_t lastAbortCode() const { return lastAbort_.load(); }
  uint16_t receiveId() const { return receiveId_; }
  uint16_t transmitId() const { return transmitId_; }
  uint32_t timeoutMs() const { return timeoutMs_; }

 private:
  CanError Upload(uint16_t index, uint8_t subIndex, std::vector<uint8_t>& out, size_t limit);
  CanError Download(uint16_t index, uint8_t subIndex, const uint8_t* data, size_t length, bool segmented);
  // Sends request and waits for an answer that accept() takes (others are skipped).
  // CAN_OK with the answer, CAN_SDO_ABORTED for a matching abort, CAN_SDO_TIMEOUT.
  template <class Accept>
  CanError Exchange(const uint8_t (&request)[8], CanFrame& answer, uint16_t index, uint8_t subIndex,
                    Accept accept);
  CanError SendAbort(uint16_t index, uint8_t subIndex, uint32_t code);
  void onFrame(const CanFrame& frame) override;

  const uint16_t receiveId_;
  const uint16_t transmitId_;
  const uint32_t timeoutMs_;
  std::mutex transferMutex_;  // one transfer at a time
  FrameQueue answers_{64};
  std::atomic<uint32_t> lastAbort_{0};
};
