// Machine: the abstract base of every machine type, the one object through which the
// GUI side (AutomationGUIInterface and the machine's own operations), the automations
// (AutomationReplyInterface, CoverAutomationInterface) and the error handling
// (ErrorHandler) reach the machine. This class gives the defaults every type shares;
// the operations without a body here are built by the construction, exposure, head,
// status, error and command code of the machine and by the machine types.
//
// The parts the base uses (I/O engine, flatbed, cover, alignment tester, the emergency
// state, the workflow manager's source) are set by the machine's construction through
// AttachParts; none is owned here. No lock of the base's own: the parts it calls are
// safe from several threads, the mode and the states are atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include "app/JobIDContainer.h"
#include "app/JobList.h"
#include "app/interfaces/MachineInterface.h"
#include "app/interfaces/WorkflowManagerInterface.h"
#include "machine/AutoExposureStart.h"
#include "machine/AutomationReplyInterface.h"
#include "machine/HealthWatch.h"
#include "machine/TowerLamps.h"

class CoolerProxy;
class ExternalPreBump;
class HourCounter;
class Flatbed;
class IOEngine;
class JobJudgeSCR;

class Machine : public MachineInterface, public AutomationReplyInterface {
 public:
  // The shared reference to the workflow manager, null while none exists.
  using WorkflowSource = std::function<std::shared_ptr<WorkflowManagerInterface>()>;

  struct Parts {
    IOEngine* engine = nullptr;
    Flatbed* flatbed = nullptr;
    CoverInterface* cover = nullptr;
    IAlignmentTester* alignmentTester = nullptr;
    WorkflowSource workflow;
    ExternalPreBump* preBump = nullptr;
    JobJudgeSCR* jobJudge = nullptr;  // the machine's job allocation
    CoolerProxy* cooler = nullptr;
    HourCounter* machineHours = nullptr;  // "MachineHoursCounter"
    int compressorSensor = -1;  // the "CompressorSensor" input on engine; -1: none
  };

  Machine() = default;
  ~Machine() noexcept(false) override = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // AutomationGUIInterface.
  void SetAutoMode(int32_t mode, bool wait) override;
  void ExecuteCassetteCommand(const std::string& command, const std::string& cassette) override;
  void SetCassetteParameters(int32_t stack, PLATESTACK_STRUCT parameters) override;
  void ReloadCassette(const std::string& name, int32_t listPosition, int32_t cassetteType, PLATESTACK_STRUCT first,
                      PLATESTACK_STRUCT second) override;
  void SetCassetteActive(int32_t cassette, int32_t active) override;
  void RefillCassette(int32_t cassette) override;
  bool IsAutomationIdle() override;
  bool StartAutomation() override;
  bool CheckAndStartAutomation() override;
  bool ShutdownAutomation() override;
  // The three-argument form runs the two-argument one with an empty text.
  bool ExecuteAutomationCommand(int32_t id, const std::string& text1, const std::string& text2) override;
  // 756 FATAL while the emergency button is not released (the command still runs);
  // 4102 nothing, 4145 blow air without the blower, 4146 blow air off, any other id
  // 10000 FATAL. Always true.
  bool ExecuteAutomationCommand(int32_t id, const std::string& text) override;
  std::string GetPunchProgramName(int32_t index) override;
  std::string GetAutomationParameter(int32_t a, int32_t b) override;
  std::string SetAutomationParameter(int32_t a, int32_t b, const std::string& value) override;

  // CoverAutomationInterface.
  bool IsAutoCover() override;
  void SetAutoCover(bool on) override;
  bool CloseCover() override;
  bool OpenCover() override;

  // AutomationReplyInterface: the machine's own answers.
  void AutomaticPinsDown() override;
  void SetBlowAir(bool on) override;
  void SetAutomationOnline(bool online) override;

  // The machine's own defaults.
  // True when the machine has a cover and it is not closed.
  virtual bool IsCoverOpen();
  // The dock holding plates of that type; -1, no preferred dock.
  virtual int32_t FindCassetteForPlateType(int32_t plateType);
  // 0: loading done.
  virtual int32_t WaitAutomationLoadReady();
  virtual int32_t GetLoadingState();
  virtual bool IsManualOperationAllowed();
  // Prepared and loaded: empty lists; unload: the loaded jobs.
  virtual bool FillPreparedJobList(JobList& list);
  virtual bool FillLoadedJobList(JobList& list);
  virtual bool FillUnloadJobList(JobList& list);
  virtual bool IsUnloaderIdle();
  virtual void SetAutoExposureStartState(int32_t step);
  virtual void SetAutomationStateText(const std::string& text);
  // The precondition and postcondition of an exposure, one per machine type.
  virtual void DoPreCondition() = 0;
  virtual void DoPostCondition() = 0;

  // MachineInterface operations with a body in the base.
  bool ReconnectInterbus() override;
  bool ParkAutomation() override;
  bool ExecuteTestCommand(TestAutomationRecord& record) override;
  IAlignmentTester* GetAlignmentTester() override;
  CoverInterface* GetCover() override;
  FlatbedInterface* GetFlatbed() override;
  int32_t GetAutomationMode() override;
  bool IsEmergencyButtonOk() override;
  // Forwards to the job judge; without one (reported) false.
  bool CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) override;

  // The head's named position (X and Y in micrometres); (0, 0) when the head is missing.
  // The base has no heads.
  virtual void GetHeadPosition(POSITIONSTRUCT& out, int32_t head, int32_t positionId);

  // The job ids of the jobs being exposed (the exposure's reports carry them).
  JobIDContainer& JobIds() { return jobIds_; }
  int32_t GetAutoExposureStartState() const { return autoExposureStartState_.load(); }
  Flatbed* GetFlatbedObject() { return parts_.flatbed; }
  JobJudgeSCR* GetJobJudge() { return parts_.jobJudge; }
  // The health watch keeps it current.
  void SetEmergencyButtonOk(bool ok) { emergencyOk_ = ok; }

  // Signal tower. A part that switches red or yellow itself holds the lamp at that level,
  // so the health watch leaves it alone until it is released (switched off).
  void SetRedLamp(bool on) { lamps_.SetRedLamp(on); }
  void SetYellowLamp(bool on) { lamps_.SetYellowLamp(on); }
  TowerLamps& Lamps() { return lamps_; }
  // Green lamp: the automatic start is ready for the operator.
  void SetAutoStartReadyOutput(bool on) override;
  // Red and yellow off, both released.
  void ResetAutoStartOutputs() override;
  // Status (the GUI's poll). GetStatus fills the machine's part of the record from
  // values read once each without a lock (a value may be one poll old); a failure other
  // than an Error reports 10001 FATAL with the step reached and is thrown as that Error.
  // ClearReportedStatusEvents clears the one-shot events the answer carried.
  void GetStatus(MACHINESTATUSSTRUCT& status) override;
  void ClearReportedStatusEvents(const MACHINESTATUSSTRUCT& status) override;
  // One-shot status events: raised by the exposure and the machine types, reported once.
  void RaiseExposureStartingEvent() { exposureStartingEvent_ = true; }
  void RaiseExposureFinishedEvent() { exposureFinishedEvent_ = true; }
  void RaiseMachineEvent(bool second) { (second ? secondMachineEvent_ : firstMachineEvent_) = true; }
  void RaiseVlfEvent(bool second) { (second ? secondVlfEvent_ : firstVlfEvent_) = true; }
  bool IsFirstMachineEventPending() const { return firstMachineEvent_.load(); }
  // Jobs waiting in the machine's job queue (read under the queue's lock); the base has
  // no queue.
  virtual int32_t GetQueuedJobCount() { return 0; }
  // The machine's exposure runs.
  bool IsExposing() const { return exposing_.load(); }
  void SetExposing(bool on) { exposing_ = on; }
  void SetAutoExposureStartText(std::string text);
  std::string GetAutoExposureStartText() const;

  // Automatic exposure start (machines loaded by hand); without the job side attached
  // by the construction, Start reports 512 FATAL and the state stays 1.
  void StartAutoExposure() override;
  void StopAutoExposure() override;
  int32_t GetAutoStartState() override;
  AutoExposureStart* GetAutoExposureStart() const { return autoStart_.Get(); }

  // The health watch, null until the construction built it.
  HealthWatch* GetHealthWatch() const { return health_.Get(); }

 protected:
  void AttachParts(Parts parts) { parts_ = std::move(parts); }
  HealthWatch::Parts WithMachineDefaults(HealthWatch::Parts parts);
  // Builds the health watch on the machine's parts and starts its thread; the machine's
  // own parts (heads, cooler) must outlive StopHealthStatusThread. What parts leaves
  // unset comes from the machine: itself, its engine, lamps, cooler, hour counter, the
  // exposing flag and the first machine event.
  void StartHealthStatusThread(HealthWatch::Parts parts);
  // Builds it without a thread (its cycles run by the caller).
  void BuildHealthWatch(HealthWatch::Parts parts);
  // Ends the watch (3000 ms, 736); machine types call it before freeing their heads.
  void StopHealthStatusThread() { health_.Stop(); }
  // Builds the automatic start on the machine's cover, lamps, mode and jobs.
  void AttachAutoExposureJobs(AutoExposureStart::Jobs jobs, platform::DrivePacer* pacer = nullptr);
  // From here on GetStatus leaves the record alone (the machine is being destroyed).
  void MarkDestroying() { destroying_ = true; }

  std::atomic<int32_t> automationMode_{0};
  std::atomic<bool> autoCover_{false};

 private:
  Parts parts_;
  JobIDContainer jobIds_;
  std::atomic<bool> emergencyOk_{true};
  std::atomic<int32_t> autoExposureStartState_{0};
  TowerLamps lamps_;
  std::atomic<bool> destroying_{false};
  std::atomic<bool> exposing_{false};
  std::atomic<bool> exposureStartingEvent_{false};
  std::atomic<bool> exposureFinishedEvent_{false};
  std::atomic<bool> firstMachineEvent_{false};
  std::atomic<bool> secondMachineEvent_{false};
  std::atomic<bool> firstVlfEvent_{false};
  std::atomic<bool> secondVlfEvent_{false};
  mutable std::mutex autoStartTextMutex_;
  std::string autoStartText_;
  // Last: ended first, while everything they read still exists.
  AutoExposureStartOwner autoStart_;
  HealthWatchOwner health_;
};
