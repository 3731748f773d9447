// The two rules that turn the queued jobs into a checked exposure job list. Manual: every
// queued job, each on the dock it names. Automatic: the jobs of one plate type spread
// over the docks that take it, waiting a short time for the next job of that type.
//
// No job is lost: a job refused for itself is dropped with its report and the others
// stay queued in order; when the start itself fails the taken jobs go back to the front.
// Each take is one locked step of the queue and no wait holds its lock.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>
#include "app/JobIDContainer.h"
#include "app/JobList.h"
#include "app/JobQueue.h"

namespace platform {
class DrivePacer;
}

struct DockChoice {
  int32_t number;
  uint32_t plateTypeMask;  // bit n-1: the dock takes plate type n
};

struct JobListSource {
  JobQueue& queue;
  JobIDContainer& jobIds;
  std::vector<DockChoice> docks;  // in the flatbed's order
  platform::DrivePacer& pacer;
  uint32_t secondPlateChecks = 5;  // one per second after the first, at once
  std::function<int32_t(int32_t plateType)> preferredDock;  // -1: none
};

JobList BuildManualJobList(JobListSource& source);
JobList BuildAutomaticJobList(JobListSource& source);
