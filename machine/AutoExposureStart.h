// AutoExposureStart: the automatic exposure start of machines loaded by hand. Its thread
// ("AutoExposureStartThread") waits for the operator to open the cover, takes the queued
// jobs, waits for the cover to be closed, locks it, exposes the jobs, and starts over
// while the requested automation mode is 0 or 3. State, step and step text are what the
// status answer shows the operator.
//
// The cover counts as open (closed) after five equal readings 200 ms apart. The job side
// (queue, job list, exposure) comes from the machine as Jobs; the queue is read only
// through those calls, under the queue's own lock, never across a wait.
//
// Start, Stop and the getters are safe from any thread; the thread shares this object,
// so one that did not end in time never has it freed under it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include "app/JobList.h"

class CoverInterface;
class TowerLamps;
namespace platform {
class DrivePacer;
class Thread;
class Waitable;
}  // namespace platform

class AutoExposureStart : public std::enable_shared_from_this<AutoExposureStart> {
 public:
  enum State : int32_t { kOff = 1, kRunning = 2, kFailed = 4 };
  enum Step : int32_t {
    kJobsTaken = 0,
    kWaitCoverOpen = 2,
    kExposing = 3,
    kWaitCoverClosed = 4,
    kWaitCoverOpenAfter = 5,
    kWaitJobs = 6
  };
  static constexpr int64_t kPollMs = 200;
  static constexpr int kEqualReadings = 5;
  static constexpr int64_t kStopBoundMs = 10000;

  struct Jobs {
    std::function<int()> queuedJobs;         // jobs in the queue now
    std::function<JobList()> buildJobList;   // the jobs to expose next, taken from the queue
    std::function<void(const JobList&)> raisePins;
    // Starts the exposure of the jobs and gives the exposure thread's end. Throws.
    std::function<platform::Waitable*(const JobList&)> startExposure;
    std::function<bool()> exposureRunning;
    std::function<void()> emptyQueue;
  };
  struct Parts {
    CoverInterface* cover = nullptr;
    TowerLamps* lamps = nullptr;
    platform::DrivePacer* pacer = nullptr;  // null: the process's default
    std::function<int32_t()> requestedMode;
    std::function<void(int32_t)> setStep;  // the machine's SetAutoExposureStartState
    Jobs jobs;
  };

  explicit AutoExposureStart(Parts parts);
  ~AutoExposureStart();
  AutoExposureStart(const AutoExposureStart&) = delete;
  AutoExposureStart& operator=(const AutoExposureStart&) = delete;

  // REQUIRES: owned by a shared_ptr. Refused (512 FATAL) unless the requested mode is 0
  // or 3; while a thread runs, 2029 DEBUG and nothing starts. Throws 706 FATAL
  // "AutoExposureStartThread" when the thread cannot start.
  void Start();
  // State 1; ends the thread within 10000 ms (736 FATAL "StopAutoExposure" on time-out,
  // the thread is let go), else empties the job queue and the current job list.
  void Stop();
  int32_t GetState() const { return state_.load(); }
  int32_t GetStep() const { return step_.load(); }
  std::string GetText() const;
  JobList CurrentJobs() const;

 private:
  int Routine();
  void Body();
  void SetStep(int32_t step, int32_t textId);
  void SetText(int32_t textId);
  bool ModeAllowed() const;
  bool CoverOpen() const;
  // Five equal readings of the open (closed) check, 200 ms apart.
  void WaitCover(bool open);
  void WaitForJobs(int64_t secondMs);
  void TakeJobs();
  void Lamps(bool red, bool yellow, bool green);
  platform::DrivePacer& Pacer() const;

  Parts parts_;
  uint32_t simulate_ = 0;
  uint32_t simulateSeconds_ = 0;
  std::atomic<int32_t> state_{kOff};
  std::atomic<int32_t> step_{kWaitCoverOpen};
  std::atomic<bool> coverLocked_{false};
  mutable std::mutex mutex_;  // the text and the current job list
  std::string text_;
  JobList current_;
  std::unique_ptr<platform::Thread> thread_;
};

// The machine's hold on its automatic start: stops it when it goes.
class AutoExposureStartOwner {
 public:
  AutoExposureStartOwner() = default;
  ~AutoExposureStartOwner() {
    if (start_) start_->Stop();
  }
  AutoExposureStartOwner(const AutoExposureStartOwner&) = delete;
  AutoExposureStartOwner& operator=(const AutoExposureStartOwner&) = delete;
  void Attach(AutoExposureStart::Parts parts) {
    if (start_) start_->Stop();
    start_ = std::make_shared<AutoExposureStart>(std::move(parts));
  }
  AutoExposureStart* Get() const { return start_.get(); }

 private:
  std::shared_ptr<AutoExposureStart> start_;
};
