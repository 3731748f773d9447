#include "app/JobList.h"

#include <strings.h>

#include <algorithm>
#include <string>

#include "app/Error.h"

JobList::JobList(const JobList& other) {
  std::lock_guard<std::recursive_mutex> lock(other.mutex_);
  jobs_ = other.jobs_;
}

JobList& JobList::operator=(const JobList& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);  // both, without a lock-order deadlock
  jobs_ = other.jobs_;
  walk_.clear();
  walkNext_ = 0;
  return *this;
}

JobList::~JobList() = default;

void JobList::AddTail(const EXPOSUREJOBSTRUCT& job) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  jobs_.push_back(job);
  for (; limit_ != 0 && jobs_.size() > limit_; ++dropped_) jobs_.pop_front();
}

void JobList::LimitRecords(size_t records) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  limit_ = records;
  for (; limit_ != 0 && jobs_.size() > limit_; ++dropped_) jobs_.pop_front();
}

int JobList::GetRecordedCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<int>(std::min<int64_t>(static_cast<int64_t>(jobs_.size()) + dropped_, INT32_MAX));
}

void JobList::AddList(JobList other) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const EXPOSUREJOBSTRUCT& job : other.jobs_) AddTail(job);
}

EXPOSUREJOBSTRUCT JobList::RemoveHead() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (jobs_.empty()) throw Error(709, "", Error::FATAL);
  EXPOSUREJOBSTRUCT job = jobs_.front();
  jobs_.pop_front();
  return job;
}

void JobList::RemoveJob(int32_t jobID) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(),
                         [jobID](const EXPOSUREJOBSTRUCT& j) { return j.jobID == jobID; });
  if (it != jobs_.end()) jobs_.erase(it);
}

void JobList::RemoveAll() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  jobs_.clear();
  walk_.clear();
  walkNext_ = 0;
}

int JobList::GetCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<int>(jobs_.size());
}

bool JobList::GetJob(int32_t jobID, EXPOSUREJOBSTRUCT& out) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const EXPOSUREJOBSTRUCT& job : jobs_) {
    if (job.jobID == jobID) {
      out = job;
      return true;
    }
  }
  return false;
}

bool JobList::GetJobState(int32_t jobID, int32_t (&state)[10]) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const EXPOSUREJOBSTRUCT& job : jobs_) {
    if (job.jobID == jobID) {
      std::copy(std::begin(job.state), std::end(job.state), std::begin(state));
      return true;
    }
  }
  return false;
}

void JobList::SetJobResult(int32_t jobID, int32_t result) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (EXPOSUREJOBSTRUCT& job : jobs_) {
    if (job.jobID == jobID) {
      job.SetResult(result);
      return;
    }
  }
}

int32_t JobList::GetJobIdByName(std::string_view fileName) const {
  const std::string wanted(fileName);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const EXPOSUREJOBSTRUCT& job : jobs_) {
    if (strcasecmp(GetText(job.fileName).c_str(), wanted.c_str()) == 0) return job.jobID;
  }
  return 0;
}

bool JobList::GetFirst(EXPOSUREJOBSTRUCT& out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  walk_.assign(jobs_.begin(), jobs_.end());
  walkNext_ = 0;
  return GetNext(out);
}

bool JobList::GetNext(EXPOSUREJOBSTRUCT& out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (walkNext_ >= walk_.size()) {
    walk_.clear();
    walkNext_ = 0;
    return false;
  }
  out = walk_[walkNext_++];
  return true;
}

std::vector<EXPOSUREJOBSTRUCT> JobList::Snapshot() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return std::vector<EXPOSUREJOBSTRUCT>(jobs_.begin(), jobs_.end());
}
