#include "app/JobIDContainer.h"

namespace {

uint64_t Pack(JobIDs ids) {
  return static_cast<uint64_t>(static_cast<uint32_t>(ids.first)) |
         static_cast<uint64_t>(static_cast<uint32_t>(ids.second)) << 32;
}

JobIDs Unpack(uint64_t word) {
  return JobIDs{static_cast<int32_t>(static_cast<uint32_t>(word)),
                static_cast<int32_t>(static_cast<uint32_t>(word >> 32))};
}

}  // namespace

JobIDContainer::~JobIDContainer() = default;

void JobIDContainer::ResetJobIDs() { jobIDs_ = 0; }

bool JobIDContainer::AddJobID(int32_t id) {
  JobIDs ids = Unpack(jobIDs_.load());
  if (ids.first == 0) {
    ids.first = id;
  } else if (ids.second == 0) {
    ids.second = id;
  } else {
    return false;
  }
  jobIDs_ = Pack(ids);
  return true;
}

bool JobIDContainer::SetJobID(int32_t id) {
  ResetJobIDs();
  jobIDs_ = Pack(JobIDs{id, 0});
  return true;
}

JobIDs JobIDContainer::GetJobIDs() const { return Unpack(jobIDs_.load()); }

int32_t JobIDContainer::GetJobID() const { return GetJobIDs().first; }
