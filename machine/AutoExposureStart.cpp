#include "machine/AutoExposureStart.h"

#include "app/Error.h"
#include "app/LanguageDll.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "app/interfaces/CoverInterface.h"
#include "machine/TowerLamps.h"
#include "platform/DrivePacer.h"
#include "platform/LastError.h"
#include "platform/Thread.h"

namespace {

constexpr int32_t kTextCoverClose = 2301;
constexpr int32_t kTextCoverOpen = 2302;
constexpr int32_t kTextJobs = 2303;
constexpr int32_t kTextExposing = 2304;
constexpr int64_t kFirstSecondJobMs = 4000;
constexpr int64_t kNextSecondJobMs = 2000;
constexpr int64_t kExposureWaitSliceMs = 1000;

}  // namespace

AutoExposureStart::AutoExposureStart(Parts parts) : parts_(std::move(parts)) {
  RegistryAccess registry;
  const std::string key = std::string(kRegistryRootKey) + "Automation\\";
  registry.ReadDword(key, "Simulate Automation[bool]", simulate_, true);
  registry.ReadDword(key, "Simulate Automation Time[sec]", simulateSeconds_, true);
}

AutoExposureStart::~AutoExposureStart() {
  if (thread_) thread_->RequestExit();
}

platform::DrivePacer& AutoExposureStart::Pacer() const {
  return parts_.pacer != nullptr ? *parts_.pacer : platform::DrivePacer::Default();
}

std::string AutoExposureStart::GetText() const {
  std::lock_guard lock(mutex_);
  return text_;
}

JobList AutoExposureStart::CurrentJobs() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool AutoExposureStart::ModeAllowed() const {
  const int32_t mode = parts_.requestedMode ? parts_.requestedMode() : 0;
  return mode == 0 || mode == 3;
}

void AutoExposureStart::Start() {
  if (!ModeAllowed()) {
    Error(512, "Unable to start \"Automatic - Exposure - Start\".", Error::FATAL);
    return;
  }
  if (thread_ && !thread_->Ended()) {
    Error(2029, "AutoExposureStartThread already runs", Error::DEBUG);
    return;
  }
  thread_.reset();
  state_ = kRunning;
  std::shared_ptr<AutoExposureStart> self = shared_from_this();
  thread_ = std::make_unique<platform::Thread>("AutoExposureStartThread", [self] { return self->Routine(); });
  if (!thread_->Started()) {
    thread_.reset();
    state_ = kOff;
    throw Error(706, "AutoExposureStartThread", Error::FATAL);
  }
}

void AutoExposureStart::Stop() {
  state_ = kOff;
  if (!thread_) return;
  if (EndThread(thread_, ThreadEnd(0, kStopBoundMs, 736, Error::FATAL, "StopAutoExposure"))) {
    if (parts_.jobs.emptyQueue) parts_.jobs.emptyQueue();
    std::lock_guard lock(mutex_);
    current_.RemoveAll();
  }
}

void AutoExposureStart::SetText(int32_t textId) {
  std::string text = LanguageDll::Instance().LoadText(textId);
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void AutoExposureStart::SetStep(int32_t step, int32_t textId) {
  SetText(textId);
  step_ = step;
  if (parts_.setStep) parts_.setStep(step);
}

void AutoExposureStart::Lamps(bool red, bool yellow, bool green) {
  if (parts_.lamps == nullptr) return;
  parts_.lamps->SetRedLamp(red);
  parts_.lamps->SetYellowLamp(yellow);
  parts_.lamps->SetGreenLamp(green);
}

bool AutoExposureStart::CoverOpen() const { return parts_.cover != nullptr && !parts_.cover->IsClosed(); }

void AutoExposureStart::WaitCover(bool open) {
  if (simulate_ != 0) {
    Pacer().SleepMs(static_cast<int64_t>(simulateSeconds_) * 1000);
    return;
  }
  int equal = 0;
  while (equal < kEqualReadings) {
    const bool reading = open ? CoverOpen() : (parts_.cover != nullptr && parts_.cover->IsClosed());
    equal = reading ? equal + 1 : 0;
    if (equal < kEqualReadings) Pacer().SleepMs(kPollMs);
  }
}

void AutoExposureStart::WaitForJobs(int64_t secondMs) {
  const auto queued = [this] { return parts_.jobs.queuedJobs ? parts_.jobs.queuedJobs() : 0; };
  while (queued() < 1) Pacer().SleepMs(kPollMs);
  for (int64_t waited = 0; queued() < 2 && waited < secondMs; waited += kPollMs) Pacer().SleepMs(kPollMs);
}

void AutoExposureStart::TakeJobs() {
  JobList jobs = parts_.jobs.buildJobList ? parts_.jobs.buildJobList() : JobList();
  {
    std::lock_guard lock(mutex_);
    current_ = jobs;
  }
  if (parts_.jobs.raisePins) parts_.jobs.raisePins(jobs);
}

void AutoExposureStart::Body() {
  SetStep(kWaitCoverOpen, kTextCoverOpen);
  if (simulate_ != 0)
    Error(512, "The \"Simulate Automation[bool]\" option is active. Cover signals will be ignored.", Error::FATAL);
  Lamps(false, false, true);
  WaitCover(true);
  SetStep(kWaitJobs, kTextJobs);
  WaitForJobs(kFirstSecondJobMs);
  TakeJobs();
  SetStep(kJobsTaken, kTextJobs);
  if (!CoverOpen()) {
    SetStep(kWaitCoverOpen, kTextCoverOpen);
    WaitCover(true);
  }
  while (ModeAllowed()) {
    if (parts_.lamps != nullptr) parts_.lamps->SetGreenLamp(true);
    SetStep(kWaitCoverClosed, kTextCoverClose);
    WaitCover(false);
    if (parts_.cover != nullptr) parts_.cover->Lock();
    coverLocked_ = true;
    SetStep(kExposing, kTextExposing);
    platform::Waitable* end = parts_.jobs.startExposure ? parts_.jobs.startExposure(CurrentJobs()) : nullptr;
    if (parts_.lamps != nullptr) {
      parts_.lamps->SetYellowLamp(true);
      parts_.lamps->SetGreenLamp(false);
    }
    if (end != nullptr)
      while (!Pacer().WaitMs(*end, kExposureWaitSliceMs)) {
      }
    {
      std::lock_guard lock(mutex_);
      current_.RemoveAll();
    }
    if (parts_.lamps != nullptr) parts_.lamps->SetYellowLamp(false);
    if (parts_.cover != nullptr) parts_.cover->Unlock();
    coverLocked_ = false;
    SetStep(kJobsTaken, kTextJobs);
    if (parts_.jobs.queuedJobs && parts_.jobs.queuedJobs() > 0) TakeJobs();
    if (parts_.lamps != nullptr) parts_.lamps->SetGreenLamp(true);
    SetStep(kWaitCoverOpenAfter, kTextCoverOpen);
    WaitCover(true);
    SetStep(kWaitJobs, kTextJobs);
    if (!CurrentJobs().IsEmpty()) continue;
    WaitForJobs(kNextSecondJobMs);
    TakeJobs();
    if (!CoverOpen()) {
      SetStep(kWaitCoverOpen, kTextCoverOpen);
      WaitCover(true);
    }
  }
  Lamps(false, false, true);
  state_ = kOff;
  Error(2029, "Leaving AutoExposureStartThread", Error::DEBUG);
}

int AutoExposureStart::Routine() {
  // Leaving between the lock and the unlock: the exposure's own release unlocks while
  // it runs; otherwise nothing would.
  const auto releaseCover = [this] {
    if (!coverLocked_.exchange(false) || parts_.cover == nullptr) return;
    if (!(parts_.jobs.exposureRunning && parts_.jobs.exposureRunning())) parts_.cover->Unlock();
  };
  try {
    Body();
  } catch (const platform::ThreadExit&) {
    releaseCover();
    throw;
  } catch (const Error&) {
    releaseCover();
    if (parts_.lamps != nullptr) parts_.lamps->SetRedLamp(true);
    state_ = kFailed;
  } catch (...) {
    platform::RethrowIfThreadExit();
    releaseCover();
    if (parts_.lamps != nullptr) parts_.lamps->SetRedLamp(true);
    state_ = kFailed;
    Error(10001, "Machine::AutoExposureStartThreadRoutine()", Error::FATAL, platform::GetLastError());
  }
  return 0;
}
