// The controller drivers of both generations over a Unix SOCK_SEQPACKET socket: the
// channel to a controller board service or to its simulation (sim/interbus). Records
// keep their boundaries; numbers are big-endian.
//
// Each connection opens with one hello record (ASCII), answered by one status byte
// (0 opened, 2 no such device, 16 busy, 22 not understood):
// - "G3 DEVICE <name>": the generation-3 device file, exclusive. Each record sent is one
//   write to the device (a command word: two bytes, high byte first), each record
//   received one reply of the controller.
// - "G3 DTI <name>": ReadDTI and WriteDTI of that device. Requests [op u8][length u16]
//   [data]: op 1 read, op 2 write with length bytes; answers [status u8][count u16]
//   [count bytes of a read].
// - "DDI": the generation-4 driver functions. Requests [function u8][node u32][payload],
//   answers [function u8][result u32][payload]: 1 open node [mode u16][name] -> [node
//   u32]; 2 close node; 3 write data [address u16][bytes]; 4 read data [address u16]
//   [length u16] -> [bytes]; 5 send message [message]; 6 receive message [capacity u16]
//   -> [message]; 8 diagnostic -> [state u16][parameter u16]. Results as in
//   Generation4Driver.
//
// Every answer is checked against what was asked: an answer whose length or count does
// not fit the request or the caller's buffer is refused and nothing of it is copied. An
// answer that does not come within the channel's bound (5 s) closes the channel, since
// a late answer could otherwise be taken for the next one; later calls then fail.
//
// The waits for answers are alertable (an exit request of the calling thread ends them
// with platform::ThreadExit), except closing a node, which owners do while they end.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fieldio/interbus/InterbusDrivers.h"
#include "platform/UnixSocket.h"

class SocketGeneration3Driver final : public Generation3Driver {
 public:
  explicit SocketGeneration3Driver(std::string socketPath);
  ~SocketGeneration3Driver() override;

  bool Open(const std::string& deviceName, uint32_t* error = nullptr) override;
  void Close() override;
  bool Write(const uint8_t* data, size_t size) override;
  bool WaitReadable(int64_t timeoutMs) override;
  int64_t Read(uint8_t* buffer, size_t capacity) override;
  bool ReadDTI(uint8_t* data, uint16_t size, uint16_t* count) override;
  bool WriteDTI(const uint8_t* data, uint16_t size, uint16_t* count) override;

 private:
  const std::string socketPath_;
  // A closed connection stays as a shut-down socket until the next Open, so that a call
  // after Close fails with the system's error.
  std::mutex deviceLock_;  // the device connection
  std::unique_ptr<platform::UnixSocket> device_;
  std::mutex dtiLock_;     // the process-data connection, one exchange at a time
  std::unique_ptr<platform::UnixSocket> dti_;
};

class SocketGeneration4Driver final : public Generation4Driver {
 public:
  // Connects at once; Connected() tells whether the library is usable.
  explicit SocketGeneration4Driver(const std::string& socketPath);
  ~SocketGeneration4Driver() override;

  bool Connected() const;

  bool Provides(std::string_view function) const override;
  uint32_t DevOpenNode(const std::string& name, int accessMode, int32_t* node) override;
  uint32_t DevCloseNode(int32_t node) override;
  uint32_t DtiWriteData(int32_t node, const uint8_t* data, uint16_t length, uint16_t address) override;
  uint32_t DtiReadData(int32_t node, uint8_t* data, uint16_t length, uint16_t address) override;
  uint32_t MxiSndMessage(int32_t node, const uint8_t* message, uint16_t length) override;
  uint32_t MxiRcvMessage(int32_t node, uint8_t* buffer, uint16_t capacity, uint16_t* length) override;
  uint32_t GetIBSDiagnostic(int32_t node, uint16_t* state) override;

 private:
  // One request and its answer; the answer's result and payload on success. Returns the
  // result, or kChannelFailed / kBadRequest when no fitting answer came.
  uint32_t Call(uint8_t function, int32_t node, const std::vector<uint8_t>& payload,
                std::vector<uint8_t>* answerPayload, bool alertable = true);

  mutable std::mutex lock_;
  std::unique_ptr<platform::UnixSocket> socket_;  // null once the channel failed
};
