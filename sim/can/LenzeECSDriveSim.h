// LenzeECSDriveSim: a simulated Lenze ECS servo drive with position firmware on its CAN
// node, for the LenzeCANModule tests and the simulated machine.
//
// Receive PDO 1 (2 bytes) is the control word; the drive takes it at each SYNC, as
// the real drive does: bits 4 to 7 profile number, 8 start (rising edge starts the
// profile), 9 cleared before commands, 11 error reset (while set), 12 and 13 jog.
// Status word 0x5032 (also sent in transmit PDO 1 on changes): bit 1 no error, 4 ready,
// 6 to 9 the active profile, 10 error, 12 moving, 14 position firmware running.
//
// The drive's enable input (SetEnabled, on at start) is honoured as on the drive: while
// it is off the drive is not ready (status bit 4 clear), starts no profile and stops a
// running one; RefusedStarts() counts the starts it ignored.
//
// Objects (sub-index 0 unless said, 32-bit fixed point raw = value x 10000 unless
// said): 0x5032 status (plain bits); 0x5055 operating mode (plain); 0x5061 drive error;
// 0x5414 actual position; text codes 22462 application text, 0x5F31 production date,
// 0x5F36 software date, 0x5F37 software code, each with its text at sub-index 0 and its
// length in bytes (plain) at sub-index 1; 0x5F33 serial number; 0x5F78 control word
// (plain); 0x5F9C firmware version; 0x5FA2 drive identification; 0x5FFC save command;
// the profile tables 0x53E8, 0x53E7, 0x53E6, 0x53E5, 0x53E3, 0x537F, 0x531B, 0x52B7,
// 0x5253, 0x51EF with the profile 1 to 15 as sub-index.
//
// Threads: as CanNodeSim.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "sim/can/CanNodeSim.h"

namespace sim {

class LenzeECSDriveSim : public CanNodeSim {
 public:
  static constexpr uint16_t kProfileIndices[10] = {0x53E8, 0x53E7, 0x53E6, 0x53E5, 0x53E3,
                                                   0x537F, 0x531B, 0x52B7, 0x5253, 0x51EF};
  static constexpr uint16_t kApplicationText = 22462;

  LenzeECSDriveSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId,
                   std::string applicationText = "ECSPos_A 1.3");
  ~LenzeECSDriveSim() override;

  void SetMoveDurationMs(int64_t ms);
  void SetDriveError(int32_t error);
  void SetText(uint16_t index, const std::string& text);
  void SetEnabled(bool enabled);
  uint32_t RefusedStarts() const;
  // The control word taken at each SYNC, in order.
  std::vector<uint16_t> SyncLog() const;
  uint16_t ControlWord() const;
  uint16_t StatusWord() const;
  int ActiveProfile() const;
  // A profile parameter as raw fixed point (parameter 0 to 9, profile 1 to 15).
  uint32_t ProfileRaw(int parameter, int profile) const;
  void SetProfileRaw(int parameter, int profile, uint32_t raw);

 protected:
  void OnRxPdo(int n, const CanFrame& frame) override;
  void OnSync() override;
  void OnTick(int64_t nowMs) override;
  uint32_t OnSdoRead(uint16_t index, uint8_t subIndex, std::string& value, bool exists) override;
  uint32_t OnSdoWrite(uint16_t index, uint8_t subIndex, const std::string& value) override;

 private:
  uint16_t ComputeStatus() const;
  void PublishStatus();

  uint16_t received_ = 0;  // last receive PDO 1
  uint16_t control_ = 0;   // taken at the last SYNC
  std::vector<uint16_t> syncLog_;
  int activeProfile_ = 0;
  bool moving_ = false;
  int64_t moveEnd_ = 0;
  int targetProfile_ = 0;
  int64_t moveDurationMs_ = 0;
  int32_t driveError_ = 0;
  uint32_t positionRaw_ = 0;
  uint16_t lastStatus_ = 0xFFFF;
  bool enabled_ = true;
  uint32_t refusedStarts_ = 0;
};

}  // namespace sim
