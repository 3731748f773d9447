// FakeSetPosJudge: a recording SetPosJudgeInterface; the check results are settable.
#pragma once
#include <atomic>
#include "app/interfaces/SetPosJudgeInterface.h"
#include "tests/support/FakeBase.h"

class FakeSetPosJudge : public SetPosJudgeInterface, public FakeBase {
 public:
  explicit FakeSetPosJudge(std::shared_ptr<CallLog> log = nullptr) : FakeBase("SetPosJudge", std::move(log)) {}
  void Reset() override { Record("Reset"); }
  bool CheckAutomationObjects(int32_t mode) override {
    Record("CheckAutomationObjects", mode);
    return automationObjectsSafe;
  }
  bool CheckPinMove(int32_t head, int32_t mode) override {
    Record("CheckPinMove", head, mode);
    return pinMoveAllowed;
  }
  void WaitForAllHeads() override { Record("WaitForAllHeads"); }

  std::atomic<bool> automationObjectsSafe{true};
  std::atomic<bool> pinMoveAllowed{true};
};
