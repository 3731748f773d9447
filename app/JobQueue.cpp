#include "app/JobQueue.h"

bool JobQueue::PeekFirst(EXPOSUREJOBSTRUCT& out) const {
  if (jobs_.empty()) return false;
  out = jobs_.front();
  return true;
}

bool JobQueue::PopFirst(EXPOSUREJOBSTRUCT& out) {
  if (jobs_.empty()) return false;
  out = jobs_.front();
  jobs_.pop_front();
  return true;
}

void JobQueue::PushBack(const EXPOSUREJOBSTRUCT& job) { jobs_.push_back(job); }

void JobQueue::PushFront(const EXPOSUREJOBSTRUCT& job) { jobs_.push_front(job); }
