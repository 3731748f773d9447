#include "machine/ScrollingHeadServices.h"

#include "app/Error.h"
#include "app/ParameterTable.h"
#include "exposure_hw/LinearMotor.h"
#include "fieldio/TempSensorInterface.h"
#include "fieldio/TemperatureSensor.h"
#include "heads/LightSource.h"
#include "heads/ScrollingExposureHead.h"

namespace {

// Moves of the machine always go through the head's collision check.
constexpr int kJudged = 1;

}  // namespace

ExposureHeadInterface* ScrollingHeadServices::GetInterface() { return &head_; }
void ScrollingHeadServices::MoveTo(POSITIONSTRUCT& target, bool wait) { head_.SetPosition(target, kJudged, wait); }
bool ScrollingHeadServices::WaitPosition(int timeoutMs) { return head_.WaitPosition(timeoutMs); }
bool ScrollingHeadServices::CheckPosition(int32_t positionId) { return head_.CheckPosition(positionId, kJudged); }
void ScrollingHeadServices::GetCoordinates(int32_t positionId, int32_t& x, int32_t& y) {
  head_.GetCoordinates(positionId, x, y);
}
RECT ScrollingHeadServices::GetDrivingArea() { return head_.GetDrivingArea(); }
RECT ScrollingHeadServices::GetHeadSize() {
  const ObjectRect& size = head_.GetSize();
  return RECT{size.left, size.top, size.right, size.bottom};
}
void ScrollingHeadServices::GetXYPosition(int32_t& x, int32_t& y, bool refresh) { head_.GetMotorPosition(x, y, refresh); }
bool ScrollingHeadServices::IsMotorPowered() { return head_.IsMotorPowered(); }
void ScrollingHeadServices::SwitchMotorPower(bool on) { head_.SetMotorPower(on); }
bool ScrollingHeadServices::AreMotorsCalibrated() { return head_.AreMotorsReady(); }
void ScrollingHeadServices::CalibrateMotors() { head_.CalibrateMotors(); }
bool ScrollingHeadServices::CalibrateTriggerLogic() { return head_.CalibrateTriggerlogic(); }
void ScrollingHeadServices::StopMotors() { head_.ResetMotors(); }
void ScrollingHeadServices::SetShutterClosed(bool closed, bool test) { head_.CloseShutter(closed ? 1 : 0, test ? 1 : 0); }
void ScrollingHeadServices::ResetLightSource() { (void)head_.GetLight().Reset(); }
void ScrollingHeadServices::StartEndExposureThread(int32_t headsMode) { head_.EndExposure(headsMode); }
void ScrollingHeadServices::WaitEndExposureThread() { head_.WaitForEndExposure(); }
bool ScrollingHeadServices::IsLightSourceOn() { return head_.GetLight().IsOn(); }
// The head keeps no separate ready flag: a light source that is on is ready.
bool ScrollingHeadServices::IsLightSourceReady() { return head_.GetLight().IsOn(); }
void ScrollingHeadServices::SwitchLightSource(bool on, bool wait) { head_.SwitchLightSource(on, wait); }
void ScrollingHeadServices::SwitchHeadElectronics(bool on) { head_.SwitchHeadElectronics(on); }
bool ScrollingHeadServices::IsHeadElectronicsOn() { return head_.IsHeadElectronicsOn(); }
void ScrollingHeadServices::SwitchHeadLogic(bool on) { head_.SwitchHeadLogic(on); }
bool ScrollingHeadServices::IsHeadLogicReady() { return head_.IsProjectorReady(); }
bool ScrollingHeadServices::IsDmdTooHot() {
  TempSensorInterface* sensor = head_.GetDmdTemperature().GetSensor();
  return sensor != nullptr && sensor->CheckLevel() > 0;
}
bool ScrollingHeadServices::IsLaserLight() { return head_.GetLight().IsLaser(); }
int32_t ScrollingHeadServices::GetFirstLaserModule() { return IsLaserLight() ? head_.GetLight().GetFirstModule() : 0; }
int32_t ScrollingHeadServices::GetLastLaserModule() { return IsLaserLight() ? head_.GetLight().GetLastModule() : 0; }
bool ScrollingHeadServices::IsExposing() { return head_.IsExposing(); }
bool ScrollingHeadServices::GetCurrentJobFile(std::string& fileName) {
  EXPOSUREJOBSTRUCT job;
  if (!head_.GetCurrentJob(&job)) return false;
  fileName = job.GetFileName();
  return true;
}
float ScrollingHeadServices::GetExposureProgress() { return head_.GetExposureProgress(); }

bool ScrollingHeadServices::ExecuteMotorCommand(int32_t code, int32_t value, const std::string& text,
                                                const ParameterTriple& p) {
  // The light source sends its laser signal through the machine's head command; it is the
  // head's own command, not a drive's.
  if (code == kLaserSignalOn || code == kLaserSignalOff) return head_.ExecuteCommand(code, nullptr);
  // The GUI's triple is the table record: unit mode, display mode and the axis.
  ParameterTable record;
  record.unitMode = p.flag ? 1 : 0;
  record.displayMode = p.second;
  record.axis = p.first;
  if (code == kSetMotorParameter || code == kSaveMotorTableAs) return head_.ExecuteMotorCommand(code, value, text, record);
  return head_.ExecuteMotorCommand(code, record);
}
bool ScrollingHeadServices::ExecuteStatusCommand(int32_t code, std::string& text) {
  return head_.ExecuteStatusCommand(code, text);
}
bool ScrollingHeadServices::ExecuteCommand(int32_t code, HeadDataRecord* data) { return head_.ExecuteCommand(code, data); }
bool ScrollingHeadServices::ExecuteFocusCommand(int32_t command, int32_t value) {
  return head_.ExecuteFocusCmd(static_cast<uint32_t>(command), static_cast<uint32_t>(value));
}
void ScrollingHeadServices::SetFocusConfiguration(int32_t a, int32_t b) {
  head_.SetFocusConfig(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
}
bool ScrollingHeadServices::StartTestMoves(const std::array<int32_t, 10>& values) { return head_.StartTestMoves(values); }
void ScrollingHeadServices::StopTestMoves() { head_.StopTestMoves(); }
