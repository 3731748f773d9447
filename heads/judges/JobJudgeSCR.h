// JobJudgeSCR: which scrolling head exposes which job of an exposure run, in which pass,
// and where each job lies on the plate.
//
// Per run the machine's exposure thread calls RegisterHead for each head, then
// RegisterJobList, which positions every job by its dockpoint
// ("Area\Dockings\Dockpoint<n>\" keys), checks its resolution against the job file's
// header, sorts the jobs, gives each one to a head or splits it between the heads at a
// middle line, pairs jobs that both heads can expose at once and gives the heads of a
// pass one speed. Then per job index and head GetJobForHead hands out the job;
// ResetHeadList and Reset end the run. The screening settings ("Heads\Screening\...") are read by the constructor; the
// screening phase moves on with every job and lasts as long as the judge.
//
// Reports carry the judge's two job ids (the first two registered jobs). Only
// CalculatePlatePositioning throws (711, a dock type outside 1 to 6). A job list with a
// job that cannot be read, positioned (missing dockpoint or value, unknown dock type),
// measured (no image size, no micromirror frame size) or reached whole (what its plate
// shows of it reaches beyond the heads' reach, 2106) is refused: RegisterJobList answers
// false with a report naming the cause, and no job of it is handed out.
//
// Threads: the heads lists lock themselves (automations ask GetJobForHead at any time);
// registration, allocation and Reset run on the exposure thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>
#include "app/Geometry.h"
#include "app/JobIDContainer.h"
#include "app/JobList.h"
#include "app/JobRecords.h"
#include "heads/judges/HeadList.h"
#include "heads/judges/JobJudgeHeadInterface.h"

class JobJudgeSCR : public JobIDContainer {
 public:
  JobJudgeSCR();
  ~JobJudgeSCR() override;
  JobJudgeSCR(const JobJudgeSCR&) = delete;
  JobJudgeSCR& operator=(const JobJudgeSCR&) = delete;

  // Splits job at a pixel row (middleLine) so that each head exposes a part; 0 leaves
  // it whole.
  virtual void CalculateMiddleLineScrolling(EXPOSUREJOBSTRUCT& job);

  // Run order.
  bool RegisterHead(JobJudgeHeadInterface* head);
  bool RegisterJobList(const JobList& list);
  bool GetJobForHead(int head, uint8_t jobIndex, EXPOSUREJOBSTRUCT& out, bool trace);
  int32_t GetHeadsToUse(uint8_t jobIndex, bool trace);
  void GetJobsForHeads(JobList& out, bool trace);
  void ResetHeadList();
  void Reset();

  // Steps of the run, also used on their own (the machine positions plates for its
  // loaders and unloaders).
  bool SetHeadsToUse(int32_t heads);
  // Reads the job file's header into job and checks the file against the plate's
  // resolution. False (reported) when the file cannot be read or the job's image size
  // gives no resolution. A side of the plate of no length (the GUI's job text names
  // none) then takes the image's, the image aligned to its left or bottom (2101 INFO).
  bool CheckResolution(EXPOSUREJOBSTRUCT& job);
  void TakeImageAsPlate(EXPOSUREJOBSTRUCT& job) const;
  bool CalculateExpRange();
  // plateRect from the dockpoint; with clip cut to the heads' reach (margins follow).
  // False, reported with 2108, for a missing dockpoint or value; a dock type outside 1
  // to 6 throws Error 711.
  bool CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip);
  RECT GetJobArea(const EXPOSUREJOBSTRUCT& job) const;
  // True when what wholePlate (the plate before its clip) shows of the positioned job
  // lies inside GetJobArea; else reported with 2106 (FATAL) naming the job, the head and
  // the side beyond the reach.
  bool CheckJobInReach(const EXPOSUREJOBSTRUCT& job, const RECT& wholePlate) const;
  // The jobs of the last refused list that the heads cannot reach whole.
  const std::vector<int32_t>& GetJobsOutOfReach() const { return jobsOutOfReach_; }
  void CalculateFocusRange(EXPOSUREJOBSTRUCT& job) const;
  void CalculateJobRect(EXPOSUREJOBSTRUCT& job) const;
  // The screening displacement of a job allocated alone (b null) or of a pair.
  bool CalculateDisplacement(EXPOSUREJOBSTRUCT& a, EXPOSUREJOBSTRUCT* b = nullptr);
  void SortJobs();
  bool CalculateJobAllocation();
  bool CalculateOneJobAllocation(EXPOSUREJOBSTRUCT& job, int32_t head, bool placeholders);
  void EqualiseHeadSpeeds();
  // The registered head's driving area lowered by its speed-up distance for the job.
  RECT GetHeadAreaForJob(int head, const EXPOSUREJOBSTRUCT& job) const;

  // What the run works with, for the machine and for tests.
  const HeadList& RegisteredHeads() const { return registeredHeads_; }
  const HeadList& UsedHeads() const { return usedHeads_; }
  RECT GetExpRange() const { return RECT{expLeft_, expTop_, expRight_, expBottom_}; }
  std::vector<EXPOSUREJOBSTRUCT> GetJobs() const;
  double GetPitch() const { return pitch_; }
  uint32_t GetDpiX() const { return dpiX_; }
  uint32_t GetDpiY() const { return dpiY_; }
  int32_t GetDisplacementX() const { return displacementX_; }
  int32_t GetDisplacementY() const { return displacementY_; }
  int32_t GetScreeningSizeX() const { return screeningSizeX_; }
  int32_t GetScreeningSizeY() const { return screeningSizeY_; }
  int32_t GetMeanImageWidth() const { return meanImageWidth_; }
  int32_t GetMeanImageHeight() const { return meanImageHeight_; }
  bool GetAllowSmallJobDistance() const { return allowSmallJobDistance_; }

 private:
  // Reports with the judge's job ids.
  void Report(int32_t code, uint32_t level, const char* format, ...) const __attribute__((format(printf, 4, 5)));
  bool AllocateAlone(EXPOSUREJOBSTRUCT& job);
  // The plate cut to the heads' reach (margins follow).
  void ClipPlateToReach(EXPOSUREJOBSTRUCT& job) const;
  void FoldImageSize(const EXPOSUREJOBSTRUCT& job);
  bool RegisterJobs(const JobList& list);

  std::vector<JobJudgeHeadInterface*> heads_;  // not owned, in order of registration
  HeadList registeredHeads_;
  HeadList usedHeads_;
  int32_t expLeft_ = 0;
  int32_t expTop_ = 0;
  int32_t expRight_ = 0;
  int32_t expBottom_ = 0;
  std::unique_ptr<JobList> jobs_;
  std::vector<int32_t> jobsOutOfReach_;
  double pitch_ = 0.0;  // µm per pixel in X
  uint32_t dpiX_ = 0;
  uint32_t dpiY_ = 0;
  int32_t meanImageWidth_ = 0;
  int32_t meanImageHeight_ = 0;
  int32_t screeningSizeX_ = 0;
  int32_t screeningSizeY_ = 0;
  int32_t displacementX_ = 0;  // the running screening phase
  int32_t displacementY_ = 0;
  int32_t shuffleDisplacementX_ = 0;
  int32_t shuffleDisplacementY_ = 0;
  int32_t connectedHeadDisplacement_ = 0;
  uint32_t typing_ = 0;
  bool allowSmallJobDistance_ = false;
};
