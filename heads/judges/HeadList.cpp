/*
 * Keeps the jobs of up to two heads under one lock and works out from them which heads a job index
 * needs and which head suits a job best. SetHead fills an entry, the add path adapts a copy of
 * each job to the stored head displacements and appends it, and the readers hand copies back by
 * position. Entries and resolution must be set before jobs are added, since a stored job is not
 * recalculated when they change. The lock is recursive because public methods call each other
 * while holding it.
 */
#include "heads/judges/HeadList.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "app/Error.h"
#include "app/MicromirrorGeometry.h"
#include "app/RegistryAccess.h"
#include "platform/StringFormat.h"

namespace {

constexpr uint32_t kJob = Error::JOB;

bool BadIndex(int index) { return index < 0 || index >= HeadList::kEntries; }

// The absolute value of INT32_MIN does not fit in an int32, so it is held at INT32_MAX.
int32_t Abs32(int32_t v) { return v == INT32_MIN ? INT32_MAX : std::abs(v); }

}  // namespace

int HeadList::CountHeads() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int n = 0;
  for (const HEADENTRYSTRUCT& e : entries_)
    if (!e.IsFree()) ++n;
  return n;
}

RECT HeadList::GetDrivingAreaUnion() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Starts inverted so that the first occupied entry replaces every side. With no occupied entry
  // the inverted rectangle itself is returned, so a caller must not take it for a real area.
  RECT r{INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX};
  for (const HEADENTRYSTRUCT& e : entries_) {
    if (e.IsFree()) continue;
    r.left = std::min(r.left, e.drivingLeft);
    r.bottom = std::min(r.bottom, e.drivingBottom);
    r.top = std::max(r.top, e.drivingTop);
    r.right = std::max(r.right, e.drivingRight);
  }
  return r;
}

// The copy carries the head's whole job list; changing it leaves the stored entry as it was.
HEADENTRYSTRUCT HeadList::GetEntry(int index) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (BadIndex(index)) return HEADENTRYSTRUCT{};
  return entries_[index];
}

bool HeadList::SetHead(int index, const HEADENTRYSTRUCT& entry) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (BadIndex(index)) {
    Error(2109, "HeadList::SetHead", Error::FATAL);
    return false;
  }
  // Replaces the whole entry, job list included: an entry passed in without jobs drops those
  // stored here. The reports further down do not undo this.
  entries_[index] = entry;
  const HEADENTRYSTRUCT& added = entries_[index];
  // The distance checks need two occupied entries.
  if (added.IsFree() || CountHeads() < 2) return true;
  for (int other = 0; other < kEntries; ++other) {
    const HEADENTRYSTRUCT& o = entries_[other];
    if (other == index || o.IsFree()) continue;
    // The part of each head that reaches towards the other one.
    const int64_t d = added.headId == 1 ? added.lowerSizeOffset : added.upperSizeOffset;
    const int64_t e = o.headId == 0 ? o.upperSizeOffset : o.lowerSizeOffset;
    // The offsets are 64 bits wide, so driving limits near the ends of int32 cannot wrap here.
    const int64_t newMin = added.drivingBottom - d, otherMin = o.drivingBottom + e;
    const int64_t newMax = added.drivingTop - d, otherMax = o.drivingTop + e;
    const char* minText =
        "The distance between the minimum driving areas of the heads is smaller than the size of an exposurehead. "
        "Please increase the minimum driving area for the second head.";
    const char* maxText =
        "The distance between the maximum driving areas of the heads is smaller than the size of an exposurehead. "
        "Please decrease the maximum driving area for the first head.";
    if (o.drivingBottom < added.drivingBottom) {
      if (newMin < otherMin) Error(2112, minText, Error::WARNING);
      if (newMax < otherMax) Error(2112, maxText, Error::WARNING);
    } else if (o.drivingBottom > added.drivingBottom) {
      if (newMin > otherMin) Error(2112, minText, Error::WARNING);
      if (newMax > otherMax) Error(2112, maxText, Error::WARNING);
    } else {
      Error(2112, "same drivingareas for both heads", Error::FATAL);
    }
  }
  return true;
}

bool HeadList::AddJob(int index, const EXPOSUREJOBSTRUCT& job) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return AddJobLocked(index, job);
}

// The caller must hold the mutex. The job is shifted by this head's displacement, then given the
// displacements of both heads, then appended; the caller's record stays unchanged.
bool HeadList::AddJobLocked(int index, const EXPOSUREJOBSTRUCT& job) {
  if (BadIndex(index)) {
    Error(2109, "HeadList::AddJob", Error::FATAL);
    return false;
  }
  HEADENTRYSTRUCT& entry = entries_[index];
  if (!entry.jobList) entry.jobList.emplace();
  EXPOSUREJOBSTRUCT copy = job;
  const std::string name = copy.GetFileName();
  const bool sbx = copy.GetFileType() == JobFileType::Sbx && copy.isSbx != EXPOSUREJOBSTRUCT::kFileKindOther;
  if (sbx) {
    // Converts the signed pixel displacement to µm. At 2540 dpi a pixel is 10 µm, so a
    // displacement of 5 moves firstSbxX from 1000 to 950. A resolution of 0 would divide by zero,
    // so the job then stays unshifted.
    if (resolution_ != 0)
      copy.firstSbxX = SaturatingTrunc32(copy.firstSbxX - 25400.0 / resolution_ * entry.connectedHeadDisplacement);
  } else if ((copy.jobFlags & EXPOSUREJOBSTRUCT::kJobFlagNoHeadDisplacement) == 0) {
    copy.displacement.y += entry.connectedHeadDisplacement;
  }
  // Both heads' magnitudes are needed whichever entry gets the job, because each record carries a
  // value per head. The shift above used the sign; these do not.
  const int32_t first = Abs32(entries_[0].connectedHeadDisplacement);
  const int32_t second = Abs32(entries_[1].connectedHeadDisplacement);
  // Such a job keeps the values it brought. They are only compared with the current ones, and a
  // mismatch warns but still stores the job. This flag is tested first, so it wins here if both
  // are set.
  if (copy.jobFlags & EXPOSUREJOBSTRUCT::kJobFlagOwnHeadDisplacement) {
    if (first != copy.plateTypeBlock[0].connectedHeadDisplacement ||
        second != copy.plateTypeBlock[1].connectedHeadDisplacement)
      Error(Error::WARNING, 2100, copy.jobID,
            "The 'connectedHeadDisplacement' of the SDF file %s differs from the current value in the machine "
            "configuration. This can cause quality problems. To avoid this generate a new SDF file with the correct "
            "'connectedHeadDisplacement'",
            name.c_str());
  } else if (copy.jobFlags & EXPOSUREJOBSTRUCT::kJobFlagNoHeadDisplacement) {
    copy.plateTypeBlock[0].connectedHeadDisplacement = 0;
    copy.plateTypeBlock[1].connectedHeadDisplacement = 0;
    for (int h = 0; h < kEntries; ++h)
      if (entries_[h].connectedHeadDisplacement != 0)
        Error(Error::DEBUG, 2100, copy.jobID, "%s Ignoring 'ConnectedHeadDisplacement' for current job %s.",
              HeadUnitKeyName(h).c_str(), name.c_str());
  } else {
    copy.plateTypeBlock[0].connectedHeadDisplacement = first;
    copy.plateTypeBlock[1].connectedHeadDisplacement = second;
  }
  entry.jobList->push_back(copy);
  return true;
}

bool HeadList::SetJobForHead(int n, const EXPOSUREJOBSTRUCT& job) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int seen = 0;
  for (int i = 0; i < kEntries; ++i) {
    if (entries_[i].IsFree()) continue;
    // Counts occupied entries only: with entry 0 free and entry 1 occupied, n = 0 selects entry 1.
    // A negative n matches nothing and ends in the report below.
    if (seen++ == n) return AddJobLocked(i, job);
  }
  Error(2109, "HeadList::SetJobForHead", Error::FATAL);
  return false;
}

bool HeadList::GetJobForHead(int head, int jobIndex, EXPOSUREJOBSTRUCT& out) const {
  if (BadIndex(head)) {
    Error(2109, "HeadList::GetJobForHead", Error::FATAL);
    return false;
  }
  return GetStoredJob(head, jobIndex, out);
}

// On false, out is left untouched.
bool HeadList::GetStoredJob(int head, int jobIndex, EXPOSUREJOBSTRUCT& out) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (BadIndex(head) || jobIndex < 0) return false;
  const auto& list = entries_[head].jobList;
  if (!list || static_cast<size_t>(jobIndex) >= list->size()) return false;
  out = (*list)[static_cast<size_t>(jobIndex)];
  return true;
}

// Stores the record as given, without applying the displacement again, so a job read with
// GetStoredJob can be written back without a second shift. The lock is released between the two
// calls, so the list may have been cleared or refilled meanwhile.
bool HeadList::SetStoredJob(int head, int jobIndex, const EXPOSUREJOBSTRUCT& job) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (BadIndex(head) || jobIndex < 0) return false;
  auto& list = entries_[head].jobList;
  if (!list || static_cast<size_t>(jobIndex) >= list->size()) return false;
  (*list)[static_cast<size_t>(jobIndex)] = job;
  return true;
}

// A bad index gives 0 without a report, just like a head without jobs.
int HeadList::GetJobCount(int head) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (BadIndex(head) || !entries_[head].jobList) return 0;
  return static_cast<int>(entries_[head].jobList->size());
}

int32_t HeadList::GetHeadsToUse(int jobIndex, bool trace) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int32_t heads = kNoHead;
  for (int h = 0; h < kEntries; ++h) {
    EXPOSUREJOBSTRUCT job;
    // A record with job id 0 or -1 holds its position in the list but does not count as work for
    // the head.
    if (!GetStoredJob(h, jobIndex, job) || job.jobID == -1 || job.jobID == 0) continue;
    const std::string name = job.GetFileName();
    if (h == 0) {
      heads = EXPOSUREJOBSTRUCT::kFirstHead;
      if (trace)
        Error(kJob, 2100, job.jobID, "HeadList::GetHeadsToUse\tFound Job for jobindex %d for FIRST head: %s, jobid: %d",
              jobIndex, name.c_str(), job.jobID);
    } else if (heads == kNoHead) {
      heads = EXPOSUREJOBSTRUCT::kSecondHead;
      if (trace)
        Error(kJob, 2100, job.jobID,
              "HeadList::GetHeadsToUse\tFound first Job for jobindex %d for SECOND head: %s, jobid: %d", jobIndex,
              name.c_str(), job.jobID);
    } else {
      // Relies on the first head being visited before the second: heads is already set here only
      // if the first has a job too.
      heads = EXPOSUREJOBSTRUCT::kAnyHead;
      if (trace)
        Error(kJob, 2100, job.jobID,
              "HeadList::GetHeadsToUse\tFound second Job for jobindex %d for SECOND head: %s, jobid: %d", jobIndex,
              name.c_str(), job.jobID);
    }
  }
  return heads;
}

// Compares how much of the job's rectangle each head can reach. The result is a headId, not an
// entry index.
int32_t HeadList::FindBestHead(const EXPOSUREJOBSTRUCT& job) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int32_t best = HEADENTRYSTRUCT::kFreeHeadId;
  int64_t bestArea = 0;
  size_t bestCount = 0;
  const double halfLines = theMicromirrorGeometry.frameLines / 2;
  for (int i = 0; i < kEntries; ++i) {
    const HEADENTRYSTRUCT& e = entries_[i];
    if (e.IsFree() || job.frameLines <= 0) continue;  // a free entry reaches nothing
    // The margin lost at each Y end: half a frame in µm plus the speed-up distance. With
    // imageHeight 7680, 768 job lines, halfLines 384 and speedUpDistance 20000 it is 23840, so a
    // driving area from 0 to 600000 reaches 23840 to 576160.
    const double g =
        static_cast<double>(job.plateTypeBlock[i].imageHeight) / job.frameLines * halfLines + e.speedUpDistance;
    RECT reach = e.DrivingArea();
    reach.bottom = SaturatingTrunc32(reach.bottom + g);
    reach.top = SaturatingTrunc32(reach.top - g);
    RECT common;
    if (!IntersectRectFlipped(reach, job.jobRect, common)) continue;
    // 64 bits: a metre-wide job covers more than 2^31 square micrometres.
    const int64_t area = (static_cast<int64_t>(common.top) - common.bottom) *
                         (static_cast<int64_t>(common.right) - common.left);
    const size_t count = e.jobList ? e.jobList->size() : 0;
    // On equal areas the later entry wins only with more stored jobs: 2 against 3 picks the
    // second, 2 against 2 keeps the first.
    if (area > bestArea || (area == bestArea && best != HEADENTRYSTRUCT::kFreeHeadId && e.jobList &&
                            count > bestCount)) {
      best = e.headId;
      bestArea = area;
      bestCount = count;
    }
  }
  return best;
}

// The next job added to either head gets index 0 again.
void HeadList::ClearJobs() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (HEADENTRYSTRUCT& e : entries_) e.jobList.reset();
}

// The resolution survives, so jobs added afterwards use the old dpi until SetResolution is called.
void HeadList::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (HEADENTRYSTRUCT& e : entries_) e = HEADENTRYSTRUCT{};
}

void HeadList::SetResolution(uint32_t dpi) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  resolution_ = dpi;
}

uint32_t HeadList::GetResolution() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return resolution_;
}
