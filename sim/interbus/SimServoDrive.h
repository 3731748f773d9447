// SimServoDrive: a servo controller on the ring with four process-data words in each
// direction. The master writes an 8-byte command block at word nodeOut and toggles bit 0
// of its first byte; the drive executes the command and echoes the toggle in its 8-byte
// status block at word nodeIn.
//
// Command block: [0] control (bit 0 toggle), [1] command code, [2..3] parameter number
// (low byte first), [4..7] value (high byte first).
// Status block: [0] bit 0 echoed toggle, bit 2 drive error; [1] bit 2 power stage on,
// bit 3 calibrated; [2..3] error code (low byte first); [4..7] value (high byte first).
//
// Commands: 1 reset (clears the error), 6 read a value (parameter 9 position, 12 maximum
// speed, 465 software version), 7 write a value (parameter 13 speed), 32/33 power off/on,
// 34 Z-pulse test, 51/52 reference run (the status value then holds the measured
// offset), 54..57 move to the value. Moves and reference runs echo after the motion delay,
// everything else at the next input read.
//
// As the drive, it moves and runs a reference only with its power stage on and its enable
// input on (SetEnabled; on at start) and no error standing: otherwise the command is
// echoed at once with the drive error RefusalCode() set (10 unless SetRefusalCode) and
// the axis stays where it is. A move also needs the axis referenced (calibrated): an
// unreferenced drive answers a move with UnreferencedCode() (144, the drive's failed
// reference run, unless SetUnreferencedCode). Power off, the enable dropping or a drive
// error stops a running motion where it is and echoes its command at once.
//
// Stepped motion (SetStepped(true)): a move no longer ends after the motion delay; the
// one who keeps time (the simulated world) reads it with Stepped() and reports where the
// axis is with ReportStepped(); the move's command is echoed when it reports arrival.
// Positions are the drive's raw units, speeds the raw value of command 7.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/interbus/SimBusDevice.h"

namespace interbus_sim {

class SimServoDrive final : public SimBusDevice {
 public:
  struct Command {
    uint8_t control;
    uint8_t code;
    uint16_t parameter;
    int32_t value;
  };

  SimServoDrive(int nodeIn, int nodeOut);

  void OnOutputs(const uint8_t* outputs, int64_t nowMs) override;
  void UpdateInputs(uint8_t* inputs, int64_t nowMs) override;

  // Setup.
  void SetMotionDelayMs(int64_t ms);
  // False: commands are taken but never echoed.
  void SetEchoing(bool on);
  void SetPosition(int32_t raw);
  void SetMaximumSpeed(int32_t raw);
  void SetSoftwareVersion(int32_t version);
  void SetMeasuredOffset(int32_t offset);
  void SetCalibrated(bool on);
  // A drive error: the error bit and the code, until a reset command.
  void SetDriveError(uint16_t code);
  // The power stage as the drive starts with it (commands 32/33 switch it later).
  void SetPower(bool on);
  // The drive's enable input.
  void SetEnabled(bool on);
  void SetRefusalCode(uint16_t code);
  uint16_t RefusalCode() const;
  void SetUnreferencedCode(uint16_t code);
  uint16_t UnreferencedCode() const;

  // Stepped motion.
  void SetStepped(bool on);
  struct SteppedMove {
    uint64_t serial = 0;  // counts the moves started; 0 before the first
    bool moving = false;
    int32_t target = 0;
    int32_t speed = 0;     // raw, as the last command 7 set it
    int32_t position = 0;  // where the drive stands (last report or set)
  };
  SteppedMove Stepped() const;
  // The axis stands at position; arrived ends the move with that serial (a newer move,
  // or one already ended by power, enable or error, goes on or stays ended).
  void ReportStepped(uint64_t serial, int32_t position, bool arrived);

  // From now on Commands() holds at most the last `commands` commands (a drive that a
  // long run commands stays bounded); 0 keeps all, the default.
  void LimitRecords(size_t commands);

  // State.
  std::vector<Command> Commands() const;
  int32_t Position() const;
  int32_t Speed() const;
  bool Power() const;
  bool Calibrated() const;
  bool Enabled() const;
  uint16_t DriveError() const;
  // Moves and reference runs refused so far.
  uint32_t Refused() const;
  int NodeIn() const { return nodeIn_; }
  int NodeOut() const { return nodeOut_; }

 private:
  void Execute(const Command& command);
  void Finish();

  const int nodeIn_;
  const int nodeOut_;
  mutable std::mutex mutex_;
  bool seenToggle_ = false;   // bit 0 of the last control byte seen
  bool echoToggle_ = false;   // bit 0 as the status shows it
  bool echoing_ = true;
  bool pending_ = false;
  bool pendingToggle_ = false;
  int64_t dueMs_ = 0;
  int64_t motionDelayMs_ = 0;
  int32_t position_ = 0;
  int32_t target_ = 0;
  bool moving_ = false;
  bool referencing_ = false;
  int32_t maximumSpeed_ = 1'000'000;
  int32_t version_ = 0x0310;
  int32_t speed_ = 0;
  int32_t measuredOffset_ = 0;
  int32_t value_ = 0;         // the status block's value
  int32_t pendingValue_ = 0;
  bool power_ = false;
  bool calibrated_ = false;
  uint16_t error_ = 0;
  bool enabled_ = true;
  uint16_t refusalCode_ = 10;
  uint16_t unreferencedCode_ = 144;
  bool stepped_ = false;
  uint64_t moveSerial_ = 0;
  uint32_t refused_ = 0;
  std::vector<Command> commands_;  // may hold up to twice the limit: trimmed in halves
  size_t commandLimit_ = 0;        // 0: none
};

}  // namespace interbus_sim
