/*
 * Checks each guarded call against the engine before it reaches the drive. Guard throws for a
 * handle without a module and otherwise reports whether the motor's bus is simulated. Motion calls
 * use that result to choose between a fixed answer and the drive, while the others drop it and
 * forward. The engine is asked anew on each call, so a bus that falls back changes the answers
 * from the next call on.
 */
#include "fieldio/MotorXYProxy.h"

#include "app/Error.h"
#include "fieldio/IOEngine.h"

// A null motor is accepted here with type 0 and refused only by the first guarded call. The type
// is read once and not refreshed.
MotorXYProxy::MotorXYProxy(Motor* motor, IOEngine* engine, int handle)
    : Motor(motor != nullptr ? motor->GetMotorType() : 0), motor_(motor), engine_(engine),
      handle_(handle) {}

bool MotorXYProxy::Guard() {
  // The order matters: the null tests protect the engine call, and a missing module throws even
  // when the engine simulates.
  if (motor_ == nullptr || engine_ == nullptr || !engine_->IsModuleInstalled(handle_))
    throw Error(214, "MotorXYProxy", Error::FATAL);
  return engine_->IsSimulating(handle_);
}

bool MotorXYProxy::IsPosReady() { return Guard() ? true : motor_->IsPosReady(); }
int32_t MotorXYProxy::GetErrorCode() { return Guard() ? 0 : motor_->GetErrorCode(); }
void MotorXYProxy::Reset() {
  if (!Guard()) motor_->Reset();
}
bool MotorXYProxy::IsMotorCalibrated() { return Guard() ? true : motor_->IsMotorCalibrated(); }
// A simulated move is not remembered, so the position reads 0 even after SetPosition returned
// true.
int32_t MotorXYProxy::GetCurrentPos() { return Guard() ? 0 : motor_->GetCurrentPos(); }
int32_t MotorXYProxy::GetVMax() { return Guard() ? 0 : motor_->GetVMax(); }
int32_t MotorXYProxy::GetSMVersion() { return Guard() ? 0 : motor_->GetSMVersion(); }
void MotorXYProxy::SetPosition(double position, int32_t speed, int32_t mode) {
  if (!Guard()) motor_->SetPosition(position, speed, mode);
}
bool MotorXYProxy::SetPosition(double position, int32_t mode) {
  return Guard() ? true : motor_->SetPosition(position, mode);
}
void MotorXYProxy::SetActive(bool active) {
  // Called only for its throw, which also ensures that the motor is not null on the next line.
  Guard();
  motor_->SetActive(active);
}
bool MotorXYProxy::GetIsActive() {
  Guard();
  return motor_->GetIsActive();
}
// In simulation this stays false even after SetPower(true).
bool MotorXYProxy::GetPower() { return Guard() ? false : motor_->GetPower(); }
void MotorXYProxy::SetPower(bool on) {
  if (!Guard()) motor_->SetPower(on);
}
void MotorXYProxy::Calibrate() {
  if (!Guard()) motor_->Calibrate();
}
bool MotorXYProxy::WaitComplete(int32_t timeoutMs) {
  // In simulation the timeout plays no part: the answer comes without waiting.
  return Guard() ? true : motor_->WaitComplete(timeoutMs);
}
bool MotorXYProxy::GetMotorParameterTable(ParameterTable& table) {
  Guard();
  return motor_->GetMotorParameterTable(table);
}
bool MotorXYProxy::SetMotorParamAtIndex(int32_t row, std::string_view valueText,
                                        ParameterTable& table) {
  Guard();
  return motor_->SetMotorParamAtIndex(row, valueText, table);
}
int32_t MotorXYProxy::SetMotorTableOnline(bool online, ParameterTable& table) {
  Guard();
  return motor_->SetMotorTableOnline(online, table);
}
int32_t MotorXYProxy::SaveMotorParameterTable(ParameterTable& table) {
  Guard();
  return motor_->SaveMotorParameterTable(table);
}
int32_t MotorXYProxy::SaveAsMotorParameterTable(std::string_view fileName, ParameterTable& table) {
  Guard();
  return motor_->SaveAsMotorParameterTable(fileName, table);
}
void MotorXYProxy::SetSpeed(int32_t speed) {
  if (!Guard()) motor_->SetSpeed(speed);
}
double MotorXYProxy::GetStepTime(double distance, double speedLimit) {
  Guard();
  return motor_->GetStepTime(distance, speedLimit);
}
bool MotorXYProxy::GetSpeedChangeParameter(int32_t value, int32_t& first, int32_t& second) {
  Guard();
  return motor_->GetSpeedChangeParameter(value, first, second);
}
void MotorXYProxy::GetStateDescription(std::string& text) {
  // Without Guard the null test has to stand here; a null motor leaves the text unchanged.
  if (motor_ != nullptr) motor_->GetStateDescription(text);
}
