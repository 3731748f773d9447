// FakeAlignmentTester: a recording IAlignmentTester; every bool answer is `result`
// (IsAlignmentOK's is alignmentOk when that is 0 or 1),
// LimitPosition gives the X back unchanged.
#pragma once
#include <atomic>
#include "app/interfaces/IAlignmentTester.h"
#include "tests/support/FakeBase.h"

class FakeAlignmentTester : public IAlignmentTester, public FakeBase {
 public:
  explicit FakeAlignmentTester(std::shared_ptr<CallLog> log = nullptr) : FakeBase("AlignmentTester", std::move(log)) {}
  bool DoPreCondition(HEADUNIT head, EXPOSUREJOBSTRUCT job) override {
    Record("DoPreCondition", head, job.jobID);
    return result;
  }
  bool RunRemainingTests() override { Record("RunRemainingTests"); return result; }
  void OnExposureStart() override { Record("OnExposureStart"); }
  bool OnPosReached(HEADUNIT head, double currentPos) override {
    Record("OnPosReached", head, currentPos);
    return result;
  }
  double LimitPosition(HEADUNIT head, double x) override {
    Record("LimitPosition", head, x);
    return x;
  }
  bool IsAlignmentOK(int32_t dock, int32_t timeoutMs) override {
    Record("IsAlignmentOK", dock, timeoutMs);
    return alignmentOk.load() < 0 ? result.load() : alignmentOk.load() != 0;
  }
  bool WaitForProcessing(int32_t timeoutMs) override { Record("WaitForProcessing", timeoutMs); return result; }
  bool HasTestPoints() override { return hasTestPoints; }
  bool RunFirstTest() override { Record("RunFirstTest"); return result; }
  bool StopTest() override { Record("StopTest"); return result; }
  bool IsFlashRed() override { return flashRed; }
  bool IsFlashYellow() override { return flashYellow; }
  void SetTestError() override { Record("SetTestError"); }
  void ResetTestError() override { Record("ResetTestError"); }

  std::atomic<bool> result{true};
  std::atomic<int> alignmentOk{-1};  // IsAlignmentOK's answer; -1: result
  std::atomic<bool> hasTestPoints{false};
  std::atomic<bool> flashRed{false};
  std::atomic<bool> flashYellow{false};
};
