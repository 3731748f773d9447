// FakeJudgeParts: recording fakes of what the collision judge reaches upward: a flatbed's
// pins (FakeFlatbedPins), the external pre-bump (FakeExternalPreBump) and an automation
// part (FakeAutomationMovingObject). Answers are settable; setters are recorded.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include "heads/judges/AutomationMovingObjectInterface.h"
#include "heads/judges/ExternalPreBumpInterface.h"
#include "heads/judges/FlatbedPinsInterface.h"
#include "tests/support/FakeBase.h"

class FakeFlatbedPins : public FlatbedPinsInterface, public FakeBase {
 public:
  explicit FakeFlatbedPins(std::shared_ptr<CallLog> log = nullptr) : FakeBase("FlatbedPins", std::move(log)) {}
  bool GetFirstPin(PinIterator& iterator) override {
    iterator = 0;
    return !pins.empty();
  }
  const FlatbedPin* GetNextPin(PinIterator& iterator) override {
    if (iterator >= pins.size()) return nullptr;
    return &pins[iterator++];
  }
  bool ArePinsDown() override { return pinsUp.load(); }

  std::vector<FlatbedPin> pins;  // set before use
  std::atomic<bool> pinsUp{true};
};

class FakeExternalPreBump : public ExternalPreBumpInterface, public FakeBase {
 public:
  explicit FakeExternalPreBump(std::shared_ptr<CallLog> log = nullptr) : FakeBase("ExternalPreBump", std::move(log)) {}
  RECT GetBlockedArea() override {
    std::lock_guard lock(mutex_);
    return blocked_;
  }
  bool IsBumpWaiting() override { return waiting.load(); }
  void SetBlockedArea(const RECT& area) {
    std::lock_guard lock(mutex_);
    blocked_ = area;
  }

  std::atomic<bool> waiting{true};

 private:
  std::mutex mutex_;
  RECT blocked_;
};

class FakeAutomationMovingObject : public AutomationMovingObjectInterface, public FakeBase {
 public:
  explicit FakeAutomationMovingObject(std::string name, std::shared_ptr<CallLog> log = nullptr)
      : FakeBase("AutomationMovingObject", std::move(log)), name_(std::move(name)) {}
  bool IsInTheWay() override { return inTheWay.load(); }
  void ReportUnsafeCondition(bool fatal) override { Record("ReportUnsafeCondition", fatal); }
  void SetInTheWay(bool on) override {
    Record("SetInTheWay", on);
    inTheWay = on;
  }
  std::string GetName() override { return name_; }

  std::atomic<bool> inTheWay{true};  // set after construction, as the real parts

 private:
  std::string name_;
};
