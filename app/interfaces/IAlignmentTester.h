// IAlignmentTester: the machine's camera alignment test of a plate on its dock. The
// machine creates and owns its tester (machine/) and hands it out, or null. The heads
// give it their job when they start, the XY drives report every position a head
// reaches, and the machine's exposure thread runs and evaluates the test.
// Called from the heads' and the machine's threads; the implementation locks itself.
#pragma once
#include "app/JobRecords.h"
#include "app/MachineRecords.h"

class IAlignmentTester {
 public:
  virtual ~IAlignmentTester() = default;

  // Prepares the test points of the head for the job.
  virtual bool DoPreCondition(HEADUNIT head, EXPOSUREJOBSTRUCT job) = 0;
  virtual bool RunRemainingTests() = 0;
  virtual void OnExposureStart() = 0;
  // A head has reached a strip's position (its X); consumes the points in tolerance.
  virtual bool OnPosReached(HEADUNIT head, double currentPos) = 0;
  virtual double LimitPosition(HEADUNIT head, double x) = 0;
  virtual bool IsAlignmentOK(int32_t dock, int32_t timeoutMs) = 0;
  virtual bool WaitForProcessing(int32_t timeoutMs) = 0;
  virtual bool HasTestPoints() { return false; }
  virtual bool RunFirstTest() = 0;
  virtual bool StopTest() = 0;
  virtual bool IsFlashRed() = 0;
  virtual bool IsFlashYellow() = 0;
  virtual void SetTestError() = 0;
  virtual void ResetTestError() = 0;
};
