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

  std::atomic<bool> switchOnAllowed{true};
  std::atomic<bool> errorPersists{false};
};
