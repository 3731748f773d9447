#include "exposure_hw/HwManager.h"

#include <cstdlib>
#include <utility>

#include "app/Error.h"
#include "app/HeadStatusTable.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "platform/Clock.h"
#include "platform/StringFormat.h"
#include "platform/Waitable.h"

namespace {

using Cell = HeadStatusTable::Cell;

// Service command 817 repeats until 818 clears it, on any head.
std::atomic<bool> repeatFlag{false};

// The thread's exit request passes; everything else is described and reported.
void ReportCaught(const char* where) {
  const std::string what = platform::DescribeCurrentException();
  Error(10001, std::string("SYSTEMERROR in \"") + where + "\" " + what, Error::WARNING);
}

}  // namespace

HwManager::HwManager(int headIndex, ExposureStripFifoInterface* triggerFifo, ExposureStripFifoInterface* projectorFifo,
                     ExposureStripFifoInterface* xyDriveFifo, ExposureStripFifoInterface* focusFifo,
                     HwManagerApiFactory factory)
    : HwManager(headIndex, triggerFifo, projectorFifo, xyDriveFifo, focusFifo, std::move(factory), Bounds{}) {}

HwManager::HwManager(int headIndex, ExposureStripFifoInterface* triggerFifo, ExposureStripFifoInterface* projectorFifo,
                     ExposureStripFifoInterface* xyDriveFifo, ExposureStripFifoInterface* focusFifo,
                     HwManagerApiFactory factory, Bounds bounds, MachinePort<ExposureRunPort> machine)
    : headIndex_(headIndex),
      headName_(HeadUnitKeyName(headIndex)),
      bounds_(bounds),
      machine_(machine),
      hCancelReq_(platform::Event::Reset::Manual, false, "HwManager/hCancelReq/" + MakeUniqueName(headIndex)),
      hShutDownReq_(platform::Event::Reset::Manual, false, "HwManager/hShutDownReq/" + MakeUniqueName(headIndex)),
      hStartExposure_(platform::Event::Reset::Auto, false, "HwManager/hStartExposure/" + MakeUniqueName(headIndex)),
      hReadyForExposure_(platform::Event::Reset::Auto) {
  try {
    triggerEvents_ = std::make_shared<HwEventSet>(headName_ + "triggerAPI\\");
    projectorEvents_ = std::make_shared<HwEventSet>(headName_ + "projectorAPI\\");
    xyDriveEvents_ = std::make_shared<HwEventSet>(headName_ + "XYDrive\\");
    focusEvents_ = std::make_shared<HwEventSet>(headName_ + "focusAPI\\");
    if (!factory.trigger || !factory.projector || !factory.xyDrive || !factory.focus)
      throw Error(401, headName_ + " HwManager: an API maker is missing", Error::FATAL);
    // Each API starts its threads in its constructor; nothing here touches a set before
    // its API is complete.
    triggerAPI_ = factory.trigger(headIndex, triggerFifo, triggerEvents_);
    projectorAPI_ = factory.projector(headIndex, projectorFifo, projectorEvents_);
    xyDriverAPI_ = factory.xyDrive(headIndex, xyDriveFifo, xyDriveEvents_);
    focusAPI_ = factory.focus(headIndex, focusFifo, focusEvents_);
    if (!triggerAPI_ || !projectorAPI_ || !xyDriverAPI_ || !focusAPI_)
      throw Error(401, headName_ + " HwManager: an API maker gave none", Error::FATAL);

    uint32_t installed = 0;
    if (triggerAPI_->GetIsActive()) installed += 1;
    if (projectorAPI_->GetIsActive()) installed += 2;
    if (xyDriverAPI_->GetIsActive()) installed += 4;
    if (focusAPI_->GetIsActive()) installed += 8;
    const HwType set = static_cast<HwType>(installed);
    // CancelHw waits for all four APIs' step before it requests the next one.
    const int64_t cancelStepMs = bounds_.projectorCancelMs + 3 * bounds_.otherCancelMs + HwAPI::kCancelRequestWaitMs;
    HwAPI* const apis[4] = {triggerAPI_.get(), projectorAPI_.get(), xyDriverAPI_.get(), focusAPI_.get()};
    for (HwAPI* api : apis) {
      api->SetInstalledHardware(set);
      api->SetCancelRequestWaitMs(cancelStepMs);
      // A failed API would leave the round waiting for its events: the round is cancelled,
      // with the API's own error.
      api->SetOnCommandFailure([this, api] {
        SetError(api->GetErrorCode() != 0 ? api->GetErrorCode() : 4401);
        hCancelReq_.Set();
      });
    }

    ReadSettings();
    managerThread_ = std::make_unique<platform::Thread>(
        "HwManager " + headName_, [this] { return ThreadRoutine(); }, platform::Priority::TimeCritical);
    if (!managerThread_->Started()) {
      managerThread_.reset();
      throw Error(401, headName_, Error::FATAL);
    }
  } catch (const Error&) {
    // Reported when it was made; the manager stays without a thread.
  } catch (...) {
    ReportCaught("HwManager::HwManager");
  }
}

HwManager::~HwManager() {
  for (const auto& set : {projectorEvents_, triggerEvents_, xyDriveEvents_, focusEvents_})
    if (set && set->hShutDownReq) set->hShutDownReq->Set();
  hShutDownReq_.Set();
  hCancelReq_.Set();
  SetError(2033);
  // A thread that did not end is detached by its Thread and only ever sees its own state
  // after the exit request; it never comes back to this object.
  EndThread(managerThread_, ThreadEnd(bounds_.threadEndMs, HwAPI::kExitGraceMs, 4400, Error::FATAL,
                                      headName_ + " ~HwManager() thread did not end"));
  focusAPI_.reset();
  xyDriverAPI_.reset();
  projectorAPI_.reset();
  triggerAPI_.reset();
}

void HwManager::ReadSettings() {
  RegistryAccess reg;
  const std::string key = std::string(kRegistryRootKey) + "Heads\\" + headName_;
  uint32_t v = 0;
  if (reg.ReadDword(key, "parallelTransmission", v, false)) parallelTransmission_ = v != 0;
  v = 10000;
  if (!reg.ReadDword(key, "HeadLogicConnectDelay[ms]", v, true)) {
    v = 10000;
    reg.WriteDword(key, "HeadLogicConnectDelay[ms]", v);
    Error(402, platform::StringPrintf("%s: %s\\HeadLogicConnectDelay[ms]", headName_.c_str(), key.c_str()),
          Error::WARNING);
  }
  headLogicConnectDelayMs_ = v;
  v = 0;
  if (!reg.ReadDword(key, "WaitBeforeExpose[ms]", v, true)) {
    v = 0;
    reg.WriteDword(key, "WaitBeforeExpose[ms]", v);
    Error(402, "WaitBeforeExpose[ms]", Error::INFO);
  }
  waitBeforeExposeMs_ = v;
  const std::string debugKey = key + "DebugOptions";
  v = 1;
  if (!reg.ReadDword(debugKey, "WatchExposureStatus[bool]", v, true)) {
    v = 1;
    reg.WriteDword(debugKey, "WatchExposureStatus[bool]", v);
    Error(402, debugKey + "WatchExposureStatus[bool]", Error::INFO);
  }
  watchExposureStatus_ = v != 0;
  const std::string triggerKey = key + "Trigger";
  v = 1;
  if (!reg.ReadDword(triggerKey, "AutoCorrectPositionCounter[bool]", v, true)) {
    v = 1;
    reg.WriteDword(triggerKey, "AutoCorrectPositionCounter[bool]", v);
    Error(402, triggerKey + "\\AutoCorrectPositionCounter[bool]", Error::INFO);
  }
  autoCorrectPositionCounter_ = v != 0;
  const std::string handshakeKey = std::string(kRegistryRootKey) + "Heads\\Handshake\\";
  v = 0;
  if (!reg.ReadDword(handshakeKey, "UseSimpleHandhake[bool]", v, true)) {
    v = 0;
    reg.WriteDword(handshakeKey, "UseSimpleHandhake[bool]", v);
  }
  useSimpleHandshake_ = v != 0;
}

// ---- small helpers -------------------------------------------------------------------

void HwManager::SetError(int32_t code) {
  int32_t none = 0;
  errorCode_.compare_exchange_strong(none, code);
}

void HwManager::SetState(const std::string& text) {
  if (watchExposureStatus_) HeadStatusTable::Instance().SetHwManagerText(headIndex_, Cell::StateDescription, text);
}

void HwManager::SetCondition(const std::string& text) {
  if (watchExposureStatus_) HeadStatusTable::Instance().SetHwManagerText(headIndex_, Cell::Condition, text);
}

void HwManager::Trace(std::string entry) {
  std::lock_guard lock(traceMutex_);
  if (trace_.size() < 10000) trace_.push_back(std::move(entry));
}

std::vector<std::string> HwManager::PacingTrace() const {
  std::lock_guard lock(traceMutex_);
  return trace_;
}

EXPOSUREJOBSTRUCT HwManager::Job() const {
  std::lock_guard lock(jobMutex_);
  return currentJob_;
}

bool HwManager::WaitFor(platform::Waitable* w) {
  if (w == nullptr) return false;
  const platform::WaitResult r = platform::WaitAny({&hCancelReq_, w}, platform::kInfinite, true);
  return r.status == platform::WaitStatus::Object && r.index == 1;
}

int HwManager::WaitIndex(std::initializer_list<platform::Waitable*> objects) {
  for (platform::Waitable* w : objects)
    if (w == nullptr) return -1;
  const platform::WaitResult r = platform::WaitAny(objects, platform::kInfinite, true);
  return r.status == platform::WaitStatus::Object ? static_cast<int>(r.index) : -1;
}

bool HwManager::Arm(HwAPI& api, const char* name, int64_t dueMs) {
  Trace(platform::StringPrintf("arm %s %lld", name, static_cast<long long>(dueMs)));
  return api.Events().hCmdExposeTimeOut && api.Events().hCmdExposeTimeOut->Set(dueMs);
}

platform::Priority HwManager::GetThreadPriority() const {
  return managerThread_ ? managerThread_->GetPriority() : platform::Priority::Normal;
}
bool HwManager::ThreadPriorityApplied() const { return managerThread_ && managerThread_->PriorityApplied(); }
bool HwManager::ThreadRunning() const { return managerThread_ && !managerThread_->Ended(); }

// ---- operations for the head ---------------------------------------------------------

bool HwManager::DoExposurePreCondition(EXPOSUREJOBSTRUCT job, platform::Event* exposureDone) {
  SetCondition("Starting exposure pre-condition");
  if (!managerThread_ || platform::WaitOne(hReadyForExposure_, bounds_.readyForExposureMs, true).status !=
                             platform::WaitStatus::Object)
    throw Error(4403, job.jobID, headName_ + " HwManager: not ready for an exposure", Error::FATAL);
  // A cancel of an earlier exposure ends here; one from now on belongs to this exposure.
  hCancelReq_.Reset();
  errorCode_ = 0;
  ResetJobIDs();
  SetJobID(job.jobID);
  {
    std::lock_guard lock(jobMutex_);
    currentJob_ = job;
    threadJobIDs_ = GetJobIDs();
  }
  {
    std::lock_guard lock(traceMutex_);
    trace_.clear();
  }
  exposureDoneEvent_ = exposureDone;

  int32_t pos[2] = {0, 0};
  xyDriverAPI_->Hw().GetPosition(pos, true);
  const int32_t card = triggerAPI_->GetPosition();
  const int32_t y = pos[1];
  if (std::abs(card - y) <= 10) {
    Error(2029,
          platform::StringPrintf("%s Actual Triggercard position before exposure: %d. Actual Y-Position: %d",
                                 headName_.c_str(), card, y),
          Error::DEBUG);
  } else if (triggerAPI_->GetIsActive()) {
    const std::string text = platform::StringPrintf(
        "%s Triggercard calibration error. Triggercard position %d differs before exposure from servo position %d",
        headName_.c_str(), card, y);
    if (autoCorrectPositionCounter_) {
      Error(4801, text, Error::WARNING);
      LogTriggerCardOffset(y);
    } else {
      Error(4801, text, Error::FATAL);
    }
  }

  struct Step {
    HwAPI* api;
    const char* condition;
    const char* failure;
  };
  const Step steps[] = {
      {triggerAPI_.get(), "TriggerCard doing exposure pre-condition", "TriggerAPI: DoPreCondition failed."},
      {projectorAPI_.get(), "Projector doing exposure pre-condition", "projectorAPI: DoPreCondition failed."},
      {xyDriverAPI_.get(), "XYDrive doing exposure pre-condition", "xyDriverAPI: DoPreCondition failed."},
      {focusAPI_.get(), "Focus doing exposure pre-condition", "FocusAPI: DoPreCondition failed."},
  };
  for (const Step& s : steps) {
    SetCondition(s.condition);
    if (!s.api->DoPreCondition(job)) {
      // The APIs already prepared would wait for an exposure that never starts: the
      // thread cancels them and is then ready for the next one.
      SetError(4403);
      hCancelReq_.Set();
      throw Error(4403, job.jobID, s.failure, Error::FATAL);
    }
  }
  return true;
}

void HwManager::StartExposure() {
  // hCancelReq is left as it is: a cancel that came after the pre-condition cancels this
  // exposure instead of being lost.
  if (!xyDriverAPI_->Hw().WaitPosition(10000))
    Error(4400, "StartExposure xyDriverAPI.WaitPosition(10000)", Error::FATAL);
  hStartExposure_.Set();
}

void HwManager::RequestCancel() {
  hCancelReq_.Set();
  SetError(2033);
}

int32_t HwManager::GetErrorCode() {
  if (errorCode_ == 0) {
    for (HwAPI* api : {static_cast<HwAPI*>(projectorAPI_.get()), static_cast<HwAPI*>(triggerAPI_.get()),
                       static_cast<HwAPI*>(xyDriverAPI_.get()), static_cast<HwAPI*>(focusAPI_.get())}) {
      if (api != nullptr && api->GetErrorCode() != 0) {
        SetError(api->GetErrorCode());
        break;
      }
    }
  }
  return errorCode_;
}

void HwManager::CancelHw() {
  try {
    JobIDs ids;
    {
      std::lock_guard lock(jobMutex_);
      ids = threadJobIDs_;
    }
    if (ExposureRunPort* machine = machine_.Get(); machine != nullptr && machine->IsExposureRunning()) {
      Error(461, ids, headName_ + " HwManager::CancelHw()", Error::INFO);
      SetError(461);
    }
    HwAPI* apis[4] = {projectorAPI_.get(), triggerAPI_.get(), xyDriverAPI_.get(), focusAPI_.get()};
    const char* names[4] = {"projector", "trigger", "xyDriver", "focus"};
    for (HwAPI* api : apis) api->CancelExposure();
    // An upload held by a pause would never see the cancel; release it.
    projectorAPI_->ContinueUpdate();
    triggerAPI_->ContinueInstructionUpload();
    auto bound = [&](int i) { return i == 0 ? bounds_.projectorCancelMs : bounds_.otherCancelMs; };
    using Member = std::unique_ptr<platform::Event> HwEventSet::*;
    struct Phase {
      Member request;  // null: no request
      Member done;
      const char* text;
      uint32_t level;
    };
    const Phase phases[] = {{nullptr, &HwEventSet::hUpdCanceled, "UpdCanceled", Error::FATAL},
                            {&HwEventSet::hHwStopReq, &HwEventSet::hHwStopped, "HwStopped", Error::WARNING},
                            {&HwEventSet::hHwClearReq, &HwEventSet::hHwCleared, "HwCleared", Error::WARNING}};
    for (const Phase& p : phases) {
      if (p.request != nullptr)
        for (HwAPI* api : apis)
          if (auto& e = api->Events().*p.request) e->Set();
      for (int i = 0; i < 4; ++i) {
        auto& e = apis[i]->Events().*p.done;
        const bool ok = e && platform::WaitOne(*e, bound(i), true).status == platform::WaitStatus::Object;
        if (!ok) Error(4400, ids, headName_ + " CancelHw() " + names[i] + " " + p.text, p.level);
      }
    }
  } catch (...) {
    ReportCaught("HwManager::CancelHw");
  }
}

int32_t HwManager::CheckTriggerCardCalibration(bool afterExposure) {
  // A manager whose construction failed part-way has no drive or card to compare.
  if (!xyDriverAPI_ || !triggerAPI_) return 0;
  int32_t pos[2] = {0, 0};
  xyDriverAPI_->Hw().GetPosition(pos, true);
  const int32_t card = triggerAPI_->GetPosition();
  const int32_t y = pos[1];
  const int32_t d = std::abs(card - y);
  if (d <= 10) {
    if (!afterExposure)
      Error(2029,
            platform::StringPrintf("%s Actual Triggercard position: %d. Actual Y-Position: %d (Difference: %d)",
                                   headName_.c_str(), card, y, d),
            Error::DEBUG);
  } else if (afterExposure) {
    Error(4801,
          platform::StringPrintf(
              "%s Triggercard calibration error. Triggercard position %d differs after exposure from servo position %d",
              headName_.c_str(), card, y),
          triggerAPI_->GetIsActive() ? Error::FATAL : Error::DEBUG);
  } else {
    Error(
        4801,
        platform::StringPrintf(
            "%s Triggercard calibration error. Triggercard position %d differs from servo position %d (Difference: %d)",
            headName_.c_str(), card, y, d),
        Error::DEBUG);
  }
  return card - y;
}

int32_t HwManager::LogTriggerCardOffset(int32_t yPosition) {
  Error(2029, "Logging Triggercard offset before Triggercard calibration.", Error::DEBUG);
  CheckTriggerCardCalibration(false);
  if (triggerAPI_) triggerAPI_->GetPositionOffset(yPosition);
  Error(2029, "Logging Triggercard offset after Triggercard calibration.", Error::DEBUG);
  return CheckTriggerCardCalibration(false);
}

void HwManager::FocusPostCondition() {
  if (!focusAPI_->DoPostCondition()) Error(4403, Job().jobID, "FocusAPI: DoPostCondition failed.", Error::INFO);
}

void HwManager::ShowTestPic(unsigned char* picture) { projectorAPI_->ShowTestPic(picture, 0, 0); }
void HwManager::CancelTestPic() { projectorAPI_->CancelTestPic(); }
bool HwManager::GetFocusConfig(FOCUSCONFIGSTRUCT& config) { return focusAPI_->GetFocusConfig(config); }
bool HwManager::SetFocusConfig(uint32_t index, uint32_t value) { return focusAPI_->SetConfig(index, value); }
bool HwManager::TestFocusCommunication(uint32_t code, uint32_t value) {
  return focusAPI_->TestCommunication(code, value);
}
int32_t HwManager::GetFocusMode() { return focusAPI_->GetFocusMode(); }

bool HwManager::RepeatRunning() { return repeatFlag; }

bool HwManager::ExecuteCommand(uint32_t command) {
  switch (command) {
    case 810:
      projectorAPI_->ExecuteCommand(command);
      triggerAPI_->ExecuteCommand(command);
      return true;
    case 811:
      triggerAPI_->ExecuteCommand(command);
      projectorAPI_->ExecuteCommand(command);
      return true;
    case 812:
      return projectorAPI_->RestartFormatter();
    case 817:
      repeatFlag = true;
      while (repeatFlag) {
        triggerAPI_->ExecuteCommand(815);
        platform::SleepMs(100, true);
        focusAPI_->ExecuteCommand(819);
        if (!repeatFlag) break;
        platform::SleepMs(400, true);
        triggerAPI_->ExecuteCommand(816);
        platform::SleepMs(100, true);
        focusAPI_->ExecuteCommand(819);
        platform::SleepMs(400, true);
      }
      return true;
    case 818:
      repeatFlag = false;
      return true;
    default:
      projectorAPI_->ExecuteCommand(command);
      triggerAPI_->ExecuteCommand(command);
      focusAPI_->ExecuteCommand(command);
      return true;
  }
}

// ---- the pacing thread ---------------------------------------------------------------

int HwManager::ThreadRoutine() {
  try {
    for (;;) {
      SetState("Preparing next exposure");
      if (hShutDownReq_.IsSet()) return 0;
      SetCondition("Reset hw modules");
      triggerAPI_->ResetForNextExposure();
      projectorAPI_->ResetForNextExposure();
      xyDriverAPI_->ResetForNextExposure();
      focusAPI_->ResetForNextExposure();
      hCancelReq_.Reset();
      // Released only after the reset, so the head's next pre-condition cannot be undone
      // by it.
      if (platform::Event* done = exposureDoneEvent_.exchange(nullptr)) done->Set();
      hReadyForExposure_.Set();
      RunOneExposure();
    }
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    ReportCaught("HwManager::HwManagerThreadRoutine");
    return -1;
  }
}

// Steps 4 to 10 of one round; false when the round ended in a cancel.
bool HwManager::RunOneExposure() {
  SetCondition("Wait for pre-condition ready");
  struct Pre {
    HwAPI* api;
    const char* update;
    const char* command;
  };
  const Pre pre[] = {
      {projectorAPI_.get(), "Wait for update pre-condition projector ready", "Wait for command pre-condition projector ready"},
      {triggerAPI_.get(), "Wait for update pre-condition triggercard ready",
       "Wait for command pre-condition triggercard ready"},
      {xyDriverAPI_.get(), "Wait for update pre-condition xyDrive ready", "Wait for command pre-condition xyDrive ready"},
      {focusAPI_.get(), "Wait for update pre-condition focus ready", "Wait for command pre-condition focus ready"},
  };
  bool ok = true;
  for (const Pre& p : pre) {
    SetCondition(p.update);
    // The shutdown request also ends the wait between exposures.
    const int r = WaitIndex({&hCancelReq_, p.api->Events().hUpdPreCondDone.get(), &hShutDownReq_});
    if (r == 2) return false;
    if (r != 1) {
      ok = false;
      break;
    }
  }
  if (ok) {
    projectorAPI_->Events().hCmdPreCondReq->Set();
    triggerAPI_->Events().hCmdPreCondReq->Set();
    xyDriverAPI_->Events().hCmdPreCondReq->Set();
    SetCondition(pre[0].command);
    ok = WaitFor(projectorAPI_->Events().hCmdPreCondDone.get());
    if (ok) {
      SetCondition(pre[1].command);
      ok = WaitFor(triggerAPI_->Events().hCmdPreCondDone.get());
    }
    if (ok) {
      focusAPI_->Events().hCmdPreCondReq->Set();
      SetCondition(pre[2].command);
      ok = WaitFor(xyDriverAPI_->Events().hCmdPreCondDone.get());
    }
    if (ok) {
      SetCondition(pre[3].command);
      ok = WaitFor(focusAPI_->Events().hCmdPreCondDone.get());
    }
    if (ok) {
      SetCondition("Wait for start exposure event");
      ok = WaitFor(&hStartExposure_);
    }
  }
  // At shut-down the APIs are ending themselves; a cancel hand-shake would only wait.
  if (hShutDownReq_.IsSet()) return false;
  if (!ok) {
    GetErrorCode();
    CancelHw();
    return false;
  }

  SetState("Controlling exposure");
  const EXPOSUREJOBSTRUCT job = Job();
  bool controlled = false;
  switch (job.isSbx) {
    case 1:
      controlled = StepControl();
      break;
    case 2:
      controlled = StripControl();
      break;
    case 3:
      if (projectorAPI_->IsNewFormatter()) {
        Error(431, "Linear calibration assistent no longer supported. Use linear overlay test jobs instead.",
              Error::FATAL);
        controlled = StripControl();
      } else {
        controlled = LegacyControl();
      }
      break;
    default: {
      JobIDs ids;
      {
        std::lock_guard lock(jobMutex_);
        ids = threadJobIDs_;
      }
      Error(4402, ids, platform::StringPrintf("%s HwManagerThreadRoutine() %i", headName_.c_str(), job.isSbx),
            Error::FATAL);
      // Nothing was exposed: the exposure fails instead of passing as done.
      SetError(4402);
      controlled = false;
      break;
    }
  }
  if (hShutDownReq_.IsSet()) return false;
  if (!controlled) {
    GetErrorCode();  // an API's failure is the round's code before the cancel's own
    CancelHw();
    if (ExposureRunPort* machine = machine_.Get()) machine->AbortExposure();
    return false;
  }

  for (HwAPI* api : {static_cast<HwAPI*>(projectorAPI_.get()), static_cast<HwAPI*>(triggerAPI_.get()),
                     static_cast<HwAPI*>(xyDriverAPI_.get()), static_cast<HwAPI*>(focusAPI_.get())})
    api->Events().hCmdPostCondReq->Set();
  for (HwAPI* api : {static_cast<HwAPI*>(projectorAPI_.get()), static_cast<HwAPI*>(xyDriverAPI_.get()),
                     static_cast<HwAPI*>(triggerAPI_.get()), static_cast<HwAPI*>(focusAPI_.get())}) {
    if (!WaitFor(api->Events().hCmdReady.get())) {
      CancelHw();
      return false;
    }
  }
  errorCode_ = 0;
  return true;
}

// Indices of the ended flags: projector, trigger, focus, XY drive (the order of 4401).
namespace {
enum { kProj = 0, kTrig = 1, kFocus = 2, kXY = 3 };
}

bool HwManager::EndCheck(int endCounter, const bool ended[4], bool named) {
  if (endCounter == 0) return false;
  if (endCounter == 4) return true;
  JobIDs ids;
  {
    std::lock_guard lock(jobMutex_);
    ids = threadJobIDs_;
  }
  if (named) {
    Error(4401, ids,
          platform::StringPrintf("\t%s\tHwManagerThreadRoutine() %s %s %s %s ", headName_.c_str(),
                                 ended[kProj] ? "" : "Projector not ready", ended[kTrig] ? "" : "Trigger   not ready",
                                 ended[kFocus] ? "" : "Focus not ready", ended[kXY] ? "" : "XY-Drive not ready"),
          Error::FATAL);
  } else {
    Error(4401, ids, headName_ + " HwManagerThreadRoutine() A", Error::FATAL);
  }
  return false;
}

bool HwManager::StripControl() {
  HwEventSet& tr = triggerAPI_->Events();
  HwEventSet& pr = projectorAPI_->Events();
  HwEventSet& xy = xyDriverAPI_->Events();
  HwEventSet& fo = focusAPI_->Events();
  int strip = 0;
  int endCounter = 0;
  bool ended[4] = {false, false, false, false};
  // Update side: 0 strip uploaded, 1 last strip done, 2 shutdown or cancel.
  auto update = [&](HwEventSet& ev, const char* condition) {
    SetCondition(condition);
    const int r = WaitIndex({ev.hUpdStripReady.get(), ev.hUpdReady.get(), &hShutDownReq_, &hCancelReq_});
    return r < 0 ? 2 : (r > 2 ? 2 : r);
  };
  auto two = [&](platform::Waitable* w) {
    const int r = WaitIndex({w, &hShutDownReq_, &hCancelReq_});
    return r == 0;
  };
  for (;;) {
    SetState(platform::StringPrintf("%s (Strip: %d)", "Control strip exposure", strip));
    if (hCancelReq_.IsSet()) return false;

    int r = update(fo, "Wait for focus update ready");
    if (r == 2) return false;
    if (r == 1) {
      ++endCounter;
      ended[kFocus] = true;
    } else {
      fo.hCmdStripStartReq->Set();
    }

    bool stop = false;
    bool xyStartDue = false;
    r = update(xy, "Wait for xyDrive update ready");
    if (r == 2) {
      stop = true;
    } else if (r == 1) {
      ++endCounter;
      ended[kXY] = true;
    } else if (!useSimpleHandshake_) {
      xyStartDue = true;
    } else {
      platform::SleepMs(0, true);
    }

    if (!stop) {
      const int64_t t0 = platform::GetClock().NowMs();
      r = update(pr, "Wait for projector update ready");
      const int64_t waited = platform::GetClock().NowMs() - t0;
      if (r == 2) {
        stop = true;
      } else if (r == 1) {
        ++endCounter;
        ended[kProj] = true;
      } else {
        if (!parallelTransmission_) {
          SetCondition("Pausing projector upload (1)");
          projectorAPI_->PauseUpdate();
          Trace("pause projector (1)");
        }
        pr.hCmdStripStartReq->Set();
      }
      if (waited > 500) {
        JobIDs ids;
        {
          std::lock_guard lock(jobMutex_);
          ids = threadJobIDs_;
        }
        Error(2029, ids,
              platform::StringPrintf(
                  "%sHwManagerThreadRoutine: Waiting %i ms for projector event \"hUpdStripReady or hUpdReady\"",
                  headName_.c_str(), static_cast<int>(waited)),
              Error::INFO);
      }
    }
    if (!stop) {
      r = update(tr, "Wait for trigger card update ready");
      if (r == 2) {
        stop = true;
      } else if (r == 1) {
        ++endCounter;
        ended[kTrig] = true;
      }
    }
    if (stop || endCounter != 0) return EndCheck(endCounter, ended, true);

    SetCondition("Waiting for projector strip started");
    if (!two(pr.hCmdStripStarted.get())) return false;
    // The card's list runs on as soon as the Y drive moves, and its first pulse is meant
    // for the board's first instruction: the drive starts only once the board runs.
    if (xyStartDue) {
      xy.hCmdStripStartReq->Set();
      Trace("xyDrive start request");
      SetCondition("Wait for xyDrive strip started");
      if (!two(xy.hCmdStripStarted.get())) return false;
    }
    SetCondition("Wait for focus strip started");
    if (!two(fo.hCmdStripStarted.get())) return false;
    if (waitBeforeExposeMs_ != 0) platform::SleepMs(waitBeforeExposeMs_, true);
    SetCondition("Setting strip start request event. 'hCmdStripStartReq'");
    tr.hCmdStripStartReq->Set();
    Trace("trigger start request");

    if (useSimpleHandshake_) {
      SetCondition("Waiting for triggercard started.");
      if (!two(tr.hCmdStripStarted.get())) return false;
      Trace("trigger started");
      SetCondition("Triggercard pause update.");
      triggerAPI_->PauseInstructionUpload();
      if (!ended[kXY]) {
        xy.hCmdStripStartReq->Set();
        Trace("xyDrive start request");
      }
      SetCondition("Wait for xyDrive strip started");
      if (!two(xy.hCmdStripStarted.get())) return false;
      triggerAPI_->ContinueInstructionUpload();
    }

    int64_t due = 0;
    if (!useSimpleHandshake_) {
      const uint32_t stripMs = xyDriverAPI_->GetStripTimeMs();
      due = stripMs > 200 ? static_cast<int64_t>(stripMs) - 200 : 0;
    }
    SetCondition("Setting waitable timer. 'hCmdExposeTimeOut'");
    Arm(*triggerAPI_, "trigger", due);

    if (!useSimpleHandshake_) {
      SetCondition("Waiting for triggercard started.");
      if (!two(tr.hCmdStripStarted.get())) return false;
      Trace("trigger started");
      SetCondition("Triggercard pause update.");
      triggerAPI_->PauseInstructionUpload();
    }

    SetCondition("Waiting for triggercard ready.");
    if (!two(tr.hCmdStripReady.get())) return false;
    Arm(*xyDriverAPI_, "xyDrive", useSimpleHandshake_ ? 0 : 150);
    if (parallelTransmission_) {
      SetCondition("Pausing projector upload (2)");
      projectorAPI_->PauseUpdate();
      Trace("pause projector (2)");
    }
    SetCondition("Setting last trigger.");
    triggerAPI_->SetLastTrigger(&hCancelReq_);
    Arm(*projectorAPI_, "projector", 10);
    Arm(*focusAPI_, "focus", 10);
    SetCondition("Waiting for projector ready.");
    if (!two(pr.hCmdStripReady.get())) return false;
    if (!useSimpleHandshake_) triggerAPI_->ContinueInstructionUpload();
    SetCondition("Waiting for xyDrive ready.");
    if (!two(xy.hCmdStripReady.get())) return false;
    SetCondition("Waiting for focus ready.");
    if (!two(fo.hCmdStripReady.get())) return false;
    focusAPI_->CompensateFocusShift();
    ++strip;
    Trace(platform::StringPrintf("strip %d done", strip));
  }
}

bool HwManager::StepControl() {
  HwEventSet& tr = triggerAPI_->Events();
  HwEventSet& pr = projectorAPI_->Events();
  HwEventSet& xy = xyDriverAPI_->Events();
  HwEventSet& fo = focusAPI_->Events();
  bool first = true;
  int endCounter = 0;
  const bool none[4] = {false, false, false, false};
  auto update = [&](HwEventSet& ev) {
    const int r = WaitIndex({ev.hUpdStripReady.get(), ev.hUpdReady.get(), &hShutDownReq_, &hCancelReq_});
    return r < 0 ? 2 : (r > 2 ? 2 : r);
  };
  for (;;) {
    int r = update(fo);
    if (r == 2) return false;
    if (r == 1) {
      endCounter = 1;
    } else {
      fo.hCmdStripStartReq->Set();
      if (!WaitFor(fo.hCmdStripStarted.get())) return false;
    }
    r = update(pr);
    if (r == 2) return EndCheck(endCounter, none, false);
    if (r == 1) {
      ++endCounter;
    } else {
      pr.hCmdStripStartReq->Set();
      if (!WaitFor(pr.hCmdStripStarted.get())) return EndCheck(endCounter, none, false);
    }
    r = update(tr);
    if (r == 2) return EndCheck(endCounter, none, false);
    if (r == 1) {
      ++endCounter;
    } else {
      tr.hCmdStripStartReq->Set();
      if (!WaitFor(tr.hCmdStripStarted.get())) return EndCheck(endCounter, none, false);
      Arm(*triggerAPI_, "trigger", useSimpleHandshake_ ? 0 : projectorAPI_->GetStripTimeMs());
    }
    if (first) {
      first = false;
    } else {
      Arm(*xyDriverAPI_, "xyDrive", 0);
      if (!WaitFor(xy.hCmdStripReady.get())) return EndCheck(endCounter, none, false);
    }
    r = update(xy);
    if (r == 2) return EndCheck(endCounter, none, false);
    if (r == 1)
      ++endCounter;
    else
      xy.hCmdStripStartReq->Set();
    if (endCounter != 0) return EndCheck(endCounter, none, false);
    if (!WaitFor(xy.hCmdStripStarted.get())) return false;
    if (!WaitFor(tr.hCmdStripReady.get())) return false;
    projectorAPI_->PauseUpdate();
    triggerAPI_->SetLastTrigger(&hCancelReq_);
    Arm(*projectorAPI_, "projector", 1);
    Arm(*focusAPI_, "focus", 1);
    if (!WaitFor(pr.hCmdStripReady.get())) return false;
    if (!WaitFor(fo.hCmdStripReady.get())) return false;
  }
}

bool HwManager::LegacyControl() {
  HwEventSet& tr = triggerAPI_->Events();
  HwEventSet& pr = projectorAPI_->Events();
  HwEventSet& xy = xyDriverAPI_->Events();
  HwEventSet& fo = focusAPI_->Events();
  const bool none[4] = {false, false, false, false};
  for (;;) {
    if (hCancelReq_.IsSet()) return false;
    int endCounter = 0;
    bool xyEnded = false;
    HwEventSet* order[4] = {&fo, &xy, &pr, &tr};
    for (HwEventSet* ev : order) {
      const int r = WaitIndex({&hCancelReq_, ev->hUpdStripReady.get(), ev->hUpdReady.get()});
      if (r == 2) {
        ++endCounter;
        if (ev == &xy) xyEnded = true;
      } else if (r == 1) {
        if (ev == &fo || ev == &pr) ev->hCmdStripStartReq->Set();
        if (ev == &xy && useSimpleHandshake_) platform::SleepMs(0, true);
      } else {
        return false;
      }
    }
    if (endCounter != 0) return EndCheck(endCounter, none, false);
    if (!WaitFor(pr.hCmdStripStarted.get())) return false;
    // As in StripControl: the drive, which lets the card's list run, starts after the board.
    if (!useSimpleHandshake_) {
      xy.hCmdStripStartReq->Set();
      if (!WaitFor(xy.hCmdStripStarted.get())) return false;
    }
    if (!WaitFor(fo.hCmdStripStarted.get())) return false;
    tr.hCmdStripStartReq->Set();
    if (useSimpleHandshake_ && !xyEnded) {
      xy.hCmdStripStartReq->Set();
      if (!WaitFor(xy.hCmdStripStarted.get())) return false;
    }
    int64_t due = 0;
    if (!useSimpleHandshake_) {
      const uint32_t stripMs = xyDriverAPI_->GetStripTimeMs();
      due = stripMs > 200 ? static_cast<int64_t>(stripMs) - 200 : 0;
    }
    Arm(*triggerAPI_, "trigger", due);
    if (!WaitFor(tr.hCmdStripStarted.get()) || !WaitFor(tr.hCmdStripReady.get())) return false;
    Arm(*xyDriverAPI_, "xyDrive", 150);
    triggerAPI_->SetLastTrigger(&hCancelReq_);
    Arm(*projectorAPI_, "projector", 10);
    Arm(*focusAPI_, "focus", 10);
    if (!WaitFor(pr.hCmdStripReady.get()) || !WaitFor(xy.hCmdStripReady.get()) || !WaitFor(fo.hCmdStripReady.get()))
      return false;
  }
}
