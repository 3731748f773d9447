// The machine's exposure thread: the run frame (pre-condition, passes, post-condition or
// the chaos switch-off, repeat), one pass over the heads, the records of finished jobs
// and the hand-over of their files to post-handling.
#include <fcntl.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <optional>

#include "app/Error.h"
#include "app/interfaces/IAlignmentTester.h"
#include "machine/Machine.h"
#include "machine/MachineBuild.h"
#include "platform/Clock.h"
#include "platform/Directory.h"
#include "platform/FileOps.h"
#include "platform/LastError.h"
#include "platform/NamedEvents.h"
#include "platform/Numbers.h"
#include "platform/Path.h"
#include "platform/StringFormat.h"
#include "strips/WorkingSetAdjuster.h"

namespace {

constexpr int kMaxHeads = 2;
constexpr int64_t kSliceMs = 100;                // cancel checks inside the thread's long waits
constexpr int64_t kDrivingAreaRetryMs = 500;
constexpr int64_t kKnownPassEndMs = 10000LL * 1000;  // a previous pass end older than this is not reported
constexpr size_t kMaxOverlapLine = 32;
// The job-state words the run writes beside the result (state[2]).
constexpr int kStateExposingHead = 3;
constexpr int kStateRepeat = 4;
// The job record's 64-bit counters.
constexpr int kTravelXCounter = 0;
constexpr int kTravelYCounter = 1;
constexpr int kDurationCounter = 3;
constexpr int kStatisticsCounter = 4;
constexpr int32_t kResultAborted = 712;
constexpr int32_t kResultRefused = 2110;  // the judge's refusal of a job it cannot read
constexpr int32_t kResultOutOfReach = 2106;  // the judge's refusal of a job the heads cannot reach whole
constexpr int32_t kResultAlignmentFailed = 501;
constexpr int64_t kProducerGraceMs = 2000;
constexpr int64_t kCancelBoundMs = 60000;
constexpr int64_t kProducerIdlePollMs = 1000;
constexpr int64_t kBumpRunningMs = 300000;
constexpr int32_t kAlignmentWaitMs = 1000;

EXPOSUREJOBSTRUCT NoJob() {
  EXPOSUREJOBSTRUCT job;
  job.jobID = -1;
  return job;
}

int64_t WallSeconds() { return platform::GetClock().WallMs() / 1000; }

void ReportGeometry(const EXPOSUREJOBSTRUCT& job, uint32_t dpi) {
  const uint32_t level = Error::JOB;
  const char* name = job.fileName;
  const int id = job.jobID;
  Error(level, 2100, id, "filename: %s,\tuseHead: %d", name, job.headSelection);
  Error(level, 2100, id, "jobRect(left, right, bottom, top): %d, %d, %d, %d", job.jobRect.left, job.jobRect.right,
        job.jobRect.bottom, job.jobRect.top);
  Error(level, 2100, id, "jobRectPixel(left, right, bottom, top): %d, %d, %d, %d", job.jobRectPixel.left,
        job.jobRectPixel.right, job.jobRectPixel.bottom, job.jobRectPixel.top);
  Error(level, 2100, id, "plateRect(left, right, bottom, top): %d, %d, %d, %d", job.plateRect.left,
        job.plateRect.right, job.plateRect.bottom, job.plateRect.top);
  Error(level, 2100, id, "firstSbxX: %d,\tfirstSbxY: %d", job.firstSbxX, job.firstSbxY);
  Error(level, 2100, id, "jobDividingLine (um): %d", job.jobDividingLine);
  const int32_t middle = job.allocation.middleLine;
  if (middle != 0 && dpi != 0) {
    const double y = 25400.0 / dpi * middle + job.firstSbxY;
    Error(level, 2100, id, "middleLine at SBX: %d, \t physical Position (y) (um): %d", middle,
          static_cast<int>(std::lround(y)));
  } else {
    Error(level, 2100, id, "middleLine at SBX: %d, \t no physical Position (y)", 0);
  }
  Error(level, 2100, id, "displacement (x,y): %d, %d", job.displacement.x, job.displacement.y);
  Error(level, 2100, id, "lightTime: %0.2f", static_cast<double>(job.plateTypeBlock[0].lightTime));
  const RECT& j = job.jobRect;
  const RECT& p = job.plateRect;
  if (j.left < p.left || j.right > p.right || j.bottom < p.bottom || j.top > p.top)
    Error(Error::WARNING, 2106, id, "filename: %s,\tuseHead: %d", name, job.headSelection);
}

}  // namespace

Machine::ExposureThreadHolder::~ExposureThreadHolder() {
  if (thread && !thread->End(0, 10000)) Error(736, "Machine::ExposureThread", Error::FATAL);
}

void MachineExposure::AttachExposureParts(ExposureThreadParts parts) {
  machine_.exposureParts_ = std::move(parts);
  if (!machine_.postHandler_) machine_.postHandler_ = std::make_unique<PostHandler>(machine_.exposureParts_.pacer);
}

void MachineExposure::RequestCancelExposure() { machine_.cancel_ = true; }

void MachineExposure::RequestAbortExposure() {
  machine_.abort_ = true;
  machine_.cancel_ = true;
}

bool Machine::StartExposureThread() {
  if (exposureThread_.thread) {
    if (exposing_.load()) {
      Error(706, "Machine::ExposureThread", Error::FATAL);
      return false;
    }
    exposureThread_.thread->Join(-1);  // it cleared exposing, so it has ended or is ending
    exposureThread_.thread.reset();
  }
  if (!postHandler_) postHandler_ = std::make_unique<PostHandler>(exposureParts_.pacer);
  // Cleared here, not in the thread: a cancel between the start and the thread's first
  // step must not be lost.
  abort_ = false;
  cancel_ = false;
  exposing_ = true;  // from the start on, so that a caller sees the run at once
  exposureThreadEnded_.Reset();
  auto body = [this] { return exposure_.ExposureThreadRoutine(); };
  if (build_ && build_->options.thread)
    exposureThread_.thread = build_->options.thread("ExposureThread", body);
  else
    exposureThread_.thread = std::make_unique<platform::Thread>("ExposureThread", body);
  if (!exposureThread_.thread || !exposureThread_.thread->Started()) {
    exposureThread_.thread.reset();
    exposing_ = false;
    exposureThreadEnded_.Set();
    return false;
  }
  return true;
}

int MachineExposure::ExposureThreadRoutine() {
  struct ClearExposing {
    std::atomic<bool>& flag;
    platform::Event& ended;
    ~ClearExposing() {
      flag = false;
      ended.Set();
    }
  } clear{machine_.exposing_, machine_.exposureThreadEnded_};
  // Best effort: without the raised priority the exposure still runs.
  if (!platform::SetCurrentThreadPriority(platform::Priority::AboveNormal))
    Error(403, "Machine::StartExposureThread", Error::WARNING);
  try {
    machine_.ExposureThread();
  } catch (const platform::ThreadExit&) {
  } catch (...) {
    if (!CaughtErrorCode()) Error(10001, "ExposureThread", Error::FATAL);
  }
  return 0;
}

bool MachineExposure::JoinExposureThread(int64_t timeoutMs) {
  return !machine_.exposureThread_.thread || machine_.exposureThread_.thread->Join(timeoutMs);
}

bool MachineExposure::ShutdownExposure(int64_t timeoutMs) {
  bool ended = true;
  if (machine_.exposureThread_.thread) {
    // A cancel first, so that the run ends with its own steps; then the exit request.
    RequestCancelExposure();
    ended = machine_.exposureThread_.thread->End(timeoutMs, 1000);
    if (!ended) Error(736, "Machine::ExposureThread", Error::FATAL);
  }
  if (machine_.postHandler_ && !machine_.postHandler_->Shutdown(PostHandler::kShutdownMs)) ended = false;
  return ended;
}

void Machine::ExposureThread() {
  ExposureThreadParts& parts = exposureParts_;
  platform::DrivePacer& pacer = parts.pacer != nullptr ? *parts.pacer : platform::DrivePacer::Default();
  const int heads = static_cast<int>(std::min<size_t>(parts.heads.size(), kMaxHeads));
  exposing_ = true;
  exposureStarted_.Reset();
  lamps_.SetGreenLamp(false);
  automationSide_.SetYellowLamp(true);
  SetRedLamp(false);
  if (parts.resetImageJudge) parts.resetImageJudge();
  jobIds_.ResetJobIDs();
  if (parts.jobList != nullptr)
    for (const EXPOSUREJOBSTRUCT& job : parts.jobList->Snapshot()) jobIds_.AddJobID(job.jobID);
  for (int h = 0; h < kMaxHeads; ++h) currentJobs_[h] = NoJob();

  // Step 4, also on the way out of an exit request: the run's end is always told.
  auto finish = [&] {
    try {
      lamps_.SetGreenLamp(true);
      automationSide_.SetYellowLamp(false);
      if (parts.jobs != nullptr) parts.jobs->Reset();
      if (parts.exposerModeOff) parts.exposerModeOff();
    } catch (...) {
      if (!CaughtErrorCode()) Error(712, "Systemerror at errorhandling!", Error::FATAL, platform::GetLastError());
    }
    exposing_ = false;
    // The GUI learns of the run's end from this one-shot bit of its next status poll;
    // nothing else tells it that a run, refused or exposed, is over.
    status_.RaiseExposureFinishedEvent();
    exposureFinished_.Set();
  };

  try {
    try {
      RunExposure(pacer, heads);
    } catch (const Error&) {
      AbortForError("Error while exposing");
    } catch (...) {
      CaughtErrorCode();  // an exit request passes on
      AbortForError("Systemerror while exposing.", platform::GetLastError());
    }
    if (abort_) {
      try {
        EndAbortedRun(heads);
        FailJobsNotReached();
      } catch (const Error&) {
        abort_ = true;
        Error(712, "Error at errorhandling!", Error::FATAL);
      } catch (...) {
        CaughtErrorCode();
        abort_ = true;
        Error(712, "Systemerror at errorhandling!", Error::FATAL, platform::GetLastError());
      }
    }
  } catch (const platform::ThreadExit&) {
    finish();
    throw;
  }
  finish();
  try {
    HandleErrors(0x11);
  } catch (...) {
    if (!CaughtErrorCode()) Error(712, "HandleErrors", Error::FATAL, platform::GetLastError());
  }
}

void Machine::AbortForError(const char* text, uint32_t systemError) {
  SetRedLamp(true);
  abort_ = true;
  Error(2022, jobIds_.GetJobIDs(), text, Error::FATAL, systemError);
}

bool Machine::FailIfOutOfReach(const EXPOSUREJOBSTRUCT& job) {
  ExposureThreadParts& parts = exposureParts_;
  const std::vector<int32_t> out = parts.jobs->JobsOutOfReach();
  if (std::find(out.begin(), out.end(), job.jobID) == out.end()) return false;
  // Refused before any strip of it: it ends as a failed job, its file handled so.
  EXPOSUREJOBSTRUCT failed = job;
  failed.SetResult(kResultOutOfReach);
  RecordJob(failed);
  exposure_.StartPostHandling(failed);
  return true;
}

bool Machine::RegisterReadableJobs() {
  ExposureThreadParts& parts = exposureParts_;
  const std::vector<EXPOSUREJOBSTRUCT> all = parts.jobList->Snapshot();
  if (all.size() < 2) {
    for (const EXPOSUREJOBSTRUCT& job : all) FailIfOutOfReach(job);
    return false;
  }
  // One job the judge cannot read or the heads cannot reach refuses the whole list: each
  // is tried alone, so that the others are not lost with it.
  JobList readable;
  std::vector<EXPOSUREJOBSTRUCT> refused;
  bool outOfReach = false;
  for (const EXPOSUREJOBSTRUCT& job : all) {
    JobList one;
    one.AddTail(job);
    if (parts.jobs->RegisterJobList(one))
      readable.AddTail(job);
    else if (FailIfOutOfReach(job))
      outOfReach = true;
    else
      refused.push_back(job);
  }
  if ((refused.empty() && !outOfReach) || readable.IsEmpty() || !parts.jobs->RegisterJobList(readable)) return false;
  for (const EXPOSUREJOBSTRUCT& job : refused) {
    Error(Error::WARNING, kResultRefused, job.jobID, "Job %s with jobid %d refused, the other jobs of the list are exposed",
          job.fileName, job.jobID);
    if (parts.jobStates != nullptr) parts.jobStates->SetJobResult(job.jobID, kResultRefused);
  }
  return true;
}

void Machine::FailJobsNotReached() {
  ExposureThreadParts& parts = exposureParts_;
  if (parts.jobList == nullptr || parts.jobStates == nullptr) return;
  for (const EXPOSUREJOBSTRUCT& job : parts.jobList->Snapshot()) {
    int32_t state[10];
    if (!parts.jobStates->GetJobState(job.jobID, state) || state[2] != EXPOSUREJOBSTRUCT::kResultNotStarted) continue;
    Error(Error::WARNING, kResultAborted, job.jobID, "Job %s with jobid %d not exposed, the run was aborted before it",
          job.fileName, job.jobID);
    parts.jobStates->SetJobResult(job.jobID, kResultAborted);
  }
}

void Machine::RunExposure(platform::DrivePacer& pacer, int heads) {
  ExposureThreadParts& parts = exposureParts_;
  passFailed_ = false;
  do {
    // Room for both heads' locked strip memory, for this run.
    std::optional<WorkingSetAdjuster> workingSet;
    if (parts.stripBufferSize > 0) workingSet.emplace(2 * parts.stripBufferSize);
    if (parts.jobs == nullptr || parts.jobList == nullptr) return;
    if (!parts.jobs->RegisterJobList(*parts.jobList) && !RegisterReadableJobs()) return;
    DoPreCondition();
    if (parts.simulateExposure) {
      Error(744, jobIds_.GetJobIDs(), "Simulate Exposure", Error::FATAL);
      // The simulated time, cut short by a cancel or an abort.
      const int64_t end = pacer.NowMs() + static_cast<int64_t>(parts.simulationTimeSec) * 1000;
      while (!cancel_ && pacer.NowMs() < end) pacer.SleepMs(std::min(kSliceMs, end - pacer.NowMs()));
    } else if (!SkipExposure()) {
      RunPasses(pacer, heads);
    }
    if (lastPassEndMs_ >= 0 && pacer.NowMs() - lastPassEndMs_ < kKnownPassEndMs)
      Error(Error::INFO, 2029, -1, "Finish exposure time (Report exposure result and switch off light source): %0.3f sec",
            static_cast<double>(pacer.NowMs() - lastPassEndMs_) / 1000.0);
    if (!abort_ || cancel_)
      DoPostCondition();
    else if (!passFailed_)  // the error path that follows switches off after a failed job
      OffInCaseOfChaos();
  } while (repeat_ && !cancel_ && !abort_);
}

void Machine::RunPasses(platform::DrivePacer& pacer, int heads) {
  ExposureThreadParts& parts = exposureParts_;
  for (int pass = 0; !cancel_ && !abort_; ++pass) {
    bool started[kMaxHeads] = {false, false};
    bool any = false;
    const int32_t mode = parts.jobs->GetHeadsToUse(pass);
    for (int h = 0; h < heads; ++h) {
      exposureReady_[h].reset();
      EXPOSUREJOBSTRUCT job;
      currentJobs_[h] = parts.jobs->GetJobForHead(h, pass, job) ? job : NoJob();
      if (currentJobs_[h].jobID < 0) continue;
      any = true;
      EXPOSUREJOBSTRUCT& current = currentJobs_[h];
      started[h] = exposure_.StartExposeForHead(h, mode, h, current);
      if (!parts.moveToNestAfterEveryExposure && parts.heads[h] != nullptr &&
          current.endPositionX == parts.heads[h]->GetNestX()) {
        bool later = false;
        EXPOSUREJOBSTRUCT next;
        for (int k = 0; k < heads && !later; ++k) later = parts.jobs->GetJobForHead(k, pass + 1, next);
        if (later) current.endPositionX = EXPOSUREJOBSTRUCT::kNoEndPosition;  // the head stays
      }
      ReportGeometry(current, parts.jobs->GetResolutionDpi());
    }
    if (!any) return;

    IAlignmentTester* tester = GetAlignmentTester();
    if (tester != nullptr) tester->OnExposureStart();
    for (int h = 0; h < heads; ++h) {
      if (parts.heads[h] == nullptr) continue;
      const bool fifo = parts.production == nullptr ? started[h] : parts.production->HasImageFifo(h);
      if (started[h] && fifo) {
        headPrepared_[h] = true;  // from here on a failure must let the head go
        parts.heads[h]->DoPreCondition(currentJobs_[h]);
      } else
        parts.heads[h]->CancelTestPicture();
    }
    for (int h = 0; h < heads; ++h)
      if (started[h]) parts.heads[h]->WaitPreCondition();
    std::vector<platform::Waitable*> producerEnds;
    if (parts.production != nullptr) producerEnds = parts.production->Start();

    if (pass == 0) {
      if (WaitAutomationLoadReady() != 0) {
        LogIOStatus();
        throw Error(512, jobIds_.GetJobIDs(), "Timeout in ExposureThread. Waiting for \"LoadReady\" failed.",
                    Error::FATAL);
      }
      exposureStarted_.Set();
    }
    if (parts.preBumpActive && parts_.preBump != nullptr) StartPreBump(heads, started);

    for (int h = 0; h < heads; ++h) {
      if (!started[h] || !parts.drivingAreaFree) continue;
      bool told = false;
      while (!parts.drivingAreaFree(h) && exposing_ && !cancel_) {
        if (!told)
          Error(Error::DEBUG, 2029, -1, "Machine::ExposureThread(): Waiting for free driving area before starting the exposure");
        told = true;
        pacer.SleepMs(kDrivingAreaRetryMs);
      }
    }
    bool ready[kMaxHeads] = {false, false};
    if (cancel_) {
      // Cancelled before the heads started: their jobs keep no result of a run; the
      // prepared heads and the producers already filling the FIFOs are told to end.
      WaitForPassEnd(pacer, heads, started, producerEnds, ready);
      for (auto& running : headRunning_) running = false;
      for (bool& prepared : headPrepared_) prepared = false;
      for (int h = 0; h < heads; ++h) {
        if (!started[h]) continue;
        if (ready[h]) parts.heads[h]->FinishExposure();
        currentJobs_[h].SetResult(EXPOSUREJOBSTRUCT::kResultCancelled);
      }
    } else {
      if (parts.positionHeadsForMode) parts.positionHeadsForMode(mode);
      if (tester != nullptr && tester->HasTestPoints()) tester->RunFirstTest();
      for (int h = 0; h < heads; ++h) {
        if (!started[h]) continue;
        Error(Error::DEBUG, 2029, currentJobs_[h].jobID, "%shead: Start exposing job %s", h == 0 ? "First" : "Second",
              currentJobs_[h].fileName);
        headRunning_[h] = true;  // also when the start throws: its deployer may run
        headPrepared_[h] = false;
        parts.heads[h]->StartExposure(*exposureReady_[h]);
      }
      const int64_t firstStripMs = pacer.NowMs();
      if (lastPassEndMs_ >= 0 && firstStripMs - lastPassEndMs_ < kKnownPassEndMs)
        Error(Error::AUTOMATION, 2029, -1, "Time between Exposures (From last to first strip): %0.3f sec",
              static_cast<double>(firstStripMs - lastPassEndMs_) / 1000.0);
      WaitForPassEnd(pacer, heads, started, producerEnds, ready);
      bool fileFailed = false;
      for (int h = 0; h < heads; ++h) {
        if (!started[h]) continue;
        if (ready[h]) headRunning_[h] = false;
        if (ready[h]) parts.heads[h]->FinishExposure();
        // A job whose file failed is a failed job, whatever its head made of the strips
        // it got: the error path's abort gives it its result.
        const bool failed = parts.production != nullptr && parts.production->FailureCode(h) != 0;
        currentJobs_[h].SetResult(failed ? EXPOSUREJOBSTRUCT::kResultDone : parts.heads[h]->GetExposureResult());
        fileFailed = fileFailed || failed;
      }
      // The rest of the pass runs (records, post-handling of failed files, clean-up) and
      // then the run ends by the error path.
      if (fileFailed) {
        passFailed_ = true;
        AbortForError("Error while exposing");
      }
    }
    lastPassEndMs_ = pacer.NowMs();
    if (tester != nullptr && tester->HasTestPoints()) tester->RunRemainingTests();

    // The end-of-pass fields.
    for (int h = 0; h < heads; ++h) {
      if (!started[h]) continue;
      EXPOSUREJOBSTRUCT& job = currentJobs_[h];
      ExposurePassHead& head = *parts.heads[h];
      job.floats.dmdTemperature[h] = head.GetDmdTemperature();
      job.floats.lampTemperature[h] = head.GetLampTemperature();
      int64_t x = 0;
      int64_t y = 0;
      head.GetTravelCounters(x, y);
      SetJobCounter(job, kTravelXCounter, x - GetJobCounter(job, kTravelXCounter));
      SetJobCounter(job, kTravelYCounter, y - GetJobCounter(job, kTravelYCounter));
      SetJobCounter(job, kDurationCounter, WallSeconds() - GetJobCounter(job, kJobTimeStampCounter));
      SetJobCounter(job, kStatisticsCounter, head.GetStatisticsValue());
      if (tester != nullptr && tester->HasTestPoints()) EvaluateAlignmentTest(job);
      job.floats.plateTemperature = parts.plateTemperature ? parts.plateTemperature() : 0.0f;
    }
    // A job both heads exposed is recorded once, on the first head's record.
    if (heads == 2 && started[0] && started[1] && currentJobs_[0].jobID == currentJobs_[1].jobID) {
      EXPOSUREJOBSTRUCT& a = currentJobs_[0];
      EXPOSUREJOBSTRUCT& b = currentJobs_[1];
      for (int c : {kDurationCounter, kStatisticsCounter})
        SetJobCounter(a, c, std::max(GetJobCounter(a, c), GetJobCounter(b, c)));
      for (int c : {kTravelXCounter, kTravelYCounter}) SetJobCounter(a, c, GetJobCounter(a, c) + GetJobCounter(b, c));
      a.floats.dmdTemperature[1] = b.floats.dmdTemperature[1];
      a.floats.lampTemperature[1] = b.floats.lampTemperature[1];
      if (a.GetResult() == 0) a.SetResult(b.GetResult());
      b.jobID = -1;
    }
    for (int h = 0; h < heads; ++h) {
      if (!started[h] || currentJobs_[h].jobID < 0) continue;
      // Taken out first: a failure from here on must not record the job a second time.
      EXPOSUREJOBSTRUCT job = currentJobs_[h];
      currentJobs_[h] = NoJob();
      RecordJob(job);
      exposure_.StartPostHandling(job);
    }
    exposure_.DeleteObjectsAndHandlesForExpose(heads);
    for (int h = 0; h < heads; ++h)
      if (started[h]) parts.heads[h]->EndExposure();
    for (int h = 0; h < kMaxHeads; ++h) currentJobs_[h] = NoJob();
  }
}

void Machine::WaitForPassEnd(platform::DrivePacer& pacer, int heads, const bool* started,
                             const std::vector<platform::Waitable*>& producerEnds, bool* readyDone) {
  ExposureThreadParts& parts = exposureParts_;
  std::vector<bool> producerDone(producerEnds.size(), false);
  bool cancelSent = false;
  int64_t cancelledMs = -1;
  bool producersStopped = false;
  int64_t headsEndedMs = -1;
  bool failCancelled[kMaxHeads] = {false, false};
  int64_t failCancelledMs = -1;
  for (;;) {
    platform::Waitable* pending = nullptr;
    for (size_t i = 0; i < producerEnds.size(); ++i) {
      if (producerDone[i] || producerEnds[i] == nullptr) continue;
      if (pacer.WaitMs(*producerEnds[i], 0))
        producerDone[i] = true;
      else if (pending == nullptr)
        pending = producerEnds[i];
    }
    bool headsEnded = true;
    bool othersPending = false;  // a head whose file did not fail
    for (int h = 0; h < heads; ++h) {
      if (!started[h] || readyDone[h]) continue;
      if (pacer.WaitMs(*exposureReady_[h], 0)) {
        readyDone[h] = true;
        continue;
      }
      headsEnded = false;
      if (pending == nullptr) pending = exposureReady_[h].get();
      // The strips of a failed file not shown yet are not exposed.
      if (!failCancelled[h] && !cancelSent && parts.production != nullptr && parts.production->FailureCode(h) != 0) {
        parts.heads[h]->CancelExposure();
        failCancelled[h] = true;
        if (failCancelledMs < 0) failCancelledMs = pacer.NowMs();
      }
      othersPending = othersPending || !failCancelled[h];
    }
    if (pending == nullptr) return;
    if (failCancelledMs >= 0 && !othersPending && !cancelSent && pacer.NowMs() - failCancelledMs >= kCancelBoundMs) {
      Error(Error::WARNING, 2029, -1, "Machine::ExposureThread(): Heads or producers did not end after cancel");
      return;
    }
    if (cancel_ && !cancelSent) {
      for (int k = 0; k < heads; ++k)
        if (started[k] && !failCancelled[k]) parts.heads[k]->CancelExposure();
      if (parts.production != nullptr) parts.production->Stop();
      cancelSent = true;
      cancelledMs = pacer.NowMs();
    }
    // A head or producer that does not answer its cancel must not hold the run for ever.
    if (cancelSent && pacer.NowMs() - cancelledMs >= kCancelBoundMs) {
      Error(Error::WARNING, 2029, -1, "Machine::ExposureThread(): Heads or producers did not end after cancel");
      return;
    }
    // Heads that ended (done or failed) read no more strips: a producer still filling
    // their FIFOs would wait for ever, so it is stopped after a grace time.
    if (headsEnded && headsEndedMs < 0) headsEndedMs = pacer.NowMs();
    if (headsEnded && !producersStopped && parts.production != nullptr &&
        pacer.NowMs() - headsEndedMs >= kProducerGraceMs) {
      parts.production->Stop();
      producersStopped = true;
    }
    if (pacer.WaitMs(*pending, kSliceMs)) {
      for (size_t i = 0; i < producerEnds.size(); ++i)
        if (producerEnds[i] == pending) producerDone[i] = true;
      for (int h = 0; h < heads; ++h)
        if (started[h] && exposureReady_[h].get() == pending) readyDone[h] = true;
    }
  }
}

void Machine::StartPreBump(int heads, const bool* started) {
  ExposureThreadParts& parts = exposureParts_;
  JobList jobs;
  uint32_t speed = 0xFFFFFFFFu;
  for (int h = 0; h < heads; ++h) {
    if (!started[h]) continue;
    jobs.AddTail(currentJobs_[h]);
    if (parts.heads[h] != nullptr) speed = std::min(speed, parts.heads[h]->GetExposureFeedRate());
  }
  const int32_t feed = speed == 0xFFFFFFFFu ? 0 : static_cast<int32_t>(std::min<uint32_t>(speed, INT32_MAX));
  Error(Error::DEBUG, 2029, -1, "variable speed %d [\xB5m/s]", feed);
  const RECT size = GetHeadSize(0);
  parts_.preBump->StartBump(feed, jobs, size.right - size.left);
  // A cancel or abort ends the wait; the pass then ends as cancelled before the heads start.
  if (!parts_.preBump->WaitBumpRunning(kBumpRunningMs, [this] { return cancel_.load(); }) && !cancel_)
    throw Error(2029, jobIds_.GetJobIDs(), "Timeout waiting for bump running", Error::FATAL);
}

void Machine::EvaluateAlignmentTest(EXPOSUREJOBSTRUCT& job) {
  IAlignmentTester* tester = GetAlignmentTester();
  if (tester == nullptr) return;
  if (!tester->WaitForProcessing(kAlignmentWaitMs)) return;
  if (tester->IsAlignmentOK(job.dockpoint, kAlignmentWaitMs)) {
    Error(544, job.jobID, "Result from alignment test: OK", Error::WARNING);
    return;
  }
  if (job.GetResult() == 0) job.SetResult(kResultAlignmentFailed);
  Error(kResultAlignmentFailed, job.jobID, "Result from alignment test: Failure", Error::FATAL);
}

void Machine::RecordJob(EXPOSUREJOBSTRUCT& job) {
  if (abort_ && job.GetResult() == 0) {
    job.SetResult(kResultAborted);
    Error(kResultAborted, job.jobID, "", Error::WARNING);
  }
  job.state[kStateRepeat] = repeat_ ? 1 : 0;
  if (exposureParts_.jobStates != nullptr) exposureParts_.jobStates->SetJobResult(job.jobID, job.GetResult());
  if (exposureParts_.exposedJobs != nullptr) exposureParts_.exposedJobs->AddTail(job);
}

void Machine::EndAbortedRun(int heads) {
  Error(Error::DEBUG, 2029, -1, "'LogExposureStatus' called by exposure error.");
  LogExposureStatus();
  // A job whose head was prepared and never started keeps the head's result from before
  // the head is let go (its cancel is no result of the job).
  for (int h = 0; h < heads; ++h) {
    EXPOSUREJOBSTRUCT& job = currentJobs_[h];
    if (headPrepared_[h] && !headRunning_[h] && job.jobID >= 0 && exposureParts_.heads[h] != nullptr &&
        job.GetResult() == EXPOSUREJOBSTRUCT::kResultExposing)
      job.SetResult(exposureParts_.heads[h]->GetExposureResult());
  }
  EndRunningHeads();
  for (int h = 0; h < heads; ++h) {
    EXPOSUREJOBSTRUCT& job = currentJobs_[h];
    if (job.jobID < 0) continue;
    if (exposureParts_.heads[h] != nullptr && job.GetResult() == EXPOSUREJOBSTRUCT::kResultExposing)
      job.SetResult(exposureParts_.heads[h]->GetExposureResult());
    RecordJob(job);
    job = NoJob();
  }
  OffInCaseOfChaos();
  SetAutoMode(0, false);
  if (exposureParts_.simulateAutomation && GetAutoStartState() != AutoExposureStart::kRunning) StopAutoExposure();
  exposure_.DeleteObjectsAndHandlesForExpose(heads);
}

void Machine::EndRunningHeads() {
  // A head still exposing reads its FIFO: it is cancelled and awaited before the pass's
  // FIFOs and producers are freed. So is a head prepared and never started: its
  // deployer and hardware wait for the job, and it would refuse the next one.
  ExposureThreadParts& parts = exposureParts_;
  platform::DrivePacer& pacer = parts.pacer != nullptr ? *parts.pacer : platform::DrivePacer::Default();
  bool any = false;
  for (int h = 0; h < kMaxHeads; ++h) {
    const bool prepared = headPrepared_[h];
    headPrepared_[h] = false;
    if (!headRunning_[h] && !prepared) continue;
    if (h >= static_cast<int>(parts.heads.size()) || parts.heads[h] == nullptr || !exposureReady_[h]) {
      headRunning_[h] = false;
      continue;
    }
    headRunning_[h] = true;  // awaited below
    try {
      // A cancel during its pre-condition would be taken by the hardware as a round of
      // its own and break that pre-condition.
      if (prepared) parts.heads[h]->WaitPreCondition();
    } catch (const platform::ThreadExit&) {
      throw;
    } catch (...) {
      CaughtErrorCode();
    }
    try {
      parts.heads[h]->CancelExposure();
    } catch (const platform::ThreadExit&) {
      throw;
    } catch (...) {
      CaughtErrorCode();
    }
    any = true;
  }
  if (!any) return;
  try {
    if (parts.production != nullptr) parts.production->Stop();
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    CaughtErrorCode();
  }
  const int64_t cancelledMs = pacer.NowMs();
  for (int h = 0; h < kMaxHeads; ++h) {
    if (!headRunning_[h]) continue;
    while (!pacer.WaitMs(*exposureReady_[h], kSliceMs)) {
      if (pacer.NowMs() - cancelledMs >= kCancelBoundMs) {
        Error(Error::WARNING, 2029, -1, "Machine::ExposureThread(): Heads or producers did not end after cancel");
        for (auto& running : headRunning_) running = false;
        return;
      }
    }
    headRunning_[h] = false;
  }
}

bool MachineExposure::StartExposeForHead(int head, int32_t mode, int slot, EXPOSUREJOBSTRUCT& job) {
  (void)mode;
  ExposurePassHead* h = head >= 0 && head < static_cast<int>(machine_.exposureParts_.heads.size()) ? machine_.exposureParts_.heads[head]
                                                                                       : nullptr;
  if (h == nullptr || slot < 0 || slot >= kMaxHeads) {
    Error(704, machine_.jobIds_.GetJobIDs(), "Machine::StartExposeForHead", Error::FATAL);
    return false;
  }
  job.floats.dmdTemperature[head] = h->GetDmdTemperature();
  job.floats.lampTemperature[head] = h->GetLampTemperature();
  job.floats.plateTemperature = machine_.exposureParts_.plateTemperature ? machine_.exposureParts_.plateTemperature() : 0.0f;
  const bool both = job.allocatedHeads == EXPOSUREJOBSTRUCT::kFirstHeadPart ||
                    job.allocatedHeads == EXPOSUREJOBSTRUCT::kSecondHeadPart;
  job.state[kStateExposingHead] = both ? EXPOSUREJOBSTRUCT::kAnyHead : head;
  SetJobCounter(job, kJobTimeStampCounter, WallSeconds());
  int64_t x = 0;
  int64_t y = 0;
  h->GetTravelCounters(x, y);
  SetJobCounter(job, kTravelXCounter, x);
  SetJobCounter(job, kTravelYCounter, y);
  for (PLATETYPEBLOCK& block : job.plateTypeBlock) {
    const std::string overlay = GetText(block.overlayName);
    block.stripOverlap = overlay.empty() ? 0 : ReadOverlapValue(overlay);
  }
  // The end position before the producer takes its copy of the job.
  if (machine_.HeadAt(head) != nullptr) machine_.GetFinishPos(head, job);
  if (machine_.exposureParts_.production != nullptr && !machine_.exposureParts_.production->PrepareHead(head, job)) {
    Error(704, machine_.jobIds_.GetJobIDs(), "Machine::StartExposeForHead", Error::FATAL);
    return false;
  }
  const std::string name = platform::StringPrintf("EXPOSUREREADY%d", slot);
  machine_.exposureReady_[slot] = std::make_shared<platform::Event>(platform::Event::Reset::Auto, false, name);
  platform::PublishNamedEvent(name, machine_.exposureReady_[slot]);
  job.SetResult(EXPOSUREJOBSTRUCT::kResultExposing);
  if (machine_.exposureParts_.jobStates != nullptr)
    machine_.exposureParts_.jobStates->SetJobResult(job.jobID, EXPOSUREJOBSTRUCT::kResultExposing);
  return true;
}

void MachineExposure::DeleteObjectsAndHandlesForExpose(int count) {
  for (int i = 0; i < count && i < kMaxHeads; ++i) {
    if (!machine_.exposureReady_[i]) continue;
    platform::WithdrawNamedEvent(machine_.exposureReady_[i]->Name());
    machine_.exposureReady_[i]->Reset();
    machine_.exposureReady_[i].reset();
  }
  ExposureStripProduction* production = machine_.exposureParts_.production;
  if (production == nullptr) return;
  platform::DrivePacer& pacer =
      machine_.exposureParts_.pacer != nullptr ? *machine_.exposureParts_.pacer : platform::DrivePacer::Default();
  try {
    while (!production->IsIdle()) {
      // An abort or cancel does not wait for a producer to end by itself.
      if (machine_.cancel_ || machine_.abort_) production->Stop();
      pacer.SleepMs(kProducerIdlePollMs);
    }
    production->Free();
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    CaughtErrorCode();
    Error(704, machine_.jobIds_.GetJobIDs(), "Machine::DeleteObjectsAndHandlesForExpose", Error::FATAL);
  }
}

int32_t MachineExposure::ReadOverlapValue(const std::string& fileName) {
  const std::string path = platform::ToLocalPath(fileName) + ".ovlap";
  platform::FileStatus status;
  if (!platform::GetFileStatus(path, status) || !status.IsRegularFile()) return 0;
  // Non-blocking: a FIFO swapped in after the test must not hang the thread.
  platform::FileOps& ops = platform::GetFileOps();
  const int fd = ops.Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
  if (fd < 0) return 0;
  char buffer[kMaxOverlapLine + 1] = {};
  const ssize_t n = ops.Read(fd, buffer, kMaxOverlapLine);
  ops.Close(fd);
  if (n <= 0) return 0;
  std::string_view line(buffer, static_cast<size_t>(n));
  line = line.substr(0, line.find_first_of("\r\n"));
  return platform::WinAtol(line);
}

void MachineExposure::StartPostHandling(const EXPOSUREJOBSTRUCT& job) {
  POSTHANDLERPARAM p;
  p.jobId = job.jobID;
  p.fileName = job.GetFileName();
  p.postHandling = job.postHandlingOn != 0 ? job.postHandling : 0;
  p.destination1 = GetText(job.moveTarget1);
  p.destination2 = GetText(job.moveTarget2);
  p.result = job.GetResult();
  const char* name = p.fileName.c_str();
  switch (p.postHandling) {
    case 0:
      Error(Error::FILE, 2200, job.jobID, "No posthandling selected for file: %s  with JobID: %i", name, job.jobID);
      return;
    case 1:
      Error(Error::FILE, 2200, job.jobID, "Posthandling \"Delete Job\" selected for file: %s  with JobID: %i", name,
            job.jobID);
      break;
    case 2:
      Error(Error::FILE, 2200, job.jobID, "Posthandling \"Move Job\" selected for file: %s  with JobID: %i", name,
            job.jobID);
      break;
    default:
      Error(Error::FILE, 2200, job.jobID, "Unknown posthandling (ID: %d) selected for file: %s  with JobID: %i",
            p.postHandling, name, job.jobID);
      break;
  }
  if (!machine_.postHandler_) machine_.postHandler_ = std::make_unique<PostHandler>(machine_.exposureParts_.pacer);
  machine_.postHandler_->Start(p);
  // The overlay files of kind 52 go the same way, each once.
  std::vector<std::string> firstHeadFiles;
  for (int h = 0; h < kMaxHeads; ++h) {
    const HEADBUMPSTRUCT& bump = job.headBump[h];
    if (bump.active == 0) continue;
    for (const BUMPENTRYSTRUCT& entry : bump.entries) {
      const std::string file = GetText(entry.bumpFileName);
      if (entry.bumpWidth <= 0.0f || entry.kind != BUMPENTRYSTRUCT::kTiffPattern || file.empty()) continue;
      if (h == 0) firstHeadFiles.push_back(file);
      if (h == 1 && std::find(firstHeadFiles.begin(), firstHeadFiles.end(), file) != firstHeadFiles.end()) continue;
      if (!platform::FileExists(platform::ToLocalPath(file))) continue;
      POSTHANDLERPARAM overlay = p;
      overlay.fileName = file;
      overlay.destination1 = GetText(entry.moveTarget1);
      overlay.destination2 = GetText(entry.moveTarget2);
      machine_.postHandler_->Start(overlay);
    }
  }
}

void MachineExposure::PostHandlerThreadRoutine(const POSTHANDLERPARAM& parameter) {
  PostHandler::Run(parameter,
                   machine_.exposureParts_.pacer != nullptr ? *machine_.exposureParts_.pacer : platform::DrivePacer::Default());
}

void MachineExposure::SetRepeatFlag(bool on) { machine_.repeat_ = on; }
platform::Event& MachineExposure::ExposureFinishedEvent() { return machine_.exposureFinished_; }
platform::Event& MachineExposure::ExposureStartedEvent() { return machine_.exposureStarted_; }
platform::Event& MachineExposure::ExposureThreadEndedEvent() { return machine_.exposureThreadEnded_; }
bool MachineExposure::IsExposing() const { return machine_.exposing_.load(); }
void MachineExposure::SetExposing(bool on) { machine_.exposing_ = on; }
bool MachineExposure::IsCancelled() const { return machine_.cancel_.load(); }
bool MachineExposure::IsAborted() const { return machine_.abort_.load(); }
bool MachineExposure::IsRepeatExposure() const { return machine_.repeat_.load(); }
