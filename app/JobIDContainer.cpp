#include "app/JobIDContainer.h"

JobIDContainer::~JobIDContainer() = default;

void JobIDContainer::ResetJobIDs() { jobIDs_ = JobIDs{}; }

bool JobIDContainer::AddJobID(int32_t id) {
  if (jobIDs_.first == 0) {
    jobIDs_.first = id;
    return true;
  }
  if (jobIDs_.second == 0) {
    jobIDs_.second = id;
    return true;
  }
  return false;
}

bool JobIDContainer::SetJobID(int32_t id) {
  ResetJobIDs();
  jobIDs_.first = id;
  return true;
}

JobIDs JobIDContainer::GetJobIDs() const { return jobIDs_; }

int32_t JobIDContainer::GetJobID() const { return jobIDs_.first; }
