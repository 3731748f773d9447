// FakeExposureHead: a recording ExposureHeadInterface ("Head0", "Head1") with its
// FakeLightSource ("Head0.LightSource"). The state fields are what the queries answer;
// the actions change them as a real head would (logic on powers the electronics, ...).
// The last test picture shown is kept (kPictureBytes bytes).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>
#include "app/interfaces/ExposureHeadInterface.h"
#include "tests/support/FakeBase.h"
#include "tests/support/FakeLightSource.h"

class FakeExposureHead : public ExposureHeadInterface, public FakeBase {
 public:
  static constexpr size_t kPictureBytes = 1024 * 768;

  explicit FakeExposureHead(int index = 0, std::shared_ptr<CallLog> log = nullptr);

  void SwitchHeadLogic(bool on) override;
  void SwitchHeadElectronics(bool on) override;
  bool IsHeadElectronicsOn() override;
  bool IsProjectorConnected() override;
  bool GetAutoStartHeadLogic() override;
  bool GetLightSourceHold() override;
  void SetLightSourceHold(bool on) override;
  bool GetShutterHold() override;
  void SetShutterHold(bool on) override;
  bool IsMotorPowered() override;
  void SetMotorPower(bool on) override;
  void ResetMotors() override;
  void CloseShutter(int32_t a, int32_t b) override;
  void ShowTestPic(const uint8_t* bits) override;
  void ShowTestPicForCamera(const uint8_t* bits) override;
  void CancelTestPicture() override;
  bool CheckPosition(int32_t positionId, int32_t flag) override;
  LightSourceInterface* GetLightSource() override { return &lightSource; }
  RECT GetDrivingArea() const override { return drivingArea; }
  int CheckLampTempLevel() override { return lampTempLevel; }
  int CheckDMDTempLevel() override { return dmdTempLevel; }
  int CheckLampFanLevel(int fan) override { return fan == 0 ? upperFanLevel.load() : lowerFanLevel.load(); }
  float GetLampTemp() override { return lampTemp; }
  float GetDMDTemp() override { return dmdTemp; }
  bool IsExposing() override { return exposing; }
  bool IsReady() override { return ready; }
  bool AreMotorsReady() override { return motorsReady; }
  int32_t GetYPosition() override { return yPosition; }
  int32_t GetFocusState() override { return focusState; }
  uint32_t GetExposerDebugOptions() override { return debugOptions; }
  bool HasHardwareJob() override { return hardwareJob; }
  bool IsAutomaticCalibrationActive() override { return calibrationActive; }
  uint32_t GetCalibrationIntervalSec() override { return calibrationIntervalSec; }
  void FocusCommand(int32_t command, int32_t value) override;
  void HeadCommand(int32_t command, int32_t value) override;
  void SetAxisPower(int32_t axis, bool on) override;

  std::vector<uint8_t> LastPicture() const;

  std::atomic<bool> headLogicOn{false};
  std::atomic<bool> electronicsOn{false};
  std::atomic<bool> projectorConnected{true};
  std::atomic<bool> autoStartHeadLogic{false};
  std::atomic<bool> lightSourceHold{false};
  std::atomic<bool> shutterHold{false};
  std::atomic<bool> motorPowered{false};
  std::atomic<bool> checkPositionResult{true};
  std::atomic<int> lampTempLevel{0};
  std::atomic<int> dmdTempLevel{0};
  std::atomic<int> upperFanLevel{0};  // the lamp fans' level checks
  std::atomic<int> lowerFanLevel{0};
  std::atomic<float> lampTemp{0.0f};
  std::atomic<float> dmdTemp{0.0f};
  std::atomic<bool> exposing{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> motorsReady{false};
  std::atomic<int32_t> yPosition{0};
  std::atomic<int32_t> focusState{0};
  std::atomic<uint32_t> debugOptions{0};
  std::atomic<bool> hardwareJob{false};
  std::atomic<bool> calibrationActive{false};
  std::atomic<uint32_t> calibrationIntervalSec{10800};
  FakeLightSource lightSource;
  // Set before the head is shared with other threads.
  RECT drivingArea{0, 2'000'000, 2'000'000, 0};

 private:
  void KeepPicture(const uint8_t* bits);

  mutable std::mutex pictureMutex_;
  std::vector<uint8_t> picture_;
};
