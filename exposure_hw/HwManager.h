// HwManager: the hardware manager of one exposure head. It owns the head's four hardware
// APIs (trigger card, projector, XY drive, focus) and their event sets, and runs the
// pacing thread that leads the four through one exposure strip by strip: pre-conditions,
// strip starts, exposure time-outs, post-conditions, and the cancel of all four.
//
// One exposure, as the head drives it:
//   DoExposurePreCondition(job, done)  head's pre-condition thread
//   StartExposure()                    head's exposure thread
//   ... the pacing thread paces the strips until every API has uploaded its last ...
//   done is signalled once the thread is ready for the next exposure.
// RequestCancel may come from any thread at any time of an exposure; a cancel that comes
// between DoExposurePreCondition and StartExposure is kept and cancels that exposure.
//
// The pacing thread runs at time-critical priority where the process may (otherwise the
// level is only recorded). It shares with the APIs only their event sets. Every failed
// wait or strip control ends in CancelHw and a new round; a failed strip control also asks
// the machine (through the exposure-run port handed at construction) to abort its exposure.
//
// errorCode keeps the first error of the head's exposure (compare-and-set from 0).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "app/JobIDContainer.h"
#include "app/JobRecords.h"
#include "app/interfaces/ExposureRunPort.h"
#include "app/interfaces/MachinePort.h"
#include "exposure_hw/HwManagerApis.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class HwManager : public JobIDContainer {
 public:
  // Limits of the cancel hand-shake per API (projector first, then the others) and of the
  // thread's end; tests pass shorter ones.
  struct Bounds {
    int64_t projectorCancelMs = 10000;
    int64_t otherCancelMs = 2000;
    int64_t threadEndMs = 4000;
    int64_t readyForExposureMs = 10000;
  };
  // Builds the four event sets and APIs (trigger, projector, XY drive, focus), reads the
  // head's settings and starts the pacing thread. An Error of a maker or of the settings
  // is reported and ends the construction there (the object stays usable but idle).
  // Without bounds the defaults above hold. machine: the machine's exposure run (default:
  // no machine; a cancel then reports no 461 and a failed strip aborts nothing).
  HwManager(int headIndex, ExposureStripFifoInterface* triggerFifo, ExposureStripFifoInterface* projectorFifo,
            ExposureStripFifoInterface* xyDriveFifo, ExposureStripFifoInterface* focusFifo,
            HwManagerApiFactory factory, Bounds bounds, MachinePort<ExposureRunPort> machine = {});
  HwManager(int headIndex, ExposureStripFifoInterface* triggerFifo, ExposureStripFifoInterface* projectorFifo,
            ExposureStripFifoInterface* xyDriveFifo, ExposureStripFifoInterface* focusFifo,
            HwManagerApiFactory factory);
  ~HwManager() override;
  HwManager(const HwManager&) = delete;
  HwManager& operator=(const HwManager&) = delete;

  // Takes the job, checks the trigger card against the Y servo and runs the four APIs'
  // pre-conditions. Throws Error 4403 FATAL naming the first API that refused (the ones
  // after it are not asked; the prepared ones are cancelled, errorCode 4403), or when the
  // pacing thread is not ready for an exposure.
  // exposureDone (may be null) is signalled once when the thread is ready for the next.
  bool DoExposurePreCondition(EXPOSUREJOBSTRUCT job, platform::Event* exposureDone);
  // Waits up to 10000 ms for the XY drive's position (4400 on time-out) and starts the
  // strips. A cancel requested before it is kept.
  void StartExposure();
  // Cancels the head's exposure; errorCode 2033 when none is stored.
  void RequestCancel();
  // The cancel of all four APIs (pacing thread). Reports and goes on; never throws.
  void CancelHw();
  int32_t GetErrorCode();
  int32_t CheckTriggerCardCalibration(bool afterExposure);
  int32_t LogTriggerCardOffset(int32_t yPosition);
  void FocusPostCondition();
  void ShowTestPic(unsigned char* picture);
  void CancelTestPic();
  bool GetFocusConfig(FOCUSCONFIGSTRUCT& config);
  bool SetFocusConfig(uint32_t index, uint32_t value);
  bool TestFocusCommunication(uint32_t code, uint32_t value);
  int32_t GetFocusMode();
  // Service commands: 810, 811, 812 (the formatter restart's result), 817/818 (the
  // repeat loop, run on the calling thread, ended by 818 from any head), others.
  bool ExecuteCommand(uint32_t command);
  // Whether the repeat loop of 817 is asked to run.
  static bool RepeatRunning();

  ProjectorAPIInterface* GetProjectorAPI() { return projectorAPI_.get(); }
  TriggerAPIInterface* GetTriggerAPI() { return triggerAPI_.get(); }
  XYDriverAPI* GetXYDriverAPI() { return xyDriverAPI_.get(); }
  FocusAPIInterface* GetFocusAPI() { return focusAPI_.get(); }
  uint32_t GetHeadLogicConnectDelayMs() const { return headLogicConnectDelayMs_; }
  bool GetUseSimpleHandshake() const { return useSimpleHandshake_; }
  bool GetParallelTransmission() const { return parallelTransmission_; }
  uint32_t GetWaitBeforeExposeMs() const { return waitBeforeExposeMs_; }
  bool GetAutoCorrectPositionCounter() const { return autoCorrectPositionCounter_; }
  bool GetWatchExposureStatus() const { return watchExposureStatus_; }
  // The priority requested for the pacing thread and whether the system applied it.
  platform::Priority GetThreadPriority() const;
  bool ThreadPriorityApplied() const;
  bool ThreadRunning() const;

  // What the pacing did, in order ("arm trigger 100", "trigger started", "xyDrive start
  // request", "pause projector", ...); emptied when an exposure starts. For the head's
  // diagnosis and the tests.
  std::vector<std::string> PacingTrace() const;

 private:
  enum class WaitEnd { Event, Other, Cancel };
  int ThreadRoutine();
  bool RunOneExposure();
  bool StripControl();
  bool StepControl();
  bool LegacyControl();
  // Alertable wait without limit for hCancelReq or w; true for w.
  bool WaitFor(platform::Waitable* w);
  // Index of the signalled object, -1 on failure.
  int WaitIndex(std::initializer_list<platform::Waitable*> objects);
  bool Arm(HwAPI& api, const char* name, int64_t dueMs);
  void Trace(std::string entry);
  void SetState(const std::string& text);
  void SetCondition(const std::string& text);
  void SetError(int32_t code);
  bool EndCheck(int endCounter, const bool ended[4], bool named);
  void ReadSettings();
  EXPOSUREJOBSTRUCT Job() const;

  const int headIndex_;
  const std::string headName_;
  const Bounds bounds_;
  const MachinePort<ExposureRunPort> machine_;
  uint32_t headLogicConnectDelayMs_ = 10000;
  std::shared_ptr<HwEventSet> triggerEvents_, projectorEvents_, xyDriveEvents_, focusEvents_;
  std::unique_ptr<TriggerAPIInterface> triggerAPI_;
  std::unique_ptr<ProjectorAPIInterface> projectorAPI_;
  std::unique_ptr<XYDriverAPI> xyDriverAPI_;
  std::unique_ptr<FocusAPIInterface> focusAPI_;
  platform::Event hCancelReq_;
  platform::Event hShutDownReq_;
  platform::Event hStartExposure_;
  // Set (auto-reset) by the thread when it waits for the next exposure's pre-conditions;
  // taken by DoExposurePreCondition, so the thread's reset of the APIs never overtakes a
  // pre-condition.
  platform::Event hReadyForExposure_;
  std::atomic<platform::Event*> exposureDoneEvent_{nullptr};
  mutable std::mutex jobMutex_;
  EXPOSUREJOBSTRUCT currentJob_;
  JobIDs threadJobIDs_;  // the ids the pacing thread reports with (under jobMutex_)
  bool parallelTransmission_ = false;
  std::atomic<int32_t> errorCode_{0};
  bool watchExposureStatus_ = true;
  uint32_t waitBeforeExposeMs_ = 0;
  bool autoCorrectPositionCounter_ = true;
  bool useSimpleHandshake_ = false;
  mutable std::mutex traceMutex_;
  std::vector<std::string> trace_;
  std::unique_ptr<platform::Thread> managerThread_;
};
