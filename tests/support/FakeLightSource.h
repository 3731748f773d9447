// FakeLightSource: a recording LightSourceInterface. switchOnAllowed is what
// IsSwitchOnAllowed answers.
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
  void Reset() override { Record("Reset"); }
  void ResetLampCounter() override { Record("ResetLampCounter"); }

  std::atomic<bool> switchOnAllowed{true};
};
