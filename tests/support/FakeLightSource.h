// FakeLightSource: a recording LightSourceInterface. switchOnAllowed is what
// IsSwitchOnAllowed answers, errorPersists what Reset answers.
#pragma once
#include <atomic>
#include "app/interfaces/LightSourceInterface.h"
#include "tests/support/FakeBase.h"

class FakeLightSource : public LightSourceInterface, public FakeBase {
 public:
  explicit FakeLightSource(std::string name = "LightSource", std::shared_ptr<CallLog> log = nullptr)
      : FakeBase(std::move(name), std::move(log)) {}
  bool IsSwitchOnAllowed() override {
    MaybeThrow("IsSwitchOnAllowed");
    return switchOnAllowed;
  }
  bool Reset() override {
    Record("Reset");
    return errorPersists;
  }
  void ResetLampCounter() override { Record("ResetLampCounter"); }
  bool IsOn() override {
    MaybeThrow("IsOn");
    return on;
  }
  void Switch(bool value) override {
    Record("Switch", value);
    // A lamp that cannot be switched off keeps burning.
    if (value || !stuckOn) on = value;
  }
  bool CheckModuleErrors(bool) override { return moduleError; }
  bool IsLampCoolingDown() override { return coolingDown; }
  void UpdateLampCounter() override { Record("UpdateLampCounter"); }
  uint64_t GetLampCounter() const override { return lampCounter; }
  int32_t GetModuleBits() const override { return moduleBits; }

  std::atomic<bool> switchOnAllowed{true};
  std::atomic<bool> errorPersists{false};
  std::atomic<bool> on{false};
  std::atomic<bool> stuckOn{false};
  std::atomic<bool> moduleError{false};
  std::atomic<bool> coolingDown{false};
  std::atomic<uint64_t> lampCounter{0};
  std::atomic<int32_t> moduleBits{0};
};
