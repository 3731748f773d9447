// MotorXYInterface: every axis motor of the machine (the linear motors of the heads, the
// drives of the automations) is driven through this interface. Concrete drives derive
// from Motor, which refuses every optional operation; IOEngine hands each drive out
// wrapped in a MotorXYProxy. Serialising the motion commands of one axis is the caller's
// or the drive's concern; the interface takes no lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

class ParameterTable;  // the service GUI's table of drive parameters

class MotorXYInterface {
 public:
  MotorXYInterface() = default;
  MotorXYInterface(const MotorXYInterface&) = delete;
  MotorXYInterface& operator=(const MotorXYInterface&) = delete;

  // The target position is reached.
  virtual bool IsPosReady() = 0;
  // The drive's error code, 0 for none.
  virtual int32_t GetErrorCode() = 0;
  // Clears the drive's errors.
  virtual void Reset() = 0;
  virtual bool IsMotorCalibrated() = 0;
  // Position in drive units.
  virtual int32_t GetCurrentPos() = 0;
  // Maximum speed.
  virtual int32_t GetVMax() = 0;
  // Drive firmware version.
  virtual int32_t GetSMVersion() = 0;
  // Moves to position at the given speed.
  virtual void SetPosition(double position, int32_t speed, int32_t mode) = 0;
  // Moves to position at the drive's speed.
  virtual bool SetPosition(double position, int32_t mode) = 0;
  virtual void SetActive(bool active) = 0;
  virtual bool GetIsActive() = 0;
  // The power stage is enabled.
  virtual bool GetPower() = 0;
  virtual void SetPower(bool on) = 0;
  // Starts the reference run.
  virtual void Calibrate() = 0;
  // Waits at most timeoutMs for the motion to complete; true when it did.
  virtual bool WaitComplete(int32_t timeoutMs) = 0;
  virtual int32_t GetMotorVersion() = 0;
  virtual bool GetMotorParameterTable(ParameterTable& table) = 0;
  virtual bool SetMotorParamAtIndex(int32_t row, std::string_view valueText, ParameterTable& table) = 0;
  virtual int32_t SetMotorTableOnline(bool online, ParameterTable& table) = 0;
  virtual int32_t SaveMotorParameterTable(ParameterTable& table) = 0;
  virtual int32_t SaveAsMotorParameterTable(std::string_view fileName, ParameterTable& table) = 0;
  virtual void SetSpeed(int32_t speed) = 0;
  virtual int32_t GetScale() = 0;
  // The text of a drive error code.
  virtual std::string GetErrorText(int32_t code) = 0;
  // Travel time of a move of distance under the speed limit.
  virtual double GetStepTime(double distance, double speedLimit) = 0;
  // Time and distance of a speed change to value.
  virtual bool GetSpeedChangeParameter(int32_t value, int32_t& first, int32_t& second) = 0;
  // The drive family word (0 for an Interbus motor).
  virtual int32_t GetMotorType() = 0;
  // Fills text with a description of the drive state.
  virtual void GetStateDescription(std::string& text) = 0;
  virtual ~MotorXYInterface() = default;
};
