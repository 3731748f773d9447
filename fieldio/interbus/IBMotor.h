// IBMotor: a servo axis whose controller sits on the Interbus ring as four process-data
// words in each direction. A command is written into the 8-byte command block at
// "NodeOut" and issued by toggling bit 0 of its first byte; it is complete when the
// drive echoes that bit in its 8-byte status block at "NodeIn".
//
// Command block: [0] control (bit 0 the toggle), [1] command code, [2..3] parameter
// number (low byte first), [4..7] value (high byte first).
// Status block: [0] bit 0 the echoed toggle, bit 2 drive error; [1] bit 2 power stage
// on, bit 3 calibrated; [2..3] error code (low byte first); [4..7] value.
// Commands: 1 reset, 6 read (9 position, 12 maximum speed, 465 version), 7 write (13
// speed, value speed x 546.133 x scale), 32/33 power off/on, 51/52 reference run in
// direction 0/1 (value "Offset"), 54..57 move in mode 0..3 (value position x scale for
// a scale of 2 or 4), 34 Z-pulse test (default of "TestZPulseCommand").
//
// Waits refresh the inputs once per bus cycle (1000 / "InterbusFreq[Hz]" ms, program
// clock) until the toggles agree; with the error check a drive error then throws 1711
// FATAL "IBMotor::WaitCNCDoneBit <text 17000 filled with name, code and error text>".
// Time-outs throw Error 21 FATAL naming the motor and the operation. An inactive motor
// answers every query at once and sends nothing.
//
// Threads: one thread commands an axis at a time; every command holds the command lock
// and the master's access lock while it changes and sends the command block, so queries
// of other threads never see half a block.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/IOConfigRecords.h"
#include "fieldio/interbus/IBConversion.h"
#include "fieldio/Motor.h"

class IBMotor final : public Motor {
 public:
  static constexpr int32_t kWidth = 4;
  static constexpr double kSpeedFactor = 546.133;

  // Binds the blocks at config.nodeOut (output) and config.nodeIn (input), four words
  // each (Error 6 / 5 FATAL beyond the image, a WARNING and words of their own below
  // the offset).
  IBMotor(InterbusRef master, const MOTORCONFIG& config, float busFrequency);
  ~IBMotor() override = default;

  using Motor::SetPosition;

  bool IsPosReady() override;
  int32_t GetErrorCode() override;
  void Reset() override;
  bool IsMotorCalibrated() override;
  int32_t GetCurrentPos() override;
  int32_t GetVMax() override;
  int32_t GetSMVersion() override;
  // Sets the speed, then moves (54 + mode) without waiting.
  void SetPosition(double position, int32_t speed, int32_t mode) override;
  // MoveTo with the position rounded; true once the command went out.
  bool SetPosition(double position, int32_t mode) override;
  void SetActive(bool active) override { isActive_ = active; }
  bool GetIsActive() override { return isActive_.load(); }
  bool GetPower() override;
  void SetPower(bool on) override;
  // The reference run; for a gantry axis the drive's offset is compared with "Offset"
  // afterwards (1717 WARNING for no configured offset or a difference of 1001 or more).
  void Calibrate() override;
  bool WaitComplete(int32_t timeoutMs) override;
  // Only a speed that differs from the last one is sent.
  void SetSpeed(int32_t speed) override;
  double GetStepTime(double, double) override { return 0.0; }
  bool GetSpeedChangeParameter(int32_t, int32_t&, int32_t&) override { return false; }
  int32_t GetMotorType() override { return 0; }
  void GetStateDescription(std::string&) override {}

  // The language text of a drive error code (empty for unknown codes).
  std::string GetDriveErrorText(int32_t code);
  // Moves to position (drive speed read first when none is known yet) without waiting.
  void MoveTo(int32_t position, int32_t mode);
  // Issues a command and, with waitMs, waits for it; the drive's error code when its
  // error bit is set afterwards, else 0.
  int32_t SendCommand(uint8_t code, int32_t value, uint8_t byte2, uint8_t byte3, int32_t waitMs, bool checkError);
  // The status value, reported as 1717 INFO "%s Offsetvalue: %d".
  int32_t GetOffsetValue();
  // Polls until the drive echoed the toggle (true) or the time is up (false).
  bool WaitCNCDoneBit(int32_t timeoutMs, bool checkError);

  const std::string& Name() const { return name_; }
  int32_t PollIntervalMs() const;
  int32_t Target() const { return target_.load(); }
  int32_t ReachedTarget() const { return reachedTarget_.load(); }

  // Fills the placeholders of a language text (%s, %d, %i, %u in order) with the given
  // texts; the text comes from a file, so it is never used as a printf format.
  static std::string FillText(const std::string& text, std::initializer_list<std::string> values);

 private:
  // Writes code, parameter and value and toggles (clearControl: the other control bits
  // cleared), then sends the outputs.
  void Issue(uint8_t code, uint16_t parameter, int32_t value, bool clearControl = false);
  void Issue(uint8_t code, uint8_t byte2, uint8_t byte3, int32_t value, bool clearControl);
  std::shared_ptr<Interbus> Refresh();
  uint8_t Status(const Interbus* master, int32_t index) const { return statusBlock_.Read(master, index); }
  int32_t StatusValue(const Interbus* master) const;
  uint16_t StatusErrorCode(const Interbus* master) const;
  bool TogglesAgree(const Interbus* master) const;
  // Reads a drive value (command 6) with the 50 ms pause and an error-checked wait;
  // false at the time-out.
  bool ReadValue(uint16_t parameter, int32_t& value);
  int32_t Scaled(int64_t position) const;
  [[noreturn]] void TimedOut(const char* operation) const;

  const int32_t calibrationDirection_;
  InterbusRef master_;
  const float busFrequency_;
  const int32_t offset_;
  IBPlace commandBlock_;
  IBPlace statusBlock_;
  std::recursive_mutex commandLock_;
  const bool gantry_;
  std::atomic<int32_t> reachedTarget_{0};
  std::atomic<int32_t> target_{0};
  const int32_t scale_;
  std::atomic<int32_t> speed_{0};
  std::atomic<int32_t> lastSpeed_{0};
  std::atomic<int32_t> moveType_{-1};
  std::atomic<bool> isActive_;
  const std::string name_;
};
