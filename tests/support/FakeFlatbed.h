// FakeFlatbed: a recording FlatbedInterface; vacuumMask follows the switches.
#pragma once
#include <atomic>
#include <cstdint>
#include "app/interfaces/FlatbedInterface.h"
#include "tests/support/FakeBase.h"

class FakeFlatbed : public FlatbedInterface, public FakeBase {
 public:
  explicit FakeFlatbed(std::shared_ptr<CallLog> log = nullptr) : FakeBase("Flatbed", std::move(log)) {}
  void SwitchVacuum(bool on, uint32_t fieldMask) override {
    Record("SwitchVacuum", on, fieldMask);
    vacuumMask = on ? (vacuumMask | fieldMask) : (vacuumMask & ~fieldMask);
  }
  void RaiseAllPins() override { Record("RaiseAllPins"); }
  void LowerAllPins() override { Record("LowerAllPins"); }
  void RemoveFromDock(int32_t dock) override { Record("RemoveFromDock", dock); }

  std::atomic<uint32_t> vacuumMask{0};
};
