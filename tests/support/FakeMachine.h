// FakeMachine: a recording MachineInterface for tests of the Kommunikator, the GUI
// commands and the hardware layers. It owns two FakeExposureHeads (GetHead answers the
// first headCount of them), a FakeCover, FakeCooler and FakeFlatbed, all writing to the
// machine's CallLog ("Machine.", "Head0.", "Cover.", ...). Its destructor records
// "Machine.Destroyed()", so a test holding SharedLog() sees when it was deleted.
//
// Settable behaviour:
// - SetResult("CalibrateHead", false): what a bool operation answers (default true;
//   ExecuteTestCommand false, as the plain machine);
// - the state fields below (atomics: tests may flip them while threads run);
// - SetStatus / SetLayout: the record GetStatus / GetMachineConfiguration copy out;
// - ThrowOn(method, code) from FakeBase; ThrowOn("Destroyed", code) makes the destructor
//   throw that Error after recording "Machine.Destroyed()", and throwOtherWhenDestroyed
//   a std::runtime_error (a machine whose deletion fails).
// StartExposure moves the queued jobs of the queue given to the constructor into the
// machine's jobList (as the real one does) and sets exposureRunning.
//
// It is also every port a head and its parts take (heads/HeadMachinePorts.h), through the
// same recorded operations: Ports() hands them, always open.
#pragma once
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "app/JobQueue.h"
#include "app/interfaces/MachineInterface.h"
#include "heads/HeadMachinePorts.h"
#include "tests/support/FakeBase.h"
#include "tests/support/FakeCooler.h"
#include "tests/support/FakeCover.h"
#include "tests/support/FakeExposureHead.h"
#include "tests/support/FakeFlatbed.h"

class FakeMachine : public MachineInterface,
                    public HeadMachine,
                    public LightSourceMachine,
                    public AlignmentTesterSource,
                    public ExposureRunPort,
                    public ExposureStatusLog,
                    public HeadSource,
                    public FakeBase {
 public:
  explicit FakeMachine(int headCount = 2, JobQueue* queue = nullptr, std::shared_ptr<CallLog> log = nullptr);
  ~FakeMachine() override;

  HeadMachinePorts Ports() { return HeadPortsOf(*this, this); }

  // AutomationGUIInterface
  void SetAutoMode(int32_t mode, bool wait) override;
  void ExecuteCassetteCommand(const std::string& command, const std::string& cassette) override;
  void SetCassetteParameters(int32_t stack, PLATESTACK_STRUCT parameters) override;
  void ReloadCassette(const std::string& name, int32_t listPosition, int32_t cassetteType,
                      PLATESTACK_STRUCT first, PLATESTACK_STRUCT second) override;
  void SetCassetteActive(int32_t cassette, int32_t active) override;
  void RefillCassette(int32_t cassette) override;
  bool IsAutomationIdle() override;
  bool StartAutomation() override;
  bool CheckAndStartAutomation() override;
  bool ShutdownAutomation() override;
  bool ExecuteAutomationCommand(int32_t id, const std::string& text1, const std::string& text2) override;
  bool ExecuteAutomationCommand(int32_t id, const std::string& text) override;
  std::string GetPunchProgramName(int32_t index) override;
  std::string GetAutomationParameter(int32_t a, int32_t b) override;
  std::string SetAutomationParameter(int32_t a, int32_t b, const std::string& value) override;

  // CoverAutomationInterface
  bool IsAutoCover() override;
  void SetAutoCover(bool on) override;
  bool CloseCover() override;
  bool OpenCover() override;

  // MachineInterface
  bool IsPlateDown() override { return plateDown.load(); }
  int GetHeadCount() override;
  ExposureHeadInterface* GetHead(int index) override;
  void StartExposure() override;
  void CancelExposure() override;
  void AbortExposure() override;
  bool IsExposureRunning() override;
  void SetRepeatExposure(bool on) override;
  void SetDisableVacuum(bool on) override;
  bool IsHeadControlEnabledWhileExposing() override;
  void StartAutoExposure() override;
  void StopAutoExposure() override;
  int32_t GetAutoStartState() override;
  void SetAutoStartReadyOutput(bool on) override;
  void ResetAutoStartOutputs() override;
  bool FillCurrentJobList(JobList& list) override;
  bool GetCurrentJobs(JobList& out) override;
  bool GetTableJobs(JobList& out) override;
  bool GetUnloadJobs(JobList& out) override;
  bool IsUnloaderIdle() override;
  float GetExposureProgress() override;
  std::vector<int32_t> GetDockIndices() override;
  JobList* GetJobStateList() override;
  bool ClearJobList(JobList& list) override;
  bool PopFirstJob(EXPOSUREJOBSTRUCT& job) override;
  // Records (job id, clip); puts plateRect into the job and answers
  // Result("CalculatePlatePositioning").
  bool CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) override;
  RECT plateRect;  // what CalculatePlatePositioning writes
  void GetStatus(MACHINESTATUSSTRUCT& status) override;
  void ClearReportedStatusEvents(const MACHINESTATUSSTRUCT& status) override;
  void GetMachineConfiguration(JOBLAYOUTSTRUCT& layout) override;
  void LogExposureStatus() override;
  int32_t GetAutomationMode() override;
  int32_t GetMachineType() override;
  bool IsEmergencyButtonOk() override;
  bool IsEmergencyStopLatched() override;
  bool GetCheckDMDTempBeforeWarmup() override;
  void SetError(uint32_t bits) override;
  void HandleErrors(uint32_t bits) override;
  bool IsAutomaticErrorHandling() override;
  bool CalibrateHead(int32_t head) override;
  bool CalibrateHeads(bool force) override;
  bool ReconnectInterbus() override;
  void ResetHeadLogic() override;
  bool SetPosition(int32_t head, POSITIONSTRUCT position, bool wait) override;
  bool SetPosition(int32_t head, int32_t positionId, bool wait) override;
  bool SetPosition(int32_t head, int32_t x, int32_t y, bool wait) override;
  bool HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                   const ParameterTriple& parameters) override;
  bool HeadCommandAll(int32_t code, const ParameterTriple& parameters) override;
  bool GetHeadData(int32_t code, int32_t head, std::string& text) override;
  bool SetHeadData(int32_t code, int32_t head, HeadDataRecord* data) override;
  void Shutdown() override;
  void MoveHeadsToPark() override;
  bool ParkAutomation() override;
  void StartTestMoves(const TestMoveRecord& parameters) override;
  void StopTestMoves() override;
  bool SetFocusParameter(int32_t head, int32_t a, int32_t b) override;
  bool ExecuteFocusCmd(int32_t head, int32_t command, int32_t value) override;
  bool ExecuteBumpCommand(int32_t id, const std::string& text) override;
  void DropOnDock(int32_t dock) override;
  void ExecuteMachineCommand(int32_t code) override;
  void SetLaserStatusLamp(bool on) override;
  bool ExecuteCameraCommand(const CAMERACOMMANDSTRUCT& command) override;
  bool StartCameraExposure(int32_t head, int32_t value) override;
  bool GetCameraMacros(std::vector<CAMERA_MACRO>& macros) override;
  bool ExecuteTestCommand(TestAutomationRecord& record) override;
  IAlignmentTester* GetAlignmentTester() override;
  CoverInterface* GetCover() override;
  CoolerProxyInterface* GetCooler() override;
  FlatbedInterface* GetFlatbed() override;

  // Settable behaviour.
  void SetResult(const std::string& method, bool result);
  void SetStatus(const MACHINESTATUSSTRUCT& status);
  // When set, GetStatus (after recording) runs the hook on the record instead of the copy,
  // so a test can let a real machine fill it. Set before the polls start.
  void SetStatusHook(std::function<void(MACHINESTATUSSTRUCT&)> hook);
  void SetClearEventsHook(std::function<void(const MACHINESTATUSSTRUCT&)> hook);
  void SetLayout(const JOBLAYOUTSTRUCT& layout);
  void SetCameraMacros(std::vector<CAMERA_MACRO> macros);
  void SetTexts(std::string punchProgramName, std::string automationParameter, std::string headData);
  // What ExecuteTestCommand writes into the record it gets (text, results, both value
  // arrays), and answers true; without it the record stays as it is and the answer is
  // the "ExecuteTestCommand" result (false).
  void SetTestResults(const TestAutomationRecord& results);
  // Called by SetHeadData (after recording) with the record it got, on the caller's
  // thread; its answer is SetHeadData's. Without it the "SetHeadData" result is answered.
  void SetHeadDataHook(std::function<bool(int32_t code, int32_t head, HeadDataRecord* data)> hook);

  // What the last calls carried (records whose text form would not fit a log entry).
  std::optional<TestMoveRecord> LastTestMoves() const;
  std::optional<CAMERACOMMANDSTRUCT> LastCameraCommand() const;
  std::vector<PLATESTACK_STRUCT> LastPlateStacks() const;  // of the last cassette call
  std::optional<ParameterTriple> LastParameterTriple() const;
  HeadDataRecord* LastHeadData() const;

  std::array<std::unique_ptr<FakeExposureHead>, 2> heads;
  FakeCover cover;
  FakeCooler cooler;
  FakeFlatbed flatbed;
  JobList jobList;  // the machine's current job list
  // The workflow export's view, set by tests.
  JobList currentJobs;
  JobList tableJobs;
  JobList unloadJobs;
  JobList jobStateList;
  std::atomic<bool> unloaderIdle{true};
  std::atomic<float> exposureProgress{0.0f};
  std::mutex dockMutex;
  std::vector<int32_t> dockIndices;

  std::atomic<int> headCount;
  std::atomic<bool> exposureRunning{false};
  std::atomic<bool> plateDown{true};
  std::atomic<bool> repeatExposure{false};
  std::atomic<bool> disableVacuum{false};
  std::atomic<bool> headControlEnabledWhileExposing{false};
  std::atomic<int32_t> autoStartState{1};
  std::atomic<bool> autoStartReadyOutput{false};
  std::atomic<int32_t> automationMode{0};
  std::atomic<int32_t> machineType{0};
  std::atomic<bool> emergencyButtonOk{true};
  std::atomic<bool> emergencyStopLatched{false};
  std::atomic<bool> checkDMDTempBeforeWarmup{false};
  std::atomic<bool> automationIdle{true};
  std::atomic<bool> autoCover{false};
  std::atomic<uint32_t> errorMask{0};
  std::atomic<bool> hasCover{true};
  std::atomic<bool> hasCooler{true};
  std::atomic<bool> hasFlatbed{true};
  std::atomic<bool> laserStatusLamp{false};
  std::atomic<IAlignmentTester*> alignmentTester{nullptr};
  std::atomic<bool> throwOtherWhenDestroyed{false};

 private:
  bool Result(const std::string& method, bool byDefault = true) const;

  JobQueue* queue_;
  mutable std::mutex mutex_;
  std::map<std::string, bool> results_;
  MACHINESTATUSSTRUCT status_;
  std::function<void(MACHINESTATUSSTRUCT&)> statusHook_;
  std::function<void(const MACHINESTATUSSTRUCT&)> clearEventsHook_;
  JOBLAYOUTSTRUCT layout_;
  std::vector<CAMERA_MACRO> cameraMacros_;
  std::string punchProgramName_;
  std::string automationParameter_;
  std::string headDataText_;
  std::optional<TestAutomationRecord> testResults_;
  std::function<bool(int32_t, int32_t, HeadDataRecord*)> headDataHook_;
  std::optional<TestMoveRecord> lastTestMoves_;
  std::optional<CAMERACOMMANDSTRUCT> lastCameraCommand_;
  std::vector<PLATESTACK_STRUCT> lastPlateStacks_;
  std::optional<ParameterTriple> lastTriple_;
  HeadDataRecord* lastHeadData_ = nullptr;
};
