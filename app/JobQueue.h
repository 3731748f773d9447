// JobQueue: the Kommunikator's queue of jobs received from the GUI, used as a FIFO; the
// machine takes the queued jobs when an exposure starts.
//
// Every operation takes the queue's own lock and none waits under it, so a job added
// while the machine waits for a second plate is queued at once. The Kommunikator keeps
// its own lock around its count check and add.
#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <vector>
#include "app/JobRecords.h"

class JobQueue {
 public:
  JobQueue() = default;
  // A copy of the records (taken under other's lock).
  JobQueue(const JobQueue& other);
  JobQueue& operator=(const JobQueue&) = delete;

  // A copy of the first record; false when empty.
  bool PeekFirst(EXPOSUREJOBSTRUCT& out) const;
  // Removes the first record and copies it out; false when empty.
  bool PopFirst(EXPOSUREJOBSTRUCT& out);
  // As PopFirst, but only when accept answers true for the first record (one locked step).
  bool PopFirstIf(const std::function<bool(const EXPOSUREJOBSTRUCT&)>& accept, EXPOSUREJOBSTRUCT& out);
  // Every record, in order; the queue is empty afterwards.
  std::vector<EXPOSUREJOBSTRUCT> TakeAll();
  // Appends a copy.
  void PushBack(const EXPOSUREJOBSTRUCT& job);
  // Inserts a copy in front of the first record.
  void PushFront(const EXPOSUREJOBSTRUCT& job);
  // Puts jobs back in front of the first record, keeping their order.
  void PushFrontAll(const std::vector<EXPOSUREJOBSTRUCT>& jobs);
  int GetCount() const;
  bool IsEmpty() const;
  void RemoveAll();

 private:
  mutable std::mutex mutex_;
  std::deque<EXPOSUREJOBSTRUCT> jobs_;
};
