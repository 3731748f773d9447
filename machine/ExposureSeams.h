// The seams through which the machine's exposure thread drives a run: each head's part of
// a pass (ExposurePassHead), the job allocation that cuts the job list into passes
// (ExposureJobSource), the strip production of a pass (ExposureStripProduction), and what
// the machine's construction hands the thread (ExposureThreadParts). The machine's
// construction binds the scrolling heads, the job judge and the strip producer to them
// (MachineExposureParts.cpp); tests bind fakes.
//
// All calls come from the exposure thread, except ExposurePassHead::CancelExposure, which
// the thread also calls, once, when a cancel reaches it during a pass.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>
#include "app/JobList.h"
#include "app/JobRecords.h"
#include "platform/DrivePacer.h"
#include "platform/Event.h"
#include "platform/Waitable.h"

class ExposurePassHead {
 public:
  virtual ~ExposurePassHead() = default;
  // Prepares the head for the job (the head's pre-condition thread); WaitPreCondition
  // waits for it. Both throw Error on failure.
  virtual void DoPreCondition(EXPOSUREJOBSTRUCT& job) = 0;
  virtual void WaitPreCondition() = 0;
  // Starts the prepared job; the head sets ready once it has finished (done, failed or
  // cancelled). Throws Error.
  virtual void StartExposure(platform::Event& ready) = 0;
  // Asks a running exposure to end soon; ready is still set.
  virtual void CancelExposure() = 0;
  // After the pass: frees what the head held for the job.
  virtual void EndExposure() = 0;
  // The head's result of the job: 0 done, else the code that ended it.
  virtual int32_t GetExposureResult() = 0;
  virtual float GetDmdTemperature() = 0;
  virtual float GetLampTemperature() = 0;
  // The travel counters of the head's X and Y linear motors (µm, since power-on).
  virtual void GetTravelCounters(int64_t& x, int64_t& y) = 0;
  // The head's per-job statistics value.
  virtual int64_t GetStatisticsValue() = 0;
  // The head's X nest position in µm.
  virtual int32_t GetNestX() = 0;
  // A head that gets no image FIFO in a pass ends its test picture instead.
  virtual void CancelTestPicture() {}
  // After ready was set: ends what the head's exposure started (its watch).
  virtual void FinishExposure() {}
  // The prepared job's mean X feed in µm/s; 0xFFFFFFFF when unknown.
  virtual uint32_t GetExposureFeedRate() { return 0xFFFFFFFFu; }
};

// The strip production of a pass: one image FIFO per head with a job and the strip
// producer that fills them from the job files. Called from the exposure thread only.
class ExposureStripProduction {
 public:
  virtual ~ExposureStripProduction() = default;
  // Makes head h's image FIFO and the producer (when none exists) and registers the
  // head's job with it. False when the FIFO or the producer could not be made.
  virtual bool PrepareHead(int head, const EXPOSUREJOBSTRUCT& job) = 0;
  virtual bool HasImageFifo(int head) = 0;
  // Starts the producers of the prepared heads; their end events stay valid until Free.
  // Throws the producer's Error.
  virtual std::vector<platform::Waitable*> Start() = 0;
  // Asks running producers to end soon (a cancel); their FIFOs are aborted.
  virtual void Stop() = 0;
  virtual bool IsIdle() = 0;
  // The code head's production of the pass failed with (the file could not be read to
  // its end); 0 while it runs, when it ended well and when it was stopped.
  virtual int32_t FailureCode(int head) { (void)head; return 0; }
  // Deletes the producer and every image FIFO. REQUIRES: IsIdle.
  virtual void Free() = 0;
};

class ExposureJobSource {
 public:
  virtual ~ExposureJobSource() = default;
  // Registers the heads and the job list; false: the list is refused.
  virtual bool RegisterJobList(const JobList& list) = 0;
  // The ids of the jobs of the last refused list that the heads cannot reach whole.
  virtual std::vector<int32_t> JobsOutOfReach() { return {}; }
  // Head h's job of pass p (split jobs handled); false: none.
  virtual bool GetJobForHead(int head, int pass, EXPOSUREJOBSTRUCT& out) = 0;
  // The heads-to-use mode of pass p.
  virtual int32_t GetHeadsToUse(int pass) = 0;
  // Dots per inch in Y of the allocation (for the middle line's place).
  virtual uint32_t GetResolutionDpi() = 0;
  // Empties the head list and the allocation.
  virtual void Reset() = 0;
};

struct ExposureThreadParts {
  std::vector<ExposurePassHead*> heads;  // index = head index; at most two
  ExposureJobSource* jobs = nullptr;
  ExposureStripProduction* production = nullptr;  // null: no strips are produced
  JobList* jobList = nullptr;      // the jobs of the run
  JobList* jobStates = nullptr;    // the GUI's job-state list
  JobList* exposedJobs = nullptr;  // the records of finished jobs
  platform::DrivePacer* pacer = nullptr;  // null: DrivePacer::Default()
  // The flatbed's plate temperature; null: 0.
  std::function<float()> plateTemperature;
  // Whether head h may start where it stands (its outer Y limit free); null: always.
  std::function<bool(int head)> drivingAreaFree;
  // Places the heads for the pass's heads-to-use mode; null: nothing.
  std::function<void(int32_t mode)> positionHeadsForMode;
  // Run start: the image judge's rendezvous events anew; run end: the collision judge's
  // exposer mode off. Null: nothing.
  std::function<void()> resetImageJudge;
  std::function<void()> exposerModeOff;
  // Settings read by the construction.
  uint32_t stripBufferSize = 0;  // bytes of one head's strip budget; 0: no working-set raise
  bool simulateExposure = false;
  uint32_t simulationTimeSec = 0;
  bool moveToNestAfterEveryExposure = false;
  bool simulateAutomation = false;  // an aborted run also stops the automatic start
  bool preBumpActive = false;       // the external pre-bump runs ahead of each pass
};
