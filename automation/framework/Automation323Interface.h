// Automation323Interface: the 323 automation as the 323 machines use it.
#pragma once
#include <cstdint>

#include "app/JobList.h"
#include "automation/framework/LoaderAutomationInterface.h"

class Automation323Interface : public LoaderAutomationInterface {
 public:
  // Polls until the unloader's command word is 4128; false when the time ran out.
  virtual bool WaitUnloadReady(int timeoutMs) = 0;
  // The unloader's grab position for the jobs.
  virtual int32_t GetUnloadPosition(JobList jobs, bool plateEdge) = 0;
  // The loader's X drive to its park position when one is configured.
  virtual void ParkLoader() = 0;
};
