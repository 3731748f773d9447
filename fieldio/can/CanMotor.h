// CanMotor: one Parker Compax3 servo axis on its CAN node (the X axes XA and XB of the
// head carriage, possibly coupled as a gantry, or the Y axes Y1 and Y2). Commands and
// status bits travel in the node's first PDO pair, everything else (positions, speeds,
// ramps, offsets, error codes, parameters) through its SDO client 1. Always used
// through a MotorXYProxy; IOEngine's installation of type 12 builds it from a
// CANMOTORCONFIG.
//
// Control bits (output PDO 1): 0 power stage on, 1 release (200 ms after power on), 2
// start homing, 3 reset (error acknowledge), 4 start positioning, 5 handshake pulse.
// Status bits (input PDO 1): 0 powered, 1 in position, 2 homed, 3 error, 5 handshake
// answer.
//
// Units: positions in micrometres at the interface, written to the drive in 0.1 um
// (millimetres x 10000); speed in tenths (scale code 1). Values scaled with a scale
// code are checked against +-3276 first (1711 FATAL reported, written anyway).
//
// Object request (the parameter table's access-5 rows): a segmented write to 0x2200:0
// of [op, object (2 bytes LE), sub-index, value (4 bytes LE)] with op 1 read, 2 write,
// then a segmented read of 0x2201:0 giving [status (0 ok), object, sub-index] and, for a
// read, the value (4 bytes LE); an answer without a value reads as 0.
//
// Failures: a failed CAN call is reported (1711 WARNING "<name> <CAN error text> -
// <operation> (CanMotor)") and the operation goes on; SetPosition, SetPower, Home and
// Calibrate throw Error 1711, a homing time-out Error 1707. An inactive motor (not
// configured active, or a CAN object missing) makes no bus traffic.
//
// Waits (pulses, settling, polls) go through a platform::DrivePacer; each wait that the drive
// could leave open has a bound (kMotorTestWaitMs, kHomingDropMs) so a silent drive
// cannot hang its thread.
//
// Threads: no lock; one owner thread drives the motor. The waits are alertable.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include "app/IOConfigRecords.h"
#include "fieldio/Motor.h"
#include "fieldio/can/canopen/CanError.h"

class CanBusManager;
class CCanSdoClient;
class CDigitalInput;
class CDigitalOutput;
namespace platform {
class DrivePacer;
}
class ParameterTable;

// What IOEngine hands to a CanMotor: the motor record ("MotorModule" is the axis,
// "Offset" the gantry offset, name the path and name) and the node's CAN objects.
struct CANMOTORCONFIG {
  MOTORCONFIG motor;
  int32_t node = 0;
  CCanSdoClient* sdoClient = nullptr;
  CDigitalInput* statusInput = nullptr;
  CDigitalOutput* controlOutput = nullptr;
};

// The record of a drive on node: the motor description and the node's SDO client 1,
// digital input 1 and digital output 1 from manager (null where missing).
CANMOTORCONFIG MakeCanMotorConfig(const MOTORCONFIG& motor, int32_t node, CanBusManager& manager);

class CanMotor : public Motor {
 public:
  enum Axis : int32_t { XA = 1, XB = 2, Y1 = 3, Y2 = 4 };
  // Control and status bits.
  static constexpr uint32_t kBitPower = 0, kBitRelease = 1, kBitHome = 2, kBitReset = 3, kBitStart = 4,
                            kBitHandshake = 5;
  static constexpr uint32_t kStatusPowered = 0, kStatusInPosition = 1, kStatusHomed = 2, kStatusError = 3,
                            kStatusHandshake = 5;
  static constexpr int32_t kMaxSpeed = 1000;
  static constexpr double kScaleLimit = 3276;
  static constexpr int64_t kPulseMs = 50;
  static constexpr int64_t kReleaseDelayMs = 200;
  static constexpr int64_t kHomingPollMs = 100;
  static constexpr int64_t kHomingTimeoutMs = 60000;
  // Bound of the wait for the homed bit to drop at the start of homing (a drive that
  // homes faster than one poll never shows it dropped).
  static constexpr int64_t kHomingDropMs = 2000;
  // Bound of each wait of the motor test.
  static constexpr int64_t kMotorTestWaitMs = 60000;
  static constexpr uint16_t kNoError = 0x0001;
  static constexpr uint16_t kPowerStageOff = 0x5491;

  // Reads "HardwareType" (Heads\FirstHead\Trigger) and "C3OffsetSize[byte]", for
  // "Version" 3 the "C3..." ramps (missing ones written back), then, active with all CAN
  // objects, initialises the drive and runs the motor test of "MotorTests". pacer: null
  // for platform::DrivePacer::Default(); not owned.
  explicit CanMotor(const CANMOTORCONFIG& config, platform::DrivePacer* pacer = nullptr);
  // Switches release and power off (failures ignored).
  ~CanMotor() override;

  using Motor::SetPosition;

  // MotorXYInterface.
  int32_t GetErrorCode() override;
  void Reset() override;
  bool IsMotorCalibrated() override;
  int32_t GetCurrentPos() override;
  int32_t GetVMax() override;
  int32_t GetSMVersion() override { return 2; }
  void SetPosition(double micrometres, int32_t speed, int32_t mode) override;
  bool SetPosition(double micrometres, int32_t mode) override;
  void SetActive(bool active) override { active_ = active; }
  bool GetIsActive() override { return active_; }
  bool GetPower() override;
  void SetPower(bool on) override;
  void Calibrate() override;
  bool WaitComplete(int32_t timeoutMs) override;
  int32_t GetMotorVersion() override { return motorVersion_; }
  bool GetMotorParameterTable(ParameterTable& table) override;
  bool SetMotorParamAtIndex(int32_t row, std::string_view valueText, ParameterTable& table) override;
  void SetSpeed(int32_t speed) override;
  std::string GetErrorText(int32_t code) override;
  double GetStepTime(double distance, double speedLimit) override;
  bool GetSpeedChangeParameter(int32_t speedChange, int32_t& timeMs, int32_t& distance) override;
  void GetStateDescription(std::string& text) override;

  // Compax3 operations.
  uint16_t ReadErrorCode();
  uint16_t ReadErrorCodeXB();
  std::string GetAxisName() const;
  bool WritePosition(double millimetres);
  bool WriteSpeed(int32_t speed);
  bool SetRamp(int32_t acceleration, int32_t deceleration);
  bool IsActiveFor(int32_t) const { return active_; }
  bool SetJerk(int32_t jerk, int32_t decJerk);
  bool Home();
  bool HasError();
  bool ClearError();
  bool ReportError();
  bool Handshake();
  bool IsInPosition();

  double GetJerk() const { return jerk_ / 1000.0; }
  double GetDecJerk() const { return decJerk_ / 1000.0; }
  double GetAcceleration() const { return acceleration_ / 1000.0; }
  double GetDeceleration() const { return deceleration_ / 1000.0; }

  int32_t Axis() const { return axis_; }
  bool Calibrated() const { return calibrated_; }
  bool Gantry() const { return gantry_; }
  int32_t Offset() const { return offset_; }
  int32_t OffsetReadBack() const { return offsetReadBack_; }
  uint32_t OffsetSize() const { return offsetSize_; }
  int32_t ActualSpeed() const { return actualSpeed_; }
  int32_t ManualSpeed() const { return manualSpeed_; }
  bool UsesEnableMaskOne() const { return useEnableMaskOne_; }

  // value x 10^(code & 31), or x 2^(code & 31) with bit 5 of code, cut to an integer;
  // a value outside +-3276 is reported (1711 FATAL) and scaled anyway.
  static int32_t ScaleValue(double value, int32_t code);

 private:
  void ReportCanError(CanError code, const std::string& operation) const;
  bool Status(uint32_t bit);
  bool SetBit(uint32_t bit, bool state, const char* label);
  void Pulse(uint32_t bit, const char* label);
  bool ObjectRequestRead(uint16_t object, uint8_t subIndex, int32_t& value);
  bool ObjectRequestWrite(uint16_t object, uint8_t subIndex, int32_t value);
  void MotorTest();
  bool WaitStatus(uint32_t bit, bool state, int64_t pollMs, int64_t boundMs);
  bool ReadSpeedScale(const char* label);

  const ParameterTable& parameterTable_;
  CCanSdoClient* const sdoClient_;
  CDigitalInput* const statusInput_;
  CDigitalOutput* const controlOutput_;
  platform::DrivePacer& pacer_;
  const std::string motorName_;
  const int32_t axis_;
  bool active_;
  bool useEnableMaskOne_ = false;
  int32_t motorVersion_ = 4711;
  int32_t lastTarget_ = INT32_MIN;
  bool calibrated_ = false;
  const bool gantry_;
  int32_t actualSpeed_ = 0;
  int32_t maxSpeed_ = kMaxSpeed;
  int32_t manualSpeed_ = 0;
  int32_t acceleration_ = 0;
  int32_t deceleration_ = 0;
  int32_t jerk_ = 0;
  int32_t decJerk_ = 0;
  uint32_t offsetSize_ = 2;
  int32_t offset_ = 0;
  int32_t offsetReadBack_ = 0;
};
