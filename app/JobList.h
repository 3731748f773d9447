// JobList: the locked list of job records that the machine, the job allocation and the
// automations share (the machine's current job list, its job-state list, the lists
// handed to automations).
//
// Every operation takes the list's lock (recursive, so AddList may call AddTail), so
// any thread may use a list at any time. Records go in and out as copies.
//
// Iteration: GetFirst copies the whole list under the lock and GetNext walks that copy,
// so a walk never touches the live list and sees the records as they were at GetFirst.
// The walk position belongs to the list: walk a list from one thread at a time, or take
// Snapshot() and walk your own copy.
#pragma once
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <vector>
#include "app/JobRecords.h"

class JobList {
 public:
  JobList() = default;
  // Copies every record of other (under both locks); the walk position is not copied.
  JobList(const JobList& other);
  // Replaces the contents with copies of other's records, in order.
  JobList& operator=(const JobList& other);
  ~JobList();

  // Appends a copy.
  void AddTail(const EXPOSUREJOBSTRUCT& job);
  // Appends copies of all records of other, in order.
  void AddList(JobList other);
  // Removes the first record and returns it. REQUIRES a non-empty list: an empty one
  // throws Error 709 FATAL (no info).
  EXPOSUREJOBSTRUCT RemoveHead();
  // Removes the first record with that id; nothing when there is none.
  void RemoveJob(int32_t jobID);
  // Empties the list and ends a running walk.
  void RemoveAll();
  int GetCount() const;
  // From now on keeps at most the last `records` records: an append beyond them drops the
  // oldest (a list that takes every finished job stays bounded over a long shift); 0 keeps
  // all, the default. Copies take neither the limit nor the dropped count.
  void LimitRecords(size_t records);
  // The records in the list plus those the limit dropped.
  int GetRecordedCount() const;
  bool IsEmpty() const { return GetCount() == 0; }

  // Copies the first record with that id; false when none.
  bool GetJob(int32_t jobID, EXPOSUREJOBSTRUCT& out) const;
  // Copies the 40-byte state block of the first record with that id; false when none.
  bool GetJobState(int32_t jobID, int32_t (&state)[10]) const;
  // Sets the result code (third state word) of the first record with that id.
  void SetJobResult(int32_t jobID, int32_t result);
  // The id of the first record whose fileName equals fileName without regard to the
  // case of ASCII letters; 0 when none.
  int32_t GetJobIdByName(std::string_view fileName) const;

  // Starts a walk over a copy of the list: copies the first record; false when empty.
  bool GetFirst(EXPOSUREJOBSTRUCT& out);
  // The next record of the walk; false at its end or when no walk runs.
  bool GetNext(EXPOSUREJOBSTRUCT& out);
  // All records, in order.
  std::vector<EXPOSUREJOBSTRUCT> Snapshot() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::list<EXPOSUREJOBSTRUCT> jobs_;
  size_t limit_ = 0;    // 0: none
  int64_t dropped_ = 0;  // records the limit dropped
  std::vector<EXPOSUREJOBSTRUCT> walk_;  // the copy that GetFirst took
  size_t walkNext_ = 0;                  // index into walk_ of the next GetNext
};
