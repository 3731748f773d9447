// MotorXYProxy: the guard through which the heads and automations hold a drive. IOEngine
// makes one per installed motor and owns it with the motor (the proxy does not own the
// motor).
//
// Guarded operations first ask IOEngine::IsModuleInstalled(handle) and throw Error 214
// (FATAL) "MotorXYProxy" when the record has no module. When the motor's bus is
// simulated (IOEngine::IsSimulating(handle): the whole engine runs without buses, or the
// motor's own bus has fallen back), the motion operations answer at once without
// touching the drive: IsPosReady, IsMotorCalibrated, WaitComplete and SetPosition
// (position, mode) true; GetErrorCode, GetCurrentPos, GetVMax, GetSMVersion 0; GetPower
// false; Reset, SetPosition (position, speed, mode), SetPower, Calibrate and SetSpeed do
// nothing. SetActive, GetIsActive, the parameter-table operations, GetStepTime and
// GetSpeedChangeParameter always reach the drive. GetMotorVersion and GetScale keep the
// Motor defaults (Error 10000) and GetErrorText the empty text, whatever the drive
// implements; GetStateDescription forwards without the guard. Errors of the drive pass
// through unchanged.
//
// No state beyond its three fields and no lock: callable from any thread the drive
// allows.
#pragma once
#include "fieldio/Motor.h"

class IOEngine;

class MotorXYProxy : public Motor {
 public:
  // REQUIRES: motor and engine outlive the proxy. Copies the motor's GetMotorType.
  MotorXYProxy(Motor* motor, IOEngine* engine, int handle);
  ~MotorXYProxy() override = default;

  using Motor::SetPosition;

  bool IsPosReady() override;
  int32_t GetErrorCode() override;
  void Reset() override;
  bool IsMotorCalibrated() override;
  int32_t GetCurrentPos() override;
  int32_t GetVMax() override;
  int32_t GetSMVersion() override;
  void SetPosition(double position, int32_t speed, int32_t mode) override;
  bool SetPosition(double position, int32_t mode) override;
  void SetActive(bool active) override;
  bool GetIsActive() override;
  bool GetPower() override;
  void SetPower(bool on) override;
  void Calibrate() override;
  bool WaitComplete(int32_t timeoutMs) override;
  bool GetMotorParameterTable(ParameterTable& table) override;
  bool SetMotorParamAtIndex(int32_t row, std::string_view valueText, ParameterTable& table) override;
  int32_t SetMotorTableOnline(bool online, ParameterTable& table) override;
  int32_t SaveMotorParameterTable(ParameterTable& table) override;
  int32_t SaveAsMotorParameterTable(std::string_view fileName, ParameterTable& table) override;
  void SetSpeed(int32_t speed) override;
  double GetStepTime(double distance, double speedLimit) override;
  bool GetSpeedChangeParameter(int32_t value, int32_t& first, int32_t& second) override;
  void GetStateDescription(std::string& text) override;

  int GetHandle() const { return handle_; }
  Motor* GetMotor() const { return motor_; }

 private:
  // Throws 214 "MotorXYProxy" unless the handle's record has a module; then tells
  // whether the motor's bus is simulated.
  bool Guard();

  Motor* motor_;
  IOEngine* engine_;
  int handle_;
};
