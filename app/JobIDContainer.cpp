#include "app/JobIDContainer.h"

JobIDContainer::~JobIDContainer() = default;

void JobIDContainer::ResetJobIDs() { jobIDs_ = JobIDs{}; }

bool JobIDContainer::AddJobID(int32_t id) {
  JobIDs ids = jobIDs_.load();
  if (ids.first == 0) {
    ids.first = id;
  } else if (ids.second == 0) {
    ids.second = id;
  } else {
    return false;
  }
  jobIDs_ = ids;
  return true;
}

bool JobIDContainer::SetJobID(int32_t id) {
  ResetJobIDs();
  jobIDs_ = JobIDs{id, 0};
  return true;
}

JobIDs JobIDContainer::GetJobIDs() const { return jobIDs_.load(); }

int32_t JobIDContainer::GetJobID() const { return jobIDs_.load().first; }
