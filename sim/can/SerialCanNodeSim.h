// SerialCanNodeSim: a simulated bus coupler with serial lines, serving the line objects
// of both layouts of the program's serial managers: the index blocks 0x2C00 + 0x10 (c-1)
// and the tunnel objects 0x5FFF / 0x5FE0 with the channel as sub-index (lines 1 to 4;
// see CCanSerialChannel.h for the objects).
//
// The device side belongs to the test: Received (bytes the line received, readable by
// the program), Transmitted (what the program sent out on the line), and an optional
// responder that answers each transmitted block with bytes of its own. The coupler's
// transmit buffer holds TransmitCapacity bytes; a write beyond it is aborted with
// 0x08000020.
//
// Threads: as CanNodeSim; the responder runs on the node's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "sim/can/CanNodeSim.h"
#include "fieldio/can/canopen/IAtomicSerial.h"

namespace sim {

class SerialCanNodeSim : public CanNodeSim {
 public:
  static constexpr int kLines = 4;
  using Responder = std::function<std::string(int line, const std::string& sent)>;

  SerialCanNodeSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId);
  ~SerialCanNodeSim() override;

  // Bytes the line received from its device, for the program to read.
  void Receive(int line, const std::string& bytes);
  // Takes what the program sent on the line so far.
  std::string TakeTransmitted(int line);
  bool IsOpen(int line) const;
  SSerialConfig Config(int line) const;
  uint32_t ConfigWrites(int line) const;
  uint32_t BlockSize(int line) const;
  size_t Pending(int line) const;
  void SetResponder(Responder responder);
  void SetTransmitCapacity(size_t bytes);

 protected:
  uint32_t OnSdoRead(uint16_t index, uint8_t subIndex, std::string& value, bool exists) override;
  uint32_t OnSdoWrite(uint16_t index, uint8_t subIndex, const std::string& value) override;

 private:
  enum class Role { None, Config, Control, Transmit, Receive, Block };
  struct Line {
    bool open = false;
    SSerialConfig config;
    uint32_t configWrites = 0;
    uint32_t blockSize = 1024;
    std::string received;
    std::string transmitted;
  };
  // The line and role of an object; Role::None when it is no line object.
  static Role Classify(uint16_t index, uint8_t subIndex, int& line);

  Line lines_[kLines];
  Responder responder_;
  size_t transmitCapacity_ = 4096;
};

}  // namespace sim
