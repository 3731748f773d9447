#include "app/JobQueue.h"

JobQueue::JobQueue(const JobQueue& other) {
  std::lock_guard lock(other.mutex_);
  jobs_ = other.jobs_;
}

bool JobQueue::PeekFirst(EXPOSUREJOBSTRUCT& out) const {
  std::lock_guard lock(mutex_);
  if (jobs_.empty()) return false;
  out = jobs_.front();
  return true;
}

bool JobQueue::PopFirst(EXPOSUREJOBSTRUCT& out) {
  std::lock_guard lock(mutex_);
  if (jobs_.empty()) return false;
  out = jobs_.front();
  jobs_.pop_front();
  return true;
}

bool JobQueue::PopFirstIf(const std::function<bool(const EXPOSUREJOBSTRUCT&)>& accept, EXPOSUREJOBSTRUCT& out) {
  std::lock_guard lock(mutex_);
  if (jobs_.empty() || !accept(jobs_.front())) return false;
  out = jobs_.front();
  jobs_.pop_front();
  return true;
}

std::vector<EXPOSUREJOBSTRUCT> JobQueue::TakeAll() {
  std::lock_guard lock(mutex_);
  std::vector<EXPOSUREJOBSTRUCT> out(jobs_.begin(), jobs_.end());
  jobs_.clear();
  return out;
}

void JobQueue::PushBack(const EXPOSUREJOBSTRUCT& job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(job);
}

void JobQueue::PushFront(const EXPOSUREJOBSTRUCT& job) {
  std::lock_guard lock(mutex_);
  jobs_.push_front(job);
}

void JobQueue::PushFrontAll(const std::vector<EXPOSUREJOBSTRUCT>& jobs) {
  std::lock_guard lock(mutex_);
  jobs_.insert(jobs_.begin(), jobs.begin(), jobs.end());
}

int JobQueue::GetCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(jobs_.size());
}

bool JobQueue::IsEmpty() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty();
}

void JobQueue::RemoveAll() {
  std::lock_guard lock(mutex_);
  jobs_.clear();
}
