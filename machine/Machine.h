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
#include <string>
#include "app/JobIDContainer.h"
#include "app/JobList.h"
#include "app/interfaces/MachineInterface.h"
#include "app/interfaces/WorkflowManagerInterface.h"
#include "machine/AutomationReplyInterface.h"
#include "machine/ExposureSeams.h"
#include "machine/PostHandler.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class ExternalPreBump;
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

  // The exposure thread and the post-handling (machine/ExposureThread.cpp). The
  // construction attaches the parts before the first start. A machine type that
  // overrides the thread's virtual steps calls ShutdownExposure in its own destructor.
  void AttachExposureParts(ExposureThreadParts parts);
  // Starts the exposure thread at above-normal priority; false (706 FATAL) while one
  // runs or when none can start.
  bool StartExposureThread();
  // The thread's entry: runs ExposureThread; an exit request ends it with code 0.
  int ExposureThreadRoutine();
  // The run: passes over the job list, repeated while the repeat flag is set.
  virtual void ExposureThread();
  // Prepares head h's part of a pass; false (704 FATAL) without the head.
  bool StartExposeForHead(int head, int32_t mode, int slot, EXPOSUREJOBSTRUCT& job);
  // Frees the first count slots of a pass's exposure-ready events.
  void DeleteObjectsAndHandlesForExpose(int count);
  // Hands a finished job's file (and its kind-52 overlay files) to post-handling.
  void StartPostHandling(const EXPOSUREJOBSTRUCT& job);
  // The post-handler thread's body.
  void PostHandlerThreadRoutine(const POSTHANDLERPARAM& parameter);
  // The first line of "<fileName>.ovlap" as a decimal number; 0 when there is no such
  // regular file or its line is no number.
  static int32_t ReadOverlapValue(const std::string& fileName);
  // Cancel: the run ends after the heads' current jobs with the post-condition. Abort:
  // cancel and end as after an error (OffInCaseOfChaos).
  void RequestCancelExposure();
  void RequestAbortExposure();
  bool IsExposing() const { return exposing_.load(); }
  void SetRepeatFlag(bool on) { repeat_ = on; }
  // Waits at most timeoutMs for the exposure thread's end; true when none runs.
  bool JoinExposureThread(int64_t timeoutMs);
  // Ends a running exposure thread (exit request, at most timeoutMs) and joins the
  // post-handler threads within 10000 ms. False when either did not end.
  bool ShutdownExposure(int64_t timeoutMs = 10000);
  // Set once each time a run ends; the exposure-started event once the loading is done.
  platform::Event& ExposureFinishedEvent() { return exposureFinished_; }
  platform::Event& ExposureStartedEvent() { return exposureStarted_; }
  // After an abort, instead of the post-condition; a machine type switches off what
  // could harm.
  virtual void OffInCaseOfChaos() {}
  // A machine type that must skip the passes (a failed alignment).
  virtual bool SkipExposure() { return false; }
  // The signal tower's lamps; the base has none.
  enum class TowerLamp { Green, Yellow, Red };
  virtual void SetTowerLamp(TowerLamp, bool) {}
  // The red lamp and the yellow held flag: the health watch keeps them as set here.
  void SetRedLamp(bool on);
  bool IsRedLampOn() const { return redLamp_.load(); }
  bool IsYellowHeld() const { return yellowHeld_.load(); }

 protected:
  void AttachParts(Parts parts) { parts_ = std::move(parts); }

  std::atomic<int32_t> automationMode_{0};
  std::atomic<bool> autoCover_{false};

 private:
  // The exposure thread's steps (machine/ExposureThread.cpp).
  void RunExposure(platform::DrivePacer& pacer, int heads);
  void RunPasses(platform::DrivePacer& pacer, int heads);
  void RecordJob(EXPOSUREJOBSTRUCT& job);
  void EndAbortedRun(int heads);

  Parts parts_;
  JobIDContainer jobIds_;
  std::atomic<bool> emergencyOk_{true};
  std::atomic<int32_t> autoExposureStartState_{0};

  // The exposure thread's state.
  ExposureThreadParts exposureParts_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> exposing_{false};
  std::atomic<bool> repeat_{false};
  std::atomic<bool> redLamp_{false};
  std::atomic<bool> yellowHeld_{false};
  platform::Event exposureFinished_{platform::Event::Reset::Auto};
  platform::Event exposureStarted_{platform::Event::Reset::Manual};
  // The pass: the head's current jobs and their exposure-ready events.
  EXPOSUREJOBSTRUCT currentJobs_[2];
  std::unique_ptr<platform::Event> exposureReady_[2];
  int64_t lastPassEndMs_ = -1;  // written by the exposure thread only
  std::unique_ptr<PostHandler> postHandler_;
  // Declared last: its end is awaited before the state above goes.
  struct ExposureThreadHolder {
    ~ExposureThreadHolder();
    std::unique_ptr<platform::Thread> thread;
  } exposureThread_;
};
