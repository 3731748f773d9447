// Motor: the defaulting base of every concrete drive. Each optional operation refuses
// with Error 10000 (FATAL) whose info is the operation's name
// ("MotorXYInterface::GetScale"), so a drive overrides only what it supports and callers
// that probe an optional operation catch Error 10000. The two SetPosition forms stay pure.
#pragma once
#include "fieldio/MotorXYInterface.h"

class Motor : public MotorXYInterface {
 public:
  explicit Motor(int32_t motorType = 0) : motorType_(motorType) {}
  ~Motor() override = default;

  using MotorXYInterface::SetPosition;

  bool IsPosReady() override;
  int32_t GetErrorCode() override;
  void Reset() override;
  bool IsMotorCalibrated() override;
  int32_t GetCurrentPos() override;
  int32_t GetVMax() override;
  int32_t GetSMVersion() override;
  void SetActive(bool active) override;
  bool GetIsActive() override;
  bool GetPower() override;
  void SetPower(bool on) override;
  void Calibrate() override;
  bool WaitComplete(int32_t timeoutMs) override;
  int32_t GetMotorVersion() override;
  bool GetMotorParameterTable(ParameterTable& table) override;
  bool SetMotorParamAtIndex(int32_t row, std::string_view valueText, ParameterTable& table) override;
  int32_t SetMotorTableOnline(bool online, ParameterTable& table) override;
  int32_t SaveMotorParameterTable(ParameterTable& table) override;
  int32_t SaveAsMotorParameterTable(std::string_view fileName, ParameterTable& table) override;
  void SetSpeed(int32_t speed) override;
  int32_t GetScale() override;
  // The empty text.
  std::string GetErrorText(int32_t code) override;
  double GetStepTime(double distance, double speedLimit) override;
  bool GetSpeedChangeParameter(int32_t value, int32_t& first, int32_t& second) override;
  // motorType.
  int32_t GetMotorType() override;
  // Leaves text as it is.
  void GetStateDescription(std::string& text) override;

 protected:
  int32_t motorType_;
};
