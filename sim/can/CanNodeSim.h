// CanNodeSim: the base of the simulated CANopen nodes: one station on a CAN transport
// with a thread of its own, an object dictionary served by an SDO server (CiA 301
// expedited and segmented transfers), NMT states, and hooks for PDOs, SYNC and time.
//
// Written from the CANopen conventions as a second implementation, independent of the
// program's client library: only the frame type and the transports are shared.
//
// By default the node uses the predefined connection set of its node id (SDO requests
// on 0x600 + id, answers on 0x580 + id, receive PDO n on 0x200 + 0x100 (n - 1) + id,
// transmit PDO n on 0x180 + 0x100 (n - 1) + id); Set...Id changes them. As CANopen
// wants, PDOs are taken and sent only in the operational state (after an NMT start),
// unless SetRequireOperational(false).
//
// The SDO server is as strict as a real node: a download into an object of a fixed size
// (every SetU8/SetU16/SetU32 object, or SetObject with fixedSize) must carry exactly
// that many bytes (an expedited one without a size gives the object's width). An
// expedited or finished segmented download of another length is
// refused with 0x06070010; a segmented download whose announced size is above or below
// the object's is refused at once with 0x06070012 or 0x06070013. SizeRefusals() counts
// them, so a test can show the client never sent one.
//
// Threads: the node's thread runs every hook with Mutex() held (recursive); the test's
// calls take the same lock, so they see a consistent node. A derived class must call
// Stop() in its destructor, so no hook runs on a half-destroyed object.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "fieldio/can/canopen/CanTransportInterface.h"
#include "platform/Thread.h"

namespace sim {

class CanNodeSim {
 public:
  static constexpr int kMaxPdo = 8;

  CanNodeSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId, std::string name);
  virtual ~CanNodeSim();
  CanNodeSim(const CanNodeSim&) = delete;
  CanNodeSim& operator=(const CanNodeSim&) = delete;

  // Starts the node's thread and sends the boot-up message (0x700 + id, state 0); the
  // node is then pre-operational.
  void Start();
  // Ends the thread. Safe to call twice.
  void Stop();

  uint8_t NodeId() const { return nodeId_; }
  const std::string& Name() const { return name_; }
  uint8_t NmtState() const;
  void SetRequireOperational(bool require);

  // Object dictionary. Values are little-endian bytes.
  void SetObject(uint16_t index, uint8_t subIndex, std::string bytes, bool writable = true, bool readable = true,
                 bool fixedSize = false);
  void SetU8(uint16_t index, uint8_t subIndex, uint8_t value, bool writable = true);
  void SetU16(uint16_t index, uint8_t subIndex, uint16_t value, bool writable = true);
  void SetU32(uint16_t index, uint8_t subIndex, uint32_t value, bool writable = true);
  std::optional<std::string> GetObject(uint16_t index, uint8_t subIndex) const;
  // The object's first four bytes as a number; 0 when missing.
  uint32_t GetU32(uint16_t index, uint8_t subIndex) const;
  // Completed SDO writes and reads of one object.
  uint32_t WriteCount(uint16_t index, uint8_t subIndex) const;
  uint32_t ReadCount(uint16_t index, uint8_t subIndex) const;
  uint32_t TotalSdoRequests() const;
  // Downloads refused for their length, and the objects they were meant for.
  uint32_t SizeRefusals() const;
  std::vector<std::pair<uint16_t, uint8_t>> SizeRefusedObjects() const;
  // Every object that took a completed download, in the order first written.
  std::vector<std::pair<uint16_t, uint8_t>> WrittenObjects() const;

  void SetSdoIds(uint16_t requestId, uint16_t answerId);
  void SetRxPdoId(int n, uint16_t id);
  void SetTxPdoId(int n, uint16_t id);
  // Fault injection: the SDO server stays silent (requests are counted, not answered).
  void SetSdoSilent(bool silent);
  // Frames the node received (any identifier).
  uint64_t FramesReceived() const;

 protected:
  // Hooks, on the node's thread with Mutex() held.
  virtual void OnRxPdo(int /*n*/, const CanFrame& /*frame*/) {}
  virtual void OnSync() {}
  virtual void OnNmtCommand(uint8_t /*command*/) {}
  // Every TickMs() on the node's thread, with a steady time in ms.
  virtual void OnTick(int64_t /*nowMs*/) {}
  // Before an SDO read answers: value holds the stored bytes (empty when missing, then
  // exists is false). Return 0 to answer with value, or an abort code.
  virtual uint32_t OnSdoRead(uint16_t index, uint8_t subIndex, std::string& value, bool exists);
  // A completed SDO write; the default stores writable existing objects. Return 0 or an
  // abort code.
  virtual uint32_t OnSdoWrite(uint16_t index, uint8_t subIndex, const std::string& value);

  // Sends transmit PDO n (only while operational, unless not required). False when not
  // sent.
  bool SendTxPdo(int n, const uint8_t* data, uint8_t length);
  bool SendFrame(const CanFrame& frame);
  std::recursive_mutex& Mutex() const { return mutex_; }
  static int64_t SteadyMs();
  void SetTickMs(int64_t ms) { tickMs_ = ms; }
  int64_t TickMs() const { return tickMs_; }
  bool PdosAllowed() const;

 private:
  struct Object {
    std::string bytes;
    bool writable = true;
    bool readable = true;
    bool fixedSize = false;
  };
  enum class Transfer { None, Upload, Download };

  int Run();
  void Handle(const CanFrame& frame);
  void HandleSdo(const CanFrame& frame);
  void SdoAnswer(const uint8_t (&bytes)[8]);
  void SdoAbort(uint16_t index, uint8_t subIndex, uint32_t code);
  // 0, or the abort code for a download of length bytes into the object (announced:
  // the length is the size the client gave before sending the data).
  uint32_t SizeAbort(uint16_t index, uint8_t subIndex, size_t length, bool announced);
  void CountWrite(uint16_t index, uint8_t subIndex);
  static uint32_t Key(uint16_t index, uint8_t subIndex) { return uint32_t{index} << 8 | subIndex; }

  std::unique_ptr<CanTransportInterface> transport_;
  const uint8_t nodeId_;
  const std::string name_;
  std::unique_ptr<platform::Thread> thread_;
  int64_t tickMs_ = 5;

  mutable std::recursive_mutex mutex_;
  uint8_t nmtState_ = 0;
  bool requireOperational_ = true;
  bool sdoSilent_ = false;
  uint16_t sdoRequestId_;
  uint16_t sdoAnswerId_;
  uint16_t rxPdoIds_[kMaxPdo];
  uint16_t txPdoIds_[kMaxPdo];
  std::map<uint32_t, Object> objects_;
  std::map<uint32_t, uint32_t> writes_;
  std::map<uint32_t, uint32_t> reads_;
  uint32_t sdoRequests_ = 0;
  std::vector<std::pair<uint16_t, uint8_t>> sizeRefused_;
  std::vector<std::pair<uint16_t, uint8_t>> writtenOrder_;
  uint64_t framesReceived_ = 0;

  // The SDO transfer in progress.
  Transfer transfer_ = Transfer::None;
  uint16_t transferIndex_ = 0;
  uint8_t transferSub_ = 0;
  std::string transferData_;
  size_t transferOffset_ = 0;
  std::optional<size_t> transferSize_;
  uint8_t toggle_ = 0;
};

}  // namespace sim
