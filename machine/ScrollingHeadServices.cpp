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
float ScrollingHeadServices::GetExposureProgress() { return -1; }

bool ScrollingHeadServices::ExecuteMotorCommand(int32_t code, int32_t, int32_t, const ParameterTriple&) {
  if (code != kMotorTablesOffline && code != kMotorTablesOnline) return false;
  const bool online = code == kMotorTablesOnline;
  ParameterTable table;
  head_.GetAxisX().SetMotorTableOnline(online, table);
  head_.GetAxisY().SetMotorTableOnline(online, table);
  return true;
}
bool ScrollingHeadServices::ExecuteStatusCommand(int32_t, std::string&) { return false; }
bool ScrollingHeadServices::ExecuteCommand(int32_t, HeadDataRecord*) { return false; }
bool ScrollingHeadServices::ExecuteFocusCommand(int32_t, int32_t) { return false; }
void ScrollingHeadServices::SetFocusConfiguration(int32_t, int32_t) {}
bool ScrollingHeadServices::StartTestMoves(const std::array<int32_t, 10>& values) { return head_.StartTestMoves(values); }
void ScrollingHeadServices::StopTestMoves() { head_.StopTestMoves(); }
