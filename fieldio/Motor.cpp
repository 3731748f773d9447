/*
 * Gives a drive a throwing default for each operation it does not override. The refusing methods
 * pass their own name to one helper, which fixes the error code and level in a single place.
 * GetErrorText, GetMotorType and GetStateDescription answer without throwing.
 */
#include "fieldio/Motor.h"

#include "app/Error.h"

namespace {

// The noreturn attribute lets the methods with a result end without a return statement. The helper
// must therefore never come back to its caller.
[[noreturn]] void Refuse(const char* operation) { throw Error(10000, operation, Error::FATAL); }

}  // namespace

// The text carries the interface's name, not Motor's, and is written by hand in each method, so
// renaming an operation means changing its literal too.
bool Motor::IsPosReady() { Refuse("MotorXYInterface::IsPosReady"); }
int32_t Motor::GetErrorCode() { Refuse("MotorXYInterface::GetErrorCode"); }
void Motor::Reset() { Refuse("MotorXYInterface::Reset"); }
bool Motor::IsMotorCalibrated() { Refuse("MotorXYInterface::IsMotorCalibrated"); }
int32_t Motor::GetCurrentPos() { Refuse("MotorXYInterface::GetCurrentPos"); }
int32_t Motor::GetVMax() { Refuse("MotorXYInterface::GetVMax"); }
int32_t Motor::GetSMVersion() { Refuse("MotorXYInterface::GetSMVersion"); }
void Motor::SetActive(bool) { Refuse("MotorXYInterface::SetActive"); }
bool Motor::GetIsActive() { Refuse("MotorXYInterface::GetIsActive"); }
bool Motor::GetPower() { Refuse("MotorXYInterface::GetPower"); }
void Motor::SetPower(bool) { Refuse("MotorXYInterface::SetPower"); }
void Motor::Calibrate() { Refuse("MotorXYInterface::Calibrate"); }
bool Motor::WaitComplete(int32_t) { Refuse("MotorXYInterface::WaitComplete"); }
int32_t Motor::GetMotorVersion() { Refuse("MotorXYInterface::GetMotorVersion"); }
bool Motor::GetMotorParameterTable(ParameterTable&) {
  Refuse("MotorXYInterface::GetMotorParameterTable");
}
bool Motor::SetMotorParamAtIndex(int32_t, std::string_view, ParameterTable&) {
  Refuse("MotorXYInterface::SetMotorParamAtIndex");
}
int32_t Motor::SetMotorTableOnline(bool, ParameterTable&) {
  Refuse("MotorXYInterface::SetMotorTableOnline");
}
int32_t Motor::SaveMotorParameterTable(ParameterTable&) {
  Refuse("MotorXYInterface::SaveMotorParameterTable");
}
int32_t Motor::SaveAsMotorParameterTable(std::string_view, ParameterTable&) {
  Refuse("MotorXYInterface::SaveAsMotorParameterTable");
}
void Motor::SetSpeed(int32_t) { Refuse("MotorXYInterface::SetSpeed"); }
int32_t Motor::GetScale() { Refuse("MotorXYInterface::GetScale"); }
// MotorXYProxy does not override this, so its callers also get the empty text.
std::string Motor::GetErrorText(int32_t) { return {}; }
double Motor::GetStepTime(double, double) { Refuse("MotorXYInterface::GetStepTime"); }
bool Motor::GetSpeedChangeParameter(int32_t, int32_t&, int32_t&) {
  Refuse("MotorXYInterface::GetSpeedChangeParameter");
}
// Set once by the constructor; a proxy passes in the type of its motor.
int32_t Motor::GetMotorType() { return motorType_; }
// Whatever the caller had in the text stays there.
void Motor::GetStateDescription(std::string&) {}
