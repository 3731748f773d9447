// Machine: the abstract base of every machine type, the one object through which the
// GUI side (AutomationGUIInterface and the machine's own operations), the automations
// (AutomationReplyInterface, CoverAutomationInterface) and the error handling
// (ErrorHandler) reach the machine. This class is the set of virtual slots the machine
// types override; a slot's body lives in the part of its section (MachineHeads,
// MachineErrors, MachineCommands, MachineStatus, MachineAutomationSide), which the slot
// forwards to, and a part that needs another slot calls it here, so an override takes
// effect everywhere. The construction and the exposure run are built by their own code.
//
// The parts the base uses (I/O engine, flatbed, cover, alignment tester, the emergency
// state, the workflow manager's source) are set by the machine's construction through
// AttachParts; none is owned here. No lock of the base's own: the parts it calls are
// safe from several threads, the mode and the states are atomic.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "app/StatusRecords.h"
#include "app/JobIDContainer.h"
#include "app/JobList.h"
#include "app/interfaces/MachineInterface.h"
#include "app/interfaces/WorkflowManagerInterface.h"
#include "machine/AutoExposureStart.h"
#include "machine/AutomationReplyInterface.h"
#include "machine/MachineAutomationSide.h"
#include "machine/MachineCommands.h"
#include "machine/MachineConstruction.h"
#include "machine/MachineErrors.h"
#include "machine/MachineExposure.h"
#include "machine/MachineHeads.h"
#include "machine/MachineOptions.h"
#include "machine/MachineStatus.h"
#include "machine/HealthWatch.h"
#include "machine/TowerLamps.h"
#include "machine/ExposureSeams.h"
#include "machine/PostHandler.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class CameraManager;
class CoolerProxy;
class Cover;
class CoverDrive;
class ExternalPreBump;
class HourCounter;
class Flatbed;
class IOEngine;
class JobJudgeSCR;
class MachineHeadInterface;
class MemoryManager;
namespace platform {
class DrivePacer;
}
class JobQueue;
class ScrollingExposureHead;
struct MachineBuild;
struct MachineSettings;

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
    int mainAirValve = -1;  // the "MainAirValve" output on engine; -1: none
  };

  Machine();
  // Builds every part the machine owns from the registry (MachineConstruction.cpp). Throws
  // the errors of its required values, 756 while the emergency button is pressed and
  // the errors of the parts; a failed construction leaves nothing behind.
  Machine(bool firstInitialisation, JobQueue& queue, MachineOptions options = {});
  // Ends the machine's threads, then frees the heads and the parts in reverse order.
  ~Machine() noexcept(false) override;
  // A machine built from the registry: the health watch (its thread, or the watch alone
  // without options.healthThread) and the automatic start's job side. Once only.
  void StartMachineThreads() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine's parts, one per section below, each with its own contract. Callers
  // other than the machine types reach the machine's work there; an automation gets
  // AutomationSide() as its services port.
  MachineConstruction& Construction() { return construction_; }
  MachineExposure& Exposure() { return exposure_; }
  MachineHeads& Heads() { return headsPart_; }
  MachineErrors& Errors() { return errors_; }
  MachineCommands& Commands() { return commands_; }
  MachineStatus& Status() { return status_; }
  MachineAutomationSide& AutomationSide() { return automationSide_; }
  const MachineConstruction& Construction() const { return construction_; }
  const MachineExposure& Exposure() const { return exposure_; }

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
  bool IsUnloaderIdle() override;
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
  // The health watch's emergency event: latched for the machine's life once the
  // "EmergencyButton" input dropped; a new machine starts clear.
  bool IsEmergencyStopLatched() override;
  // Forwards to the job judge; without one (reported) false.
  bool CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) override;

  // The base's answers for a machine without camera: the cleared list, the layout's
  // machine-type number, the "LaserStatusLamp" output when the machine has one, and the
  // machine's cooler (null for a machine built from parts).
  bool ClearJobList(JobList& list) override;
  int32_t GetMachineType() override;
  bool GetCheckDMDTempBeforeWarmup() override;
  void SetLaserStatusLamp(bool on) override;
  CoolerProxyInterface* GetCooler() override;

  // The head's named position (X and Y in micrometres); (0, 0) when the head is missing.
  // The base has no heads.
  virtual void GetHeadPosition(POSITIONSTRUCT& out, int32_t head, int32_t positionId);

  // ---- construction and configuration (MachineConstruction.cpp) ---------------------------
  // 1 or 2 heads from the head maker; another count reports 457 and builds one. True.
  bool CreateHeads(int32_t count, bool calibrate);
  // Cooler on for every lit head (or all while the light-source flag is set); a cooler
  // that cannot run switches the head's light off. The last vacuum switch's result.
  int32_t SetReInitState();
  bool IsPlateDown() override;
  int GetHeadCount() override;
  ExposureHeadInterface* GetHead(int index) override;
  void Shutdown() override;
  void CancelExposure() override;
  void AbortExposure() override;

  // ---- exposure job list and start (ExposureJobList.cpp) ------------------------------------
  // Takes the queued jobs into a checked list (manual or automatic rule).
  virtual JobList BuildExposureJobList();
  void StartExposure() override;
  virtual void StartExposure(JobList list);
  bool FillCurrentJobList(JobList& list) override;
  bool PopFirstJob(EXPOSUREJOBSTRUCT& job) override;
  bool CheckPlateAlignment(JobList jobs);
  bool ArePlatesAligned(JobList jobs);
  void RaisePins(JobList jobs);
  void RaiseAlignmentPins(JobList jobs);
  void RaiseNonAlignmentPins(JobList jobs);
  void DropOnDock(int32_t dock) override;
  int32_t DropOnDocks(uint32_t mask);
  void SetDisableVacuum(bool on) override;
  void SetRepeatExposure(bool on) override;
  bool IsExposureRunning() override { return exposing_.load(); }

  // ---- what the workflow's export and tickets read (MachineExposure, MachineConstruction) ----
  bool GetCurrentJobs(JobList& out) override;
  JobList* GetJobStateList() override;
  std::vector<int32_t> GetDockIndices() override;

 protected:
  // Ends the machine's threads: the automatic start and the health watch, then the
  // exposure thread: the exit request, then its bound (736 FATAL "ExposureThread in
  // ~Machine" when it has not ended), then waits on, so nothing it uses is freed under
  // it; then the post-handler threads. A machine type calls it first in its destructor,
  // so that none of them calls into a half-destroyed type; the base's destructor calls
  // it again. Safe to call twice.
  void EndExposureThread();

 public:

  // ---- heads: positioning, calibration, lamps and commands (MachineHeads.cpp) -------
  // Every head operation checks the index first: a missing head throws 1800 FATAL, the
  // second head on a one-head machine 703 FATAL where stated, any other index 10000.
  bool SetPosition(int32_t head, POSITIONSTRUCT position, bool wait) override;
  bool SetPosition(int32_t head, int32_t positionId, bool wait) override;
  bool SetPosition(int32_t head, int32_t x, int32_t y, bool wait) override;
  // The head's wait for its position with kWaitPositionMs.
  virtual bool WaitPosition(int32_t head);
  // false: a position fault (426) is reported as a warning and counts as in position.
  virtual bool AreHeadsInPosition(bool passErrors);
  virtual bool MoveHeadsToNest();
  // Cover closed or 713 FATAL; the cover stays locked only while the heads move.
  void MoveHeadsToPark() override;
  virtual void PositionHeadsForMode(int32_t mode);
  bool MoveToUnloadPos(int32_t xLimitUm) override;
  virtual void GetFinishPos(int32_t head, EXPOSUREJOBSTRUCT& job);
  // X in micrometres (no refresh) of the head in use: the first, or the second while
  // only it exposes; 0 without heads.
  virtual int32_t GetCurrentHeadX();
  float GetExposureProgress() override;
  virtual RECT GetHeadSize(int32_t head);
  void StartTestMoves(const TestMoveRecord& parameters) override;
  // The ten values go to the head unchanged; false while exposing or for a bad index.
  virtual bool StartTestMoves(const std::array<int32_t, 10>& values, int32_t head);
  void StopTestMoves() override;
  // With on the cooler first; then both motors of every present head. A head refuses
  // on with 758 while the plate is not down.
  virtual void SwitchHeadPower(bool on);
  bool CalibrateHeads(bool force) override;
  bool CalibrateHead(int32_t head) override;
  virtual void OffInCaseOfChaos();
  bool HeadCommandAll(int32_t code, const ParameterTriple& parameters) override;
  bool HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                   const ParameterTriple& parameters) override;
  bool GetHeadData(int32_t code, int32_t head, std::string& text) override;
  bool SetHeadData(int32_t code, int32_t head, HeadDataRecord* data) override;
  virtual bool SetHeadData(int32_t code, int32_t head);
  bool ExecuteFocusCmd(int32_t head, int32_t command, int32_t value) override;
  bool SetFocusParameter(int32_t head, int32_t a, int32_t b) override;
  bool ExecuteBumpCommand(int32_t id, const std::string& text) override;
  // The camera manager's operations, passed unchanged (CameraManager).
  bool ExecuteCameraCommand(const CAMERACOMMANDSTRUCT& command) override;
  bool StartCameraExposure(int32_t head, int32_t camera) override;
  bool GetCameraMacros(std::vector<CAMERA_MACRO>& macros) override;
  bool IsHeadControlEnabledWhileExposing() override { return headsPart_.IsHeadControlEnabledWhileExposing(); }
  virtual bool Warmup();
  virtual bool LampOff();

  // ---- error handling (MachineErrors.cpp) --------------------------------------------
  void HandleErrors(uint32_t bits) override;
  bool IsAutomaticErrorHandling() override { return errors_.IsAutomaticErrorHandling(); }
  // Power-cycles the electronics of the heads that had them on (about 21 s). Refused
  // while exposing (1802) and while another reset runs (1802).
  void ResetHeadLogic() override;

  // ---- machine commands and logs (MachineCommands.cpp) -------------------------------
  void ExecuteMachineCommand(int32_t code) override;
  void LogExposureStatus() override;
  virtual void LogIOStatus();
  // Copies the machine's layout record for the GUI and the unloaders, with each head's
  // light source, the fixed value and the punch-program names.
  void GetMachineConfiguration(JOBLAYOUTSTRUCT& layout) override;
  static constexpr int32_t kLayoutFixedValue = 20260;

  static constexpr int64_t kWaitPositionMs = 30000;
  static constexpr int32_t kBothHeads = 9999;
  // Starts the exposure thread at above-normal priority; false (706 FATAL) while one
  // runs or when none can start. The rest of the run's frame is Exposure()'s.
  bool StartExposureThread();
  // The run: passes over the job list, repeated while the repeat flag is set.
  virtual void ExposureThread();
  // A machine type that must skip the passes (a failed alignment).
  virtual bool SkipExposure() { return false; }

 protected:
  void AttachParts(Parts parts) { parts_ = std::move(parts); }
  // The machine's heads, index = head number, size = head count; a null entry is a
  // missing head. Not owned; set by the construction before any thread uses them.
  void AttachHeads(std::vector<MachineHeadInterface*> heads) { heads_ = std::move(heads); }
  // Paces the machine's own waits (warm-up, reset, lamp off); null: the default pacer.
  void SetPacer(platform::DrivePacer* pacer) { headsPart_.pacer_ = pacer; }
  // The layout record the construction fills; it changes only during construction.
  JOBLAYOUTSTRUCT& LayoutRecord() { return layout_; }

 public:
  // Signal tower. A part that switches red or yellow itself holds the lamp at that level,
  // so the health watch leaves it alone until it is released (switched off).
  void SetRedLamp(bool on) { lamps_.SetRedLamp(on); }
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
  // Jobs waiting in the machine's job queue (read under the queue's lock); the base has
  // no queue.
  virtual int32_t GetQueuedJobCount() { return 0; }

  // Automatic exposure start (machines loaded by hand); without the job side attached
  // by the construction, Start reports 512 FATAL and the state stays 1.
  void StartAutoExposure() override;
  void StopAutoExposure() override;
  int32_t GetAutoStartState() override;

 protected:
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
  void MarkDestroying() { beingDestroyed_ = true; }

  // ---- plate machines loaded by hand (MachinePlateSequences.cpp) ----------------------
  // The machine-type number of the layout record (999 until a type sets it).
  void SetMachineTypeNumber(int32_t number);
  // Raises the exposure-starting event, then on every head the light source's reset, its
  // exposure result cleared and the shutter opened.
  void StartHeadsForExposure();
  // An automation mode other than 0 throws 10000 FATAL with the operation as info.
  void RequireManualMode(const char* operation);
  // How a plate is prepared: the job list (the machine's current jobs, or the job judge's
  // jobs of all heads, kept in keep when given), whether 713 and whether 715 and 747
  // carry the job ids, and what an open cover does (null: 713).
  struct PlatePreparation {
    bool judgedJobs = false;
    bool jobIdsOnCover = false;
    bool jobIdsOnErrors = false;
    JobList* keep = nullptr;
    std::function<void()> closeOpenCover;
  };
  // Cover closed (or closed by closeOpenCover) and locked, vacuum on the jobs' fields,
  // pins down (715), cooler on (747), the head motors on, the external pre-bump's
  // preparation. Each failure throws at once and leaves what was switched.
  void PreparePlate(const PlatePreparation& how);
  // The heads to their nests: with two heads the one whose nest the first head may reach
  // now goes first; one head directly.
  void NestHeads();
  // The frame of every release: each head's end-of-exposure thread started with the
  // current heads mode, the body, then each shutter closed and its thread awaited.
  void RunRelease(const std::function<void()>& body);
  // Every head's motor power off.
  void SwitchHeadMotorsOff();
  // The automatic-cover machines: the preparation (mode 0 only; an open cover is closed
  // by the drive when the automatic cover is on (740), else 713; the judged jobs kept in
  // jobs) and the release (mode 0 only, vacuum off, heads nested, motors off, then
  // beforeCover, then the cover opened by the drive (739, the cover stays locked) or
  // unlocked).
  void PrepareWithAutoCover(CoverDrive& drive, JobList& jobs);
  void ReleaseWithAutoCover(CoverDrive& drive, const std::function<void()>& beforeCover = {});
  // The external pre-bump's release, when the machine has one.
  void ReleasePreBump();
  // Vacuum off, every head's motors reset and off, the cover unlocked; each step guarded;
  // no shutter is moved.
  void OffInCaseOfChaosWithoutShutters();
  Cover* GetCoverObject();
  platform::DrivePacer& Pacer();
  int32_t GetHeadsMode() const { return headsPart_.headMode_.load(); }
  // The layout's head count (0 for a machine without heads).
  int32_t GetLayoutHeadCount() const;

  std::atomic<int32_t> automationMode_{0};
  std::atomic<bool> autoCover_{false};

 private:
  // The signal tower "Red", "Yellow" and "Green" under "Automation\SignalTower\" for
  // the lamps, where all three points are configured; without them (or when the engine
  // refuses one, 702 WARNING) the lamps switch nothing.
  void BuildSignalTower();
  // The exposure thread's entry: priority, body, and exposing cleared on every way out.
  void RefreshHeadPositions();
  void StartExposureOf(JobList states, std::vector<EXPOSUREJOBSTRUCT> taken);
  // The exposure thread's steps (machine/ExposureThread.cpp).
  void RunExposure(platform::DrivePacer& pacer, int heads);
  void RunPasses(platform::DrivePacer& pacer, int heads);
  void RecordJob(EXPOSUREJOBSTRUCT& job);
  // Step 13 of a pass: the producers' ends and the started heads' ready events
  // (readyDone[h] set for each that came); a cancel reaches heads and producers once,
  // and after it the wait is bounded.
  void WaitForPassEnd(platform::DrivePacer& pacer, int heads, const bool* started,
                      const std::vector<platform::Waitable*>& producerEnds, bool* readyDone);
  void StartPreBump(int heads, const bool* started);
  void EvaluateAlignmentTest(EXPOSUREJOBSTRUCT& job);
  void EndAbortedRun(int heads);
  void EndRunningHeads();
  // The error path's start: red lamp, abort, 2022 with the run's job ids.
  void AbortForError(const char* text, uint32_t systemError = 0);
  // Registers the jobs of a refused list that can be read alone; false: none or all can.
  // A job the heads cannot reach whole ends as a failed job.
  bool RegisterReadableJobs();
  // A job the last refused list named out of reach gets its failed result, its record
  // and its post-handling; false when the judge did not name it.
  bool FailIfOutOfReach(const EXPOSUREJOBSTRUCT& job);
  // After an aborted run: every job of the list that got no result is named and failed.
  void FailJobsNotReached();
  // The threads of a machine built from the registry (MachineThreads.cpp): the health
  // watch on the machine's own parts and the automatic start's job side; ended before
  // the exposure thread, so neither starts nor watches an exposure while the heads go.
  void StartBuiltMachineThreads();
  void EndBuiltMachineThreads();

  friend class MachineConstruction;
  friend class MachineExposure;
  friend class MachineHeads;
  friend class MachineErrors;
  friend class MachineCommands;
  friend class MachineStatus;
  friend class MachineAutomationSide;
  // The two parts without state of their own: views on the state below, so where they
  // stand does not change the order in which it goes. Each of the other parts owns its
  // section's state and stands where that state stood in this class.
  MachineConstruction construction_{*this};
  MachineExposure exposure_{*this};

  Parts parts_;
  JobIDContainer jobIds_;
  MachineAutomationSide automationSide_{*this};

  // Heads.
  MachineHeadInterface* HeadAt(int32_t head) const;
  int32_t HeadCountOf() const { return static_cast<int32_t>(heads_.size()); }
  MachineHeadInterface* RequireHead(int32_t head, const char* firstText, const char* secondText,
                                    bool secondOnOneHead703, const char* otherText) const;
  bool MoveHead(int32_t head, POSITIONSTRUCT& position, bool wait, const char* firstText, const char* secondText);
  void PowerUp(MachineHeadInterface& head);
  void NestInOrder(MachineHeadInterface* afterFirst);
  void CoolerOn();
  void Sleep(int64_t ms);
  void ReportEmergency();

  std::vector<MachineHeadInterface*> heads_;
  MachineHeads headsPart_{*this};
  MachineErrors errors_{*this};
  MachineCommands commands_{*this};
  JOBLAYOUTSTRUCT layout_;
  std::atomic<bool> beingDestroyed_{false};
  // The exposure thread's state.
  ExposureThreadParts exposureParts_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> exposing_{false};
  std::atomic<bool> repeat_{false};
  std::unique_ptr<MachineBuild> build_;  // what the machine owns; null for a machine built from parts
  std::unique_ptr<CameraManager> cameraManager_;  // ended before the machine's parts go
  TowerLamps lamps_;
  MachineStatus status_{*this};  // its events are raised by the health watch below
  // Last: ended first, while everything they read still exists.
  AutoExposureStartOwner autoStart_;
  HealthWatchOwner health_;
  platform::Event exposureFinished_{platform::Event::Reset::Auto};
  platform::Event exposureStarted_{platform::Event::Reset::Manual};
  platform::Event exposureThreadEnded_{platform::Event::Reset::Manual, true};
  // The pass: the head's current jobs and their exposure-ready events.
  EXPOSUREJOBSTRUCT currentJobs_[2];
  // Published as "EXPOSUREREADY<slot>" while the pass runs, so the head can set it by name.
  std::shared_ptr<platform::Event> exposureReady_[2];
  int64_t lastPassEndMs_ = -1;  // written by the exposure thread only
  // Heads told to start their job of the pass and not yet seen ending (written by the
  // exposure thread; a cancel from another thread reaches only these directly).
  std::atomic<bool> headRunning_[2] = {false, false};
  // Heads given their pre-condition in the pass and not started yet (exposure thread).
  bool headPrepared_[2] = {false, false};
  // A pass ended by a job whose file failed (exposure thread).
  bool passFailed_ = false;
  std::unique_ptr<PostHandler> postHandler_;
  // Declared last: its end is awaited before the state above goes.
  struct ExposureThreadHolder {
    ~ExposureThreadHolder();
    std::unique_ptr<platform::Thread> thread;
  } exposureThread_;
};
