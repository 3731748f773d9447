// ScrollingHeadServices: a scrolling exposure head as the machine orders it. It forwards
// each service to the head's own operation. A motor command's GUI triple becomes the
// head's table record (unit mode, display mode, axis); 1494 and 4712 take the GUI's value
// and text, the others the record alone; the light source's laser signal (1015, 1016),
// which reaches the machine as a head command, goes to the head's own commands.
//
// The head must outlive this object; threads as the head's own operations.
#pragma once
#include "machine/MachineHeadInterface.h"

class ScrollingExposureHead;

class ScrollingHeadServices : public MachineHeadInterface {
 public:
  static constexpr int32_t kSetMotorParameter = 1494;
  static constexpr int32_t kSaveMotorTableAs = 4712;
  static constexpr int32_t kLaserSignalOn = 1015;
  static constexpr int32_t kLaserSignalOff = 1016;

  explicit ScrollingHeadServices(ScrollingExposureHead& head) : head_(head) {}

  ExposureHeadInterface* GetInterface() override;
  void MoveTo(POSITIONSTRUCT& target, bool wait) override;
  bool WaitPosition(int timeoutMs) override;
  bool CheckPosition(int32_t positionId) override;
  void GetCoordinates(int32_t positionId, int32_t& x, int32_t& y) override;
  RECT GetDrivingArea() override;
  RECT GetHeadSize() override;
  void GetXYPosition(int32_t& x, int32_t& y, bool refresh) override;
  bool IsMotorPowered() override;
  void SwitchMotorPower(bool on) override;
  bool AreMotorsCalibrated() override;
  void CalibrateMotors() override;
  bool CalibrateTriggerLogic() override;
  void StopMotors() override;
  void SetShutterClosed(bool closed, bool test) override;
  void ResetLightSource() override;
  void StartEndExposureThread(int32_t headsMode) override;
  void WaitEndExposureThread() override;
  bool IsLightSourceOn() override;
  bool IsLightSourceReady() override;
  void SwitchLightSource(bool on, bool wait) override;
  void SwitchHeadElectronics(bool on) override;
  bool IsHeadElectronicsOn() override;
  void SwitchHeadLogic(bool on) override;
  bool IsHeadLogicReady() override;
  bool IsDmdTooHot() override;
  bool IsLaserLight() override;
  int32_t GetFirstLaserModule() override;
  int32_t GetLastLaserModule() override;
  bool IsExposing() override;
  bool GetCurrentJobFile(std::string& fileName) override;
  float GetExposureProgress() override;
  bool ExecuteMotorCommand(int32_t code, int32_t value, const std::string& text, const ParameterTriple& p) override;
  bool ExecuteStatusCommand(int32_t code, std::string& text) override;
  bool ExecuteCommand(int32_t code, HeadDataRecord* data) override;
  bool ExecuteFocusCommand(int32_t command, int32_t value) override;
  void SetFocusConfiguration(int32_t a, int32_t b) override;
  bool StartTestMoves(const std::array<int32_t, 10>& values) override;
  void StopTestMoves() override;

 private:
  ScrollingExposureHead& head_;
};
