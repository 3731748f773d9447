// HeadList: the two head entries of the job allocation (first head at index 0, second
// head at 1) with the jobs each head exposes, one per job index. The judge keeps two:
// the heads registered for the run and the heads used for the current job list.
//
// A free entry has headId 99 and a driving area that never widens a union (left and
// bottom INT32_MAX, top and right INT32_MIN). Indices of 2 or more are refused with a
// 2109 FATAL report.
//
// Threads: every operation holds the list's own lock, so the exposure thread and the
// automations may ask it at the same time. Records go in and out as copies.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>
#include "app/Geometry.h"
#include "app/JobRecords.h"

// double to int32 toward zero, held inside the int32 range: the allocation's lengths are
// worked out in floating point from values of outside origin.
inline int32_t SaturatingTrunc32(double value) {
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

struct HEADENTRYSTRUCT {
  static constexpr int32_t kFreeHeadId = 99;

  int32_t headId = kFreeHeadId;
  int32_t drivingLeft = INT32_MAX;
  int32_t drivingTop = INT32_MIN;
  int32_t drivingRight = INT32_MIN;
  int32_t drivingBottom = INT32_MAX;
  // The jobs of this head, one per job index; empty (not made) until the first is added.
  std::optional<std::vector<EXPOSUREJOBSTRUCT>> jobList;
  int32_t connectedHeadDisplacement = 0;  // pixels
  int32_t lowerSizeOffset = 0;            // µm; second head only
  int32_t upperSizeOffset = 0;            // µm; first head only
  int32_t speedUpDistance = 0;            // µm; the head's largest
  int32_t focusSensorX = 0;
  int32_t focusSensorY = 0;
  int32_t focusMarginX = 0;  // sensor tolerance plus border tolerance
  int32_t focusMarginY = 0;

  bool IsFree() const { return headId >= kFreeHeadId; }
  RECT DrivingArea() const { return RECT{drivingLeft, drivingTop, drivingRight, drivingBottom}; }
};

class HeadList {
 public:
  static constexpr int kEntries = 2;
  // GetHeadsToUse answers.
  static constexpr int32_t kNoHead = EXPOSUREJOBSTRUCT::kNoSplit;  // 9998

  HeadList() = default;
  HeadList(const HeadList&) = delete;
  HeadList& operator=(const HeadList&) = delete;

  // Entries whose headId is below 99.
  int CountHeads() const;
  // Smallest left and bottom, largest top and right of the non-free entries.
  RECT GetDrivingAreaUnion() const;
  // A copy of the entry; a free entry for a bad index.
  HEADENTRYSTRUCT GetEntry(int index) const;
  // Stores a copy of entry at index and warns (2112) about driving areas that leave no
  // room between the heads. False only for a bad index.
  bool SetHead(int index, const HEADENTRYSTRUCT& entry);
  // Appends a copy of job to the entry's jobs, with the connected-head displacement of
  // the heads applied (see the source). False only for a bad index.
  bool AddJob(int index, const EXPOSUREJOBSTRUCT& job);
  // AddJob on the (n+1)-th non-free entry; none reports 2109 FATAL and answers false.
  bool SetJobForHead(int n, const EXPOSUREJOBSTRUCT& job);
  // A copy of the job of head at jobIndex; false when there is none.
  bool GetJobForHead(int head, int jobIndex, EXPOSUREJOBSTRUCT& out) const;
  // The same without a report for a bad index; SetStoredJob writes a record back in place.
  bool GetStoredJob(int head, int jobIndex, EXPOSUREJOBSTRUCT& out) const;
  bool SetStoredJob(int head, int jobIndex, const EXPOSUREJOBSTRUCT& job);
  // Jobs stored for the head (placeholders included).
  int GetJobCount(int head) const;
  // 8 only the first head, 9 only the second, 9999 both, 9998 none has a real job there.
  int32_t GetHeadsToUse(int jobIndex, bool trace) const;
  // The headId of the head whose reach covers most of the job's jobRect; 99 when none.
  int32_t FindBestHead(const EXPOSUREJOBSTRUCT& job) const;
  // Frees the jobs, keeps the entries.
  void ClearJobs();
  // Frees the jobs and makes both entries free.
  void Clear();

  // dpi in X of the current job list; turns pixels into µm.
  void SetResolution(uint32_t dpi);
  uint32_t GetResolution() const;

 private:
  bool AddJobLocked(int index, const EXPOSUREJOBSTRUCT& job);

  mutable std::recursive_mutex mutex_;
  HEADENTRYSTRUCT entries_[kEntries];
  uint32_t resolution_ = 0;
};
