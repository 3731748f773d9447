// The steps that the plate machines loaded by hand share: the head start, the plate
// preparation, the nesting of the heads and the frame of the releases.
#include <utility>

#include "app/Error.h"
#include "app/ThreadHelpers.h"
#include "heads/judges/JobJudgeSCR.h"
#include "machine/CoolerProxy.h"
#include "machine/Cover.h"
#include "machine/CoverDrive.h"
#include "machine/ExternalPreBump.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "machine/MachineBuild.h"
#include "machine/MachineHeadInterface.h"
#include "platform/DrivePacer.h"

namespace {

constexpr int64_t kSinkablePinsSettleMs = 2000;

}  // namespace

void Machine::SetMachineTypeNumber(int32_t number) {
  layout_.layoutMarker = number;
  if (!build_) return;
  std::lock_guard lock(build_->layoutMutex);
  build_->layout.layoutMarker = number;
}

int32_t Machine::GetLayoutHeadCount() const { return build_ ? construction_.GetLayout().headCount : layout_.headCount; }

Cover* Machine::GetCoverObject() { return build_ ? build_->cover.get() : nullptr; }

platform::DrivePacer& Machine::Pacer() {
  if (build_ && build_->pacer != nullptr) return *build_->pacer;
  return headsPart_.pacer_ != nullptr ? *headsPart_.pacer_ : platform::DrivePacer::Default();
}

void Machine::StartHeadsForExposure() {
  status_.RaiseExposureStartingEvent();
  for (MachineHeadInterface* head : heads_) {
    if (head == nullptr) continue;
    head->ResetLightSource();
    head->ClearExposureResult();
    head->SetShutterClosed(false, false);
  }
}

void Machine::RequireManualMode(const char* operation) {
  if (automationMode_.load() != 0) throw Error(10000, operation, Error::FATAL);
}

void Machine::PreparePlate(const PlatePreparation& how) {
  auto fail = [this](int32_t code, bool withIds) {
    if (withIds) throw Error(code, jobIds_.GetJobIDs(), "", Error::FATAL);
    throw Error(code, "", Error::FATAL);
  };
  CoverInterface* cover = GetCover();
  if (cover != nullptr && !cover->IsClosed()) {
    if (!how.closeOpenCover) fail(713, how.jobIdsOnCover);
    how.closeOpenCover();
  }
  if (cover != nullptr) cover->Lock();

  JobList jobs;
  if (how.judgedJobs) {
    if (parts_.jobJudge != nullptr) parts_.jobJudge->GetJobsForHeads(jobs, true);
    if (how.keep != nullptr) {
      how.keep->RemoveAll();
      how.keep->AddList(jobs);
    }
  } else if (build_) {
    jobs = build_->currentJobs;
  }

  Flatbed* flatbed = parts_.flatbed;
  if (flatbed != nullptr) {
    if (jobs.GetCount() > 0) flatbed->SwitchVacuumForJobs(jobs);
    if (flatbed->HasSinkablePins()) Pacer().SleepMs(kSinkablePinsSettleMs);
    flatbed->LowerAllPins();
    if (!flatbed->WaitPinsDown()) fail(715, how.jobIdsOnErrors);
  }
  if (CoolerProxyInterface* cooler = GetCooler(); cooler != nullptr && !cooler->SwitchPower(true)) fail(747, how.jobIdsOnErrors);
  for (MachineHeadInterface* head : heads_)
    if (head != nullptr) head->SwitchMotorPower(true);
  // The pre-bump does nothing while it is not active.
  if (parts_.preBump != nullptr) parts_.preBump->DoPreCondition();
}

void Machine::NestHeads() {
  MachineHeadInterface* first = HeadAt(0);
  MachineHeadInterface* second = HeadAt(1);
  if (first != nullptr && second != nullptr) {
    // The head whose nest is free goes first, so the other cannot block it.
    if (first->CheckPosition(MachineHeadInterface::kNest)) {
      SetPosition(0, MachineHeadInterface::kNest, true);
      SetPosition(1, MachineHeadInterface::kNest, true);
    } else {
      SetPosition(1, MachineHeadInterface::kNest, true);
      SetPosition(0, MachineHeadInterface::kNest, true);
    }
    return;
  }
  if (first != nullptr) SetPosition(0, MachineHeadInterface::kNest, true);
}

void Machine::RunRelease(const std::function<void()>& body) {
  const int32_t mode = GetHeadsMode();
  for (MachineHeadInterface* head : heads_)
    if (head != nullptr) head->StartEndExposureThread(mode);
  body();
  for (MachineHeadInterface* head : heads_) {
    if (head == nullptr) continue;
    head->SetShutterClosed(true, false);
    head->WaitEndExposureThread();
  }
}

void Machine::SwitchHeadMotorsOff() {
  for (MachineHeadInterface* head : heads_)
    if (head != nullptr) head->SwitchMotorPower(false);
}

void Machine::ReleasePreBump() {
  if (parts_.preBump != nullptr) parts_.preBump->DoPostCondition();
}

void Machine::PrepareWithAutoCover(CoverDrive& drive, JobList& jobs) {
  StartHeadsForExposure();
  RequireManualMode("DoPreCondition");
  PlatePreparation how;
  how.judgedJobs = true;
  how.keep = &jobs;
  how.closeOpenCover = [this, &drive] {
    if (!IsAutoCover()) throw Error(713, "", Error::FATAL);
    if (!drive.Close(false)) throw Error(740, "", Error::FATAL);
  };
  PreparePlate(how);
}

void Machine::ReleaseWithAutoCover(CoverDrive& drive, const std::function<void()>& beforeCover) {
  RunRelease([&] {
    RequireManualMode("DoPostCondition");
    if (Flatbed* flatbed = parts_.flatbed) flatbed->SwitchVacuum(false, 0);
    NestHeads();
    SwitchHeadMotorsOff();
    if (beforeCover) beforeCover();
    if (IsAutoCover()) {
      // A cover that does not open stays locked: the plate is not free yet.
      if (!drive.Open()) throw Error(739, "", Error::FATAL);
    } else if (CoverInterface* cover = GetCover()) {
      cover->Unlock();
    }
  });
}
