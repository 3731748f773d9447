// Compax3DriveSim: a simulated Compax3 servo drive on its CAN node, for the CanMotor
// tests and the simulated machine.
//
// Receive PDO 1 byte 0 is the control word: bit 0 power stage, 1 released, 2 start
// homing (rising edge), 3 reset (rising edge), 4 start positioning (rising edge), 5
// handshake. Transmit PDO 1 (2 bytes) is the status, sent on every change: bit 0 powered
// (power bit and no error), 1 in position, 2 homed, 3 error, 5 handshake answer: set by
// a handshake pulse (rising edge of control bit 5) and when a positioning completes,
// cleared when the drive takes a new target (rising edge of bit 4).
//
// As the drive, it positions only with its power stage on (control bit 0, no error) and,
// for an absolute move, homed; a start refused for either leaves position, in-position
// and handshake as they were and counts in RefusedStarts(). A move is relative when the
// reset mask 0x2303:1 has bit 1 set, absolute otherwise. Switching the power stage off
// stops a running move where it is. Homing runs with the power stage off, as the client
// homes.
//
// Homing takes HomingDurationMs (negative: never completes) and clears the homed bit
// while it runs; positioning takes MoveDurationMs and moves to the target 0x2301:1
// (0.1 um). Errors are injected by the test; a reset clears them (0x603F then reads 1,
// "No Error").
//
// Objects (index:sub, bytes): 0x03E8:0 4; 0x2020:2 1 (=1); 0x2021:2 1 (=4); 0x2022:0 4
// current position; 0x2100:1..7 and 0x2101:1..5 2; 0x2200:0 object request (write,
// 8 bytes: op 1 read / 2 write, object (2), sub-index, value (4)); 0x2201:0 its answer
// (read: status 0 ok / 1 no such object, object (2), sub-index, and for a read the value
// (4)); 0x2301:1 and 0x2301:32 4; 0x2302:1..5 2 (0x2302:2 follows the speed written to
// 0x2302:1); 0x2303:1..2 2; 0x2305:5 2; 0x2306:1..4 4; 0x603F:0 2; 0x6040:0 2; 0x6041:0
// 2 (status bits 0..3, 5, and 4 "write position allowed"); 0x6064:0 4 actual position;
// 0x6100:1 2 inputs; 0x6300:1 2 outputs. Compax3 objects of the object request: 0x866:1
// to 0x866:6, all 0 at start.
//
// Threads: as CanNodeSim.
#pragma once
#include <cstdint>
#include <map>
#include <vector>
#include "sim/can/CanNodeSim.h"

namespace sim {

class Compax3DriveSim : public CanNodeSim {
 public:
  static constexpr uint8_t kPower = 0x01, kRelease = 0x02, kHome = 0x04, kReset = 0x08, kStart = 0x10,
                           kHandshake = 0x20;
  static constexpr uint8_t kStatusPowered = 0x01, kStatusInPosition = 0x02, kStatusHomed = 0x04,
                           kStatusError = 0x08, kStatusHandshake = 0x20;

  Compax3DriveSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId);
  ~Compax3DriveSim() override;

  void SetHomingDurationMs(int64_t ms);
  void SetMoveDurationMs(int64_t ms);
  // Sets the error bit and code (0x603F); the code of the second axis goes to 0x2305:5.
  void InjectError(uint16_t code);
  void InjectErrorXB(uint16_t code);
  void SetHomed(bool homed);
  void SetInputs(uint16_t inputs);

  uint8_t ControlBits() const;
  uint8_t StatusBits() const;
  // Every control byte received, in order.
  std::vector<uint8_t> ControlHistory() const;
  int32_t Position() const;
  uint32_t HomingStarts() const;
  uint32_t PositioningStarts() const;
  uint32_t RefusedStarts() const;
  int32_t C3Object(uint16_t object, uint8_t subIndex) const;
  void SetC3Object(uint16_t object, uint8_t subIndex, int32_t value);

 protected:
  void OnRxPdo(int n, const CanFrame& frame) override;
  void OnTick(int64_t nowMs) override;
  void OnNmtCommand(uint8_t command) override;
  uint32_t OnSdoRead(uint16_t index, uint8_t subIndex, std::string& value, bool exists) override;
  uint32_t OnSdoWrite(uint16_t index, uint8_t subIndex, const std::string& value) override;

 private:
  void PublishStatus();
  uint8_t ComputeStatus() const;

  int64_t homingDurationMs_ = 20;
  int64_t moveDurationMs_ = 0;
  uint8_t control_ = 0;
  bool homed_ = false;
  bool homing_ = false;
  int64_t homingEnd_ = 0;
  bool inPosition_ = true;
  bool moving_ = false;
  int64_t moveEnd_ = 0;
  int32_t position_ = 0;
  int32_t target_ = 0;
  bool error_ = false;
  bool handshake_ = false;
  uint16_t errorCode_ = 1;
  uint16_t errorCodeXB_ = 0;
  uint8_t lastStatus_ = 0xFF;
  std::vector<uint8_t> history_;
  uint32_t homingStarts_ = 0;
  uint32_t positioningStarts_ = 0;
  uint32_t refusedStarts_ = 0;
  std::map<uint32_t, int32_t> c3Objects_;
};

}  // namespace sim
