// ScrollingHeadServices: a scrolling exposure head as the machine orders it. It forwards
// each service to the head's own operation; the motor-table commands 1495 and 1496 go to
// both axes. Command families the head does not offer yet (other motor commands, status,
// head data and focus commands) answer false, never success; the exposure progress -1.
//
// The head must outlive this object; threads as the head's own operations.
#pragma once
#include "machine/MachineHeadInterface.h"

class ScrollingExposureHead;

class ScrollingHeadServices : public MachineHeadInterface {
 public:
  static constexpr int32_t kMotorTablesOffline = 1495;
  static constexpr int32_t kMotorTablesOnline = 1496;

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
  bool ExecuteMotorCommand(int32_t code, int32_t value1, int32_t value2, const ParameterTriple& p) override;
  bool ExecuteStatusCommand(int32_t code, std::string& text) override;
  bool ExecuteCommand(int32_t code, HeadDataRecord* data) override;
  bool ExecuteFocusCommand(int32_t command, int32_t value) override;
  void SetFocusConfiguration(int32_t a, int32_t b) override;
  bool StartTestMoves(const std::array<int32_t, 10>& values) override;
  void StopTestMoves() override;

 private:
  ScrollingExposureHead& head_;
};
