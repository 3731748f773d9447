// Automation85ZInterface: the 85Z automation as the 85Z and W82X machines use it.
#pragma once
#include "app/JobList.h"
#include "automation/framework/LoaderAutomationInterface.h"

class Automation85ZInterface : public LoaderAutomationInterface {
 public:
  // Neither plate-on-vacuum input of the flatbed is set.
  virtual bool IsFlatbedFree() = 0;
  virtual bool WaitUnloaderIdle(int timeoutMs) = 0;
  // True when a job's dock used flatbed adjuster 1 or 2 (they were then retracted).
  virtual bool ReleaseFlatbedAdjusters(JobList& jobs) = 0;
  virtual void ClearFlatbedAdjusterFlags() = 0;
};
