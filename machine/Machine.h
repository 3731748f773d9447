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
#include <vector>
#include "app/StatusRecords.h"
#include "app/JobIDContainer.h"
#include "app/JobList.h"
#include "app/interfaces/MachineInterface.h"
#include "app/interfaces/WorkflowManagerInterface.h"
#include "machine/AutomationReplyInterface.h"
#include "machine/MachineOptions.h"

class ExternalPreBump;
class Flatbed;
class IOEngine;
class JobJudgeSCR;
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
  };

  Machine();
  // Builds every part the machine owns from the registry (MachineConstruction.cpp). Throws
  // the errors of its required values, 756 while the emergency button is pressed and
  // the errors of the parts; a failed construction leaves nothing behind.
  Machine(bool firstInitialisation, JobQueue& queue, MachineOptions options = {});
  // Ends the machine's threads, then frees the heads and the parts in reverse order.
  ~Machine() noexcept(false) override;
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

  // ---- construction and configuration (MachineConstruction.cpp) ---------------------------
  // 1 or 2 heads from the head maker; another count reports 457 and builds one. True.
  bool CreateHeads(int32_t count, bool calibrate);
  // Cooler on for every lit head (or all while the light-source flag is set); a cooler
  // that cannot run switches the head's light off. The last vacuum switch's result.
  int32_t SetReInitState();
  uint32_t ReadAutomationType();
  uint32_t ReadExposureTimeLogType();
  void CreateAlignmentTester();
  bool IsPlateDown() override;
  int GetHeadCount() override;
  ExposureHeadInterface* GetHead(int index) override;
  ScrollingExposureHead* GetScrollingHead(int index);
  void Shutdown() override;
  void CancelExposure() override;
  void AbortExposure() override;
  // The head positioning's nest move for the pre-bump; false: the heads were not moved.
  virtual bool MoveHeadsToNest();
  // The process-wide light-source flag (head command 1030 sets it, 1020 clears it).
  static void SetLightSourceFlag(bool on);
  static bool GetLightSourceFlag();
  const MachineSettings& Settings() const;
  JOBLAYOUTSTRUCT GetLayout() const;
  IOEngine* GetEngine();
  bool IsBeingDestroyed() const { return beingDestroyed_.load(); }
  // The base's automatic exposure start is off: state 1.
  void StopAutoExposure() override;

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
  JobList& CurrentJobList();
  JobList& JobStateList();
  bool IsCancelled() const { return cancel_.load(); }
  bool IsAborted() const { return abort_.load(); }
  bool IsRepeatExposure() const { return repeat_.load(); }

 protected:
  // The exposure thread's body (the exposure itself); runs on "ExposureThread".
  virtual void ExposureThread();
  // Ends the exposure thread: the exit request, then its bound (736 FATAL "ExposureThread
  // in ~Machine" when it has not ended), then waits on, so nothing it uses is freed under
  // it. A machine type calls it first in its destructor, so that the body never runs in a
  // half-destroyed type; the base's destructor calls it again. Safe to call twice.
  void EndExposureThread();

 public:

  // The job ids of the jobs being exposed (the exposure's reports carry them).
  JobIDContainer& JobIds() { return jobIds_; }
  int32_t GetAutoExposureStartState() const { return autoExposureStartState_.load(); }
  Flatbed* GetFlatbedObject() { return parts_.flatbed; }
  JobJudgeSCR* GetJobJudge() { return parts_.jobJudge; }
  // The health watch keeps it current.
  void SetEmergencyButtonOk(bool ok) { emergencyOk_ = ok; }

 protected:
  void AttachParts(Parts parts) { parts_ = std::move(parts); }

  std::atomic<int32_t> automationMode_{0};
  std::atomic<bool> autoCover_{false};

 private:
  // The exposure thread's entry: priority, body, and exposing cleared on every way out.
  void StartExposureThread();
  void RefreshHeadPositions();
  void StartExposureOf(JobList states, std::vector<EXPOSUREJOBSTRUCT> taken);

  Parts parts_;
  JobIDContainer jobIds_;
  std::atomic<bool> emergencyOk_{true};
  std::atomic<int32_t> autoExposureStartState_{0};
  std::atomic<bool> beingDestroyed_{false};
  std::atomic<bool> abort_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> exposing_{false};
  std::atomic<bool> repeat_{false};
  std::unique_ptr<MachineBuild> build_;  // what the machine owns; null for a machine built from parts
};
