// FakeCooler: a recording CoolerProxyInterface. switchResult is what SwitchPower answers;
// on follows the last successful switch.
#pragma once
#include <atomic>
#include "app/interfaces/CoolerProxyInterface.h"
#include "tests/support/FakeBase.h"

class FakeCooler : public CoolerProxyInterface, public FakeBase {
 public:
  explicit FakeCooler(std::shared_ptr<CallLog> log = nullptr) : FakeBase("Cooler", std::move(log)) {}
  bool SwitchPower(bool powerOn) override {
    Record("SwitchPower", powerOn);
    if (switchResult) on = powerOn;
    return switchResult;
  }

  std::atomic<bool> switchResult{true};
  std::atomic<bool> on{false};
};
