// TableRecordingDrive: a drive for head tests whose moves, power and calibration are a
// simulated drive's and whose parameter-table operations are recorded in a CallLog
// ("MotorX.SetMotorTableOnline(true, 3)", the last value the record's axis), with the
// answers the test sets. Header-only, tests only.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include "app/ParameterTable.h"
#include "fieldio/MotorXYInterface.h"
#include "tests/support/MotorDriveSim.h"
#include "tests/support/CallLog.h"

class TableRecordingDrive final : public MotorXYInterface {
 public:
  TableRecordingDrive(std::string name, MotorDriveSim& drive, std::shared_ptr<CallLog> log)
      : name_(std::move(name)), drive_(drive), log_(std::move(log)) {}

  bool IsPosReady() override { return drive_.IsPosReady(); }
  int32_t GetErrorCode() override { return errorCode.load(); }
  void Reset() override { drive_.Reset(); }
  bool IsMotorCalibrated() override { return drive_.IsMotorCalibrated(); }
  int32_t GetCurrentPos() override { return drive_.GetCurrentPos(); }
  int32_t GetVMax() override { return drive_.GetVMax(); }
  int32_t GetSMVersion() override { return drive_.GetSMVersion(); }
  void SetPosition(double position, int32_t speed, int32_t mode) override { drive_.SetPosition(position, speed, mode); }
  bool SetPosition(double position, int32_t mode) override { return drive_.SetPosition(position, mode); }
  void SetActive(bool active) override { drive_.SetActive(active); }
  bool GetIsActive() override { return drive_.GetIsActive(); }
  bool GetPower() override { return drive_.GetPower(); }
  void SetPower(bool on) override { drive_.SetPower(on); }
  void Calibrate() override { drive_.Calibrate(); }
  bool WaitComplete(int32_t timeoutMs) override { return drive_.WaitComplete(timeoutMs); }
  int32_t GetMotorVersion() override { return drive_.GetMotorVersion(); }
  bool GetMotorParameterTable(ParameterTable& table) override {
    log_->Add(FormatCall(name_, "GetMotorParameterTable", table.axis));
    table.entries.resize(2);
    return true;
  }
  // Rows 0 and 1 exist; another row is refused as the drives refuse it.
  bool SetMotorParamAtIndex(int32_t row, std::string_view valueText, ParameterTable& table) override {
    if (row < 0 || row > 1) throw std::invalid_argument("row " + std::to_string(row));
    log_->Add(FormatCall(name_, "SetMotorParamAtIndex", row, valueText, table.unitMode, table.axis));
    return true;
  }
  int32_t SetMotorTableOnline(bool online, ParameterTable& table) override {
    log_->Add(FormatCall(name_, "SetMotorTableOnline", online, table.axis));
    return 1;
  }
  int32_t SaveMotorParameterTable(ParameterTable& table) override {
    log_->Add(FormatCall(name_, "SaveMotorParameterTable", table.axis));
    return 1;
  }
  int32_t SaveAsMotorParameterTable(std::string_view fileName, ParameterTable& table) override {
    log_->Add(FormatCall(name_, "SaveAsMotorParameterTable", fileName, table.axis));
    return 1;
  }
  void SetSpeed(int32_t speed) override { drive_.SetSpeed(speed); }
  int32_t GetScale() override { return drive_.GetScale(); }
  std::string GetErrorText(int32_t code) override { return "text of " + std::to_string(code); }
  double GetStepTime(double distance, double speedLimit) override { return drive_.GetStepTime(distance, speedLimit); }
  bool GetSpeedChangeParameter(int32_t value, int32_t& first, int32_t& second) override {
    return drive_.GetSpeedChangeParameter(value, first, second);
  }
  int32_t GetMotorType() override { return drive_.GetMotorType(); }
  void GetStateDescription(std::string& text) override { text = name_ + " state"; }

  std::atomic<int32_t> errorCode{0};

 private:
  const std::string name_;
  MotorDriveSim& drive_;
  std::shared_ptr<CallLog> log_;
};
