// FakeMachineHead: a recording MachineHeadInterface (header-only, tests only). Moves are
// recorded with the process-clock time and land at once unless a failure is injected;
// an optional monitor sees every move and can refuse it (collision checks in tests).
#pragma once
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "app/Error.h"
#include "machine/MachineHeadInterface.h"
#include "platform/Clock.h"
#include "tests/support/FakeBase.h"
#include "tests/support/FakeExposureHead.h"

class FakeMachineHead : public MachineHeadInterface, public FakeBase {
 public:
  FakeMachineHead(int index, std::shared_ptr<CallLog> log)
      : FakeBase(index == 0 ? "Head0" : "Head1", std::move(log)), index_(index) {
    area = RECT{1000, 900000, 500000, 2000};
    positions[kNest] = {index == 0 ? 10000 : 20000, index == 0 ? 100000 : 800000};
    positions[kPark] = {30000, index == 0 ? 300000 : 600000};
  }

  ExposureHeadInterface* GetInterface() override { return &gui_; }

  void MoveTo(POSITIONSTRUCT& target, bool wait) override {
    Record("MoveTo", target.x, target.y, wait);
    if (onMove) onMove(*this, target);
    std::lock_guard lock(mutex_);
    x = target.x;
    y = target.y;
  }
  bool WaitPosition(int timeoutMs) override {
    Record("WaitPosition", timeoutMs);
    return inPosition.load();
  }
  bool CheckPosition(int32_t positionId) override {
    MaybeThrow("CheckPosition");
    return positionId != kNest || nestFree.load();
  }
  void GetCoordinates(int32_t positionId, int32_t& outX, int32_t& outY) override {
    std::lock_guard lock(mutex_);
    const auto it = positions.find(positionId);
    outX = it != positions.end() ? it->second.first : 0;
    outY = it != positions.end() ? it->second.second : 0;
  }
  RECT GetDrivingArea() override { return area; }
  RECT GetHeadSize() override { return RECT{-5, 6, 7, -8}; }
  void GetXYPosition(int32_t& outX, int32_t& outY, bool) override {
    std::lock_guard lock(mutex_);
    outX = x;
    outY = y;
  }

  bool IsMotorPowered() override { return motorPowered.load(); }
  void SwitchMotorPower(bool on) override {
    Record("SwitchMotorPower", on);
    motorPowered = on;
  }
  bool AreMotorsCalibrated() override { return motorsCalibrated.load(); }
  void CalibrateMotors() override { Record("CalibrateMotors"); }
  bool CalibrateTriggerLogic() override {
    Record("CalibrateTriggerLogic");
    return true;
  }
  void StopMotors() override { Record("StopMotors"); }
  void ResetLightSource() override { Record("ResetLightSource"); }
  void ClearExposureResult() override { Record("ClearExposureResult"); }
  void StartEndExposureThread(int32_t headsMode) override { Record("StartEndExposureThread", headsMode); }
  void WaitEndExposureThread() override { Record("WaitEndExposureThread"); }
  void SetShutterClosed(bool closed, bool test) override { Record("SetShutterClosed", closed, test); }

  bool IsLightSourceOn() override { return lightOn.load(); }
  bool IsLightSourceReady() override { return lightReady.load(); }
  void SwitchLightSource(bool on, bool wait) override {
    Record("SwitchLightSource", on, wait, Now());
    lightOn = on;
  }
  void SwitchHeadElectronics(bool on) override {
    Record("SwitchHeadElectronics", on, Now());
    electronicsOn = on;
  }
  bool IsHeadElectronicsOn() override { return electronicsOn.load(); }
  void SwitchHeadLogic(bool on) override {
    Record("SwitchHeadLogic", on, Now());
    if (on) {
      electronicsOn = true;
      Error(3865, ObjectName(), Error::INFO);
    } else {
      electronicsOn = false;
    }
  }
  bool IsHeadLogicReady() override { return logicReady.load(); }
  bool IsDmdTooHot() override {
    if (hotChecks.load() <= 0) return false;
    --hotChecks;
    return true;
  }
  bool IsLaserLight() override { return laser; }
  int32_t GetFirstLaserModule() override { return laser ? 3 : 0; }
  int32_t GetLastLaserModule() override { return laser ? 7 : 0; }

  bool IsExposing() override { return exposing.load(); }
  bool GetCurrentJobFile(std::string& fileName) override {
    if (jobFile.empty()) return false;
    fileName = jobFile;
    return true;
  }
  float GetExposureProgress() override {
    MaybeThrow("GetExposureProgress");
    return progress.load();
  }

  bool ExecuteMotorCommand(int32_t code, int32_t v1, const std::string& text, const ParameterTriple& p) override {
    Record("ExecuteMotorCommand", code, v1, text, p.flag, p.second, p.first);
    return commandResult.load();
  }
  bool ExecuteStatusCommand(int32_t code, std::string& text) override {
    Record("ExecuteStatusCommand", code, text);
    if (onStatus) onStatus(code);
    text = "status" + std::to_string(index_);
    return true;
  }
  bool ExecuteCommand(int32_t code, HeadDataRecord* data) override {
    Record("ExecuteCommand", code, data != nullptr);
    return true;
  }
  bool ExecuteFocusCommand(int32_t command, int32_t value) override {
    Record("ExecuteFocusCommand", command, value);
    return true;
  }
  void SetFocusConfiguration(int32_t a, int32_t b) override { Record("SetFocusConfiguration", a, b); }
  bool StartTestMoves(const std::array<int32_t, 10>& values) override {
    Record("StartTestMoves", values[0], values[9]);
    return true;
  }
  void StopTestMoves() override { Record("StopTestMoves"); }

  static int64_t Now() { return platform::GetClock().NowMs(); }

  std::function<void(FakeMachineHead&, const POSITIONSTRUCT&)> onMove;
  std::function<void(int32_t)> onStatus;
  std::map<int32_t, std::pair<int32_t, int32_t>> positions;
  RECT area;
  int32_t x = 0, y = 0;
  bool laser = false;
  std::string jobFile;
  std::atomic<bool> inPosition{true}, nestFree{true}, motorPowered{false}, motorsCalibrated{true};
  std::atomic<bool> lightOn{false}, lightReady{true}, electronicsOn{true}, logicReady{true};
  std::atomic<bool> exposing{false}, commandResult{true};
  std::atomic<int> hotChecks{0};
  std::atomic<float> progress{-1};

 private:
  int index_;
  std::mutex mutex_;
  FakeExposureHead gui_{0};
};
