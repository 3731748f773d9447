// UnloadPositionInterface: the unloader module's grab position, as the automations and
// machines that own an unloader ask it.
#pragma once
#include <cstdint>

#include "app/JobList.h"

class UnloadPositionInterface {
 public:
  virtual ~UnloadPositionInterface() = default;
  // X in micrometres at which the unloader grabs the jobs' plates; plateEdge chooses the
  // plate-edge rule (false for the unloader machines, true for the full automations).
  virtual int32_t GetUnloadPosition(JobList jobs, bool plateEdge) = 0;
};
