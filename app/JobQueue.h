// JobQueue: the Kommunikator's queue of jobs received from the GUI, used as a FIFO; the
// machine takes the queued jobs when an exposure starts.
//
// No lock of its own: the owner serialises every use (the Kommunikator holds its own
// lock around AddJob and around the machine's start of an exposure).
#pragma once
#include <deque>
#include "app/JobRecords.h"

class JobQueue {
 public:
  // A copy of the first record; false when empty.
  bool PeekFirst(EXPOSUREJOBSTRUCT& out) const;
  // Removes the first record and copies it out; false when empty.
  bool PopFirst(EXPOSUREJOBSTRUCT& out);
  // Appends a copy.
  void PushBack(const EXPOSUREJOBSTRUCT& job);
  // Inserts a copy in front of the first record.
  void PushFront(const EXPOSUREJOBSTRUCT& job);
  int GetCount() const { return static_cast<int>(jobs_.size()); }
  bool IsEmpty() const { return jobs_.empty(); }
  void RemoveAll() { jobs_.clear(); }

 private:
  std::deque<EXPOSUREJOBSTRUCT> jobs_;
};
