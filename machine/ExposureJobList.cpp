#include "machine/ExposureJobList.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "app/Error.h"
#include "app/ThreadHelpers.h"
#include "fieldio/IOEngine.h"
#include "heads/ScrollingExposureHead.h"
#include "machine/AutomationVacuum.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "machine/MachineBuild.h"
#include "machine/MachineHeadInterface.h"
#include "platform/DrivePacer.h"
#include "platform/StringFormat.h"

namespace {

constexpr int64_t kSecondPlateStepMs = 1000;
constexpr int64_t kAlignmentRereadMs = 50;

bool IsSbx(const std::string& fileName) {
  if (fileName.size() < 4) return false;
  std::string end = fileName.substr(fileName.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return std::toupper(c); });
  return end == ".SBX";
}

void Append(JobListSource& source, JobList& list, std::vector<EXPOSUREJOBSTRUCT>& taken, const EXPOSUREJOBSTRUCT& job) {
  source.jobIds.AddJobID(job.jobID);
  list.AddTail(job);
  taken.push_back(job);
}

// A failure of the start itself: the taken jobs go back in front, in their order.
[[noreturn]] void GiveBack(JobListSource& source, const std::vector<EXPOSUREJOBSTRUCT>& taken, Error error) {
  source.queue.PushFrontAll(taken);
  throw error;
}

}  // namespace

JobList BuildManualJobList(JobListSource& source) {
  JobList list;
  std::vector<EXPOSUREJOBSTRUCT> taken;
  bool hasSbx = false;
  const int32_t dockCount = static_cast<int32_t>(source.docks.size());
  EXPOSUREJOBSTRUCT job;
  while (source.queue.PopFirst(job)) {
    const std::string fileName = job.GetFileName();
    if (job.dockpoint >= dockCount) {
      // This job can never be exposed: it is dropped, the others stay queued.
      Error error(Error::FATAL, 716, job.jobID, "Dockpoint %d of job \"%s\" does not exist", job.dockpoint,
                  fileName.c_str());
      GiveBack(source, taken, error);
    }
    if (job.dockpoint < 0) {
      Error(Error::WARNING, 735, job.jobID, "No dockpoint for job \"%s\"", fileName.c_str());
      continue;
    }
    const bool sbx = IsSbx(fileName);
    if (sbx && list.GetCount() > 0) {
      Error(Error::FATAL, 10000, job.jobID,
            "Unable to add the sbx file \"%s\" to joblist. The joblist is not empty. Expose each sbx file separately.",
            fileName.c_str());
      continue;
    }
    if (!sbx && hasSbx) {
      Error(Error::FATAL, 10000, job.jobID,
            "Unable to add the file \"%s\" to joblist. The joblist already contains a sbx-file. Expose each sbx file "
            "separately.",
            fileName.c_str());
      continue;
    }
    hasSbx = hasSbx || sbx;
    Append(source, list, taken, job);
  }
  return list;
}

JobList BuildAutomaticJobList(JobListSource& source) {
  JobList list;
  std::vector<EXPOSUREJOBSTRUCT> taken;
  EXPOSUREJOBSTRUCT job;
  if (!source.queue.PopFirst(job)) throw Error(707, "", Error::FATAL);
  taken.push_back(job);
  if (job.dockpoint != -1) {
    Error(716, job.jobID, "Preselected dockpoint in job ignored.", Error::INFO);
    job.dockpoint = -1;
  }
  const int32_t plateType = job.autoProgram;
  if (plateType < 1) GiveBack(source, taken, Error(518, job.jobID, job.GetFileName(), Error::FATAL));
  const int32_t preferred = source.preferredDock ? source.preferredDock(plateType) : -1;
  std::vector<int32_t> candidates;
  for (const DockChoice& dock : source.docks) {
    if (plateType > 32 || (dock.plateTypeMask & (1u << (plateType - 1))) == 0) continue;
    if (dock.number == preferred)
      candidates.insert(candidates.begin(), dock.number);
    else
      candidates.push_back(dock.number);
  }
  if (candidates.empty()) GiveBack(source, taken, Error(717, job.jobID, job.GetFileName(), Error::FATAL));
  taken.clear();

  Error(2029, job.jobID, "Creating Joblist for Automation Exposure: ", Error::DEBUG);
  auto add = [&](EXPOSUREJOBSTRUCT& next, int32_t dock) {
    next.dockpoint = dock;
    Append(source, list, taken, next);
    Error(Error::DEBUG, 2029, next.jobID, "Job added. Jobname: %s   Dock Number: %i", next.GetFileName().c_str(),
          static_cast<int>(dock));
  };
  add(job, candidates.front());
  const std::function<bool(const EXPOSUREJOBSTRUCT&)> sameType = [plateType](const EXPOSUREJOBSTRUCT& queued) { return queued.autoProgram == plateType; };
  for (size_t c = 1; c < candidates.size(); ++c) {
    bool found = false;
    bool otherType = false;
    for (uint32_t check = 0; check <= source.secondPlateChecks; ++check) {
      if (check == 1) Error(2029, "Waiting for automation jobs.", Error::DEBUG);
      if (check > 0) source.pacer.SleepMs(kSecondPlateStepMs);
      EXPOSUREJOBSTRUCT next;
      if (source.queue.PopFirstIf(sameType, next)) {
        add(next, candidates[c]);
        found = true;
        break;
      }
      if (!source.queue.IsEmpty()) {
        otherType = true;  // another plate type waits: it stays queued for the next exposure
        break;
      }
    }
    if (!found || otherType) break;
  }
  return list;
}

// ---- the machine's operations ---------------------------------------------------------------

JobList Machine::BuildExposureJobList() {
  MachineBuild& b = *build_;
  if (b.queue->IsEmpty()) throw Error(707, "", Error::FATAL);
  Exposure().JobIds().ResetJobIDs();
  JobListSource source{*b.queue, Exposure().JobIds(), {}, *b.pacer, b.settings.timeoutForSecondPlateSec,
                       [this](int32_t type) { return FindCassetteForPlateType(type); }};
  size_t position = 0;
  for (Dock* dock = b.flatbed->GetFirstDockObject(position); dock != nullptr;
       dock = b.flatbed->GetNextDockObject(position))
    source.docks.push_back({dock->GetDockNumber(), dock->GetGroupMask()});
  const int32_t mode = automationMode_.load();
  if (GetAutoStartState() == AutoExposureStart::kRunning || mode == 2) return BuildAutomaticJobList(source);
  if (mode == 0 || mode == 3) return BuildManualJobList(source);
  throw Error(10000, "Unknown Auto-mode.", Error::FATAL);
}

void Machine::StartExposure() {
  MachineBuild& b = *build_;
  std::unique_lock start(b.startMutex);
  // A second thread would expose the same plates again.
  if (exposing_.load()) throw Error(1801, "StartExposure while exposing", Error::WARNING);
  // A reset power-cycles the heads; an exposure started now would lose its plates.
  Errors().RefuseExposureStartDuringReset();
  if (b.queue->IsEmpty()) throw Error(707, "", Error::FATAL);
  JobList jobs = BuildExposureJobList();
  std::vector<EXPOSUREJOBSTRUCT> taken = jobs.Snapshot();
  b.currentJobs = jobs;
  StartExposureOf(jobs, std::move(taken));
}

void Machine::StartExposure(JobList list) {
  MachineBuild& b = *build_;
  std::unique_lock start(b.startMutex);
  if (exposing_.load()) throw Error(1801, "StartExposure while exposing", Error::WARNING);
  Errors().RefuseExposureStartDuringReset();
  if (list.IsEmpty()) throw Error(707, "", Error::FATAL);
  b.currentJobs = list;  // the exposure thread's job list
  StartExposureOf(std::move(list), {});
}

void Machine::StartExposureOf(JobList states, std::vector<EXPOSUREJOBSTRUCT> taken) {
  MachineBuild& b = *build_;
  Error(Error::DEBUG, 2029, -1, "Joblist count: %d", b.currentJobs.GetCount());
  b.jobStates = states;
  if (!StartExposureThread()) {
    b.jobStates.RemoveAll();
    b.currentJobs.RemoveAll();
    // Not one of the jobs failed but the start: they are queued again.
    b.queue->PushFrontAll(taken);
    throw Error(706, Exposure().JobIds().GetJobIDs(), "StartExposureThread", Error::FATAL);
  }
}

bool Machine::FillCurrentJobList(JobList& list) {
  list.RemoveAll();
  if (!build_) return true;
  if (GetAutoStartState() == AutoExposureStart::kOff) {
    for (auto& head : build_->heads) {
      if (!head) break;
      EXPOSUREJOBSTRUCT job;
      if (head->GetCurrentJob(&job)) list.AddTail(job);
    }
  } else {
    list = build_->currentJobs;
  }
  return true;
}

bool Machine::PopFirstJob(EXPOSUREJOBSTRUCT& job) { return build_ && build_->queue->PopFirst(job); }

namespace {

Dock* FindDock(Flatbed& flatbed, int32_t number) {
  size_t position = 0;
  for (Dock* dock = flatbed.GetFirstDockObject(position); dock != nullptr; dock = flatbed.GetNextDockObject(position))
    if (dock->GetDockNumber() == number) return dock;
  return nullptr;
}

// The alignment sensors are read through the vacuum automation of a machine built from
// the registry; a machine built from parts has none, and saying "aligned" would be a guess.
MachineBuild& BuildWithAlignmentSensors(MachineBuild* build, const char* operation) {
  if (build == nullptr) throw Error(10000, operation, Error::FATAL);
  return *build;
}

bool SensorAligned(AutomationVacuum& vacuum, uint32_t sensor) {
  return sensor == 0 || vacuum.GetAlignmentSensor(static_cast<int32_t>(sensor));
}

}  // namespace

bool Machine::CheckPlateAlignment(JobList jobs) {
  MachineBuild& b = BuildWithAlignmentSensors(build_.get(), "Machine::CheckPlateAlignment");
  for (const EXPOSUREJOBSTRUCT& job : jobs.Snapshot()) {
    Dock* dock = FindDock(*b.flatbed, job.dockpoint);
    if (dock == nullptr) continue;
    const bool aligned =
        SensorAligned(*b.vacuum, dock->GetXAlignmentSensor()) && SensorAligned(*b.vacuum, dock->GetYAlignmentSensor());
    if (!aligned) Error(Error::FATAL, 501, job.jobID, "Job: %s", job.GetFileName().c_str());
  }
  return true;
}

bool Machine::ArePlatesAligned(JobList jobs) {
  MachineBuild& b = BuildWithAlignmentSensors(build_.get(), "Machine::ArePlatesAligned");
  for (const EXPOSUREJOBSTRUCT& job : jobs.Snapshot()) {
    Dock* dock = FindDock(*b.flatbed, job.dockpoint);
    if (dock == nullptr) continue;
    for (uint32_t sensor : {dock->GetXAlignmentSensor(), dock->GetYAlignmentSensor()}) {
      if (sensor == 0) continue;
      if (!SensorAligned(*b.vacuum, sensor)) return false;
      b.pacer->SleepMs(kAlignmentRereadMs);
      if (!SensorAligned(*b.vacuum, sensor)) return false;
    }
  }
  return true;
}

void Machine::RefreshHeadPositions() {
  for (MachineHeadInterface* head : heads_) {
    if (head == nullptr) continue;
    int32_t x = 0;
    int32_t y = 0;
    head->GetXYPosition(x, y, true);
  }
}

// A machine without flatbed has no docks, so there is no pin to move: nothing happens.
void Machine::RaisePins(JobList jobs) {
  if (parts_.flatbed == nullptr) return;
  RefreshHeadPositions();
  parts_.flatbed->RaisePins(std::move(jobs));
}

void Machine::RaiseAlignmentPins(JobList jobs) {
  if (parts_.flatbed == nullptr) return;
  RefreshHeadPositions();
  parts_.flatbed->RaiseAlignmentPins(std::move(jobs));
}

void Machine::RaiseNonAlignmentPins(JobList jobs) {
  if (parts_.flatbed == nullptr) return;
  RefreshHeadPositions();
  parts_.flatbed->RaiseNonAlignmentPins(std::move(jobs));
}

void Machine::DropOnDock(int32_t dock) {
  if (parts_.flatbed == nullptr) return;
  RefreshHeadPositions();
  parts_.flatbed->DropOnDock(dock);
}

int32_t Machine::DropOnDocks(uint32_t mask) {
  if (parts_.flatbed == nullptr) return 1;
  RefreshHeadPositions();
  return parts_.flatbed->DropOnDocks(mask) ? 1 : 0;
}

void Machine::SetDisableVacuum(bool on) {
  if (Flatbed* flatbed = parts_.flatbed) flatbed->SetDisableVacuum(on);
}

void Machine::SetRepeatExposure(bool on) { repeat_ = on; }

JobList& MachineExposure::CurrentJobList() { return machine_.build_->currentJobs; }
JobList& MachineExposure::JobStateList() { return machine_.build_->jobStates; }
JobList* MachineExposure::GetJobStateList() { return machine_.build_ ? &machine_.build_->jobStates : nullptr; }

bool MachineExposure::GetCurrentJobs(JobList& out) {
  out.RemoveAll();
  if (!machine_.build_ || !machine_.exposing_.load()) return true;
  for (int i = 0; i < ExposureHead::kHeads; ++i) {
    ScrollingExposureHead* head = machine_.Construction().GetScrollingHead(i);
    EXPOSUREJOBSTRUCT job;
    if (head != nullptr && head->GetCurrentJob(&job)) out.AddTail(job);
  }
  return true;
}
JobIDContainer& MachineExposure::JobIds() { return machine_.jobIds_; }
