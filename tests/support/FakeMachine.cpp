#include "tests/support/FakeMachine.h"

#include <cstring>
#include <stdexcept>

FakeMachine::FakeMachine(int count, JobQueue* queue, std::shared_ptr<CallLog> log)
    : FakeBase("Machine", std::move(log)),
      cover(SharedLog()),
      cooler(SharedLog()),
      flatbed(SharedLog()),
      headCount(count),
      queue_(queue) {
  for (int i = 0; i < 2; ++i) heads[i] = std::make_unique<FakeExposureHead>(i, SharedLog());
}

FakeMachine::~FakeMachine() {
  Log().Add("Machine.Destroyed()");
  MaybeThrow("Destroyed");
  if (throwOtherWhenDestroyed) throw std::runtime_error("FakeMachine: destruction failed");
}

bool FakeMachine::Result(const std::string& method, bool byDefault) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = results_.find(method);
  return it == results_.end() ? byDefault : it->second;
}

void FakeMachine::SetResult(const std::string& method, bool result) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_[method] = result;
}

void FakeMachine::SetStatus(const MACHINESTATUSSTRUCT& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void FakeMachine::SetLayout(const JOBLAYOUTSTRUCT& layout) {
  std::lock_guard<std::mutex> lock(mutex_);
  layout_ = layout;
}

void FakeMachine::SetCameraMacros(std::vector<CAMERA_MACRO> macros) {
  std::lock_guard<std::mutex> lock(mutex_);
  cameraMacros_ = std::move(macros);
}

void FakeMachine::SetTexts(std::string punchProgramName, std::string automationParameter, std::string headData) {
  std::lock_guard<std::mutex> lock(mutex_);
  punchProgramName_ = std::move(punchProgramName);
  automationParameter_ = std::move(automationParameter);
  headDataText_ = std::move(headData);
}

std::optional<TestMoveRecord> FakeMachine::LastTestMoves() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastTestMoves_;
}

std::optional<CAMERACOMMANDSTRUCT> FakeMachine::LastCameraCommand() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastCameraCommand_;
}

std::vector<PLATESTACK_STRUCT> FakeMachine::LastPlateStacks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastPlateStacks_;
}

std::optional<ParameterTriple> FakeMachine::LastParameterTriple() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastTriple_;
}

HeadDataRecord* FakeMachine::LastHeadData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastHeadData_;
}

// AutomationGUIInterface

void FakeMachine::SetAutoMode(int32_t mode, bool wait) {
  Record("SetAutoMode", mode, wait);
  automationMode = mode;
}

void FakeMachine::ExecuteCassetteCommand(const std::string& command, const std::string& cassette) {
  Record("ExecuteCassetteCommand", command, cassette);
}

void FakeMachine::SetCassetteParameters(int32_t stack, PLATESTACK_STRUCT parameters) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastPlateStacks_ = {parameters};
  }
  Record("SetCassetteParameters", stack);
}

void FakeMachine::ReloadCassette(const std::string& name, int32_t listPosition, int32_t cassetteType,
                                 PLATESTACK_STRUCT first, PLATESTACK_STRUCT second) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastPlateStacks_ = {first, second};
  }
  Record("ReloadCassette", name, listPosition, cassetteType);
}

void FakeMachine::SetCassetteActive(int32_t cassette, int32_t active) {
  Record("SetCassetteActive", cassette, active);
}

void FakeMachine::RefillCassette(int32_t cassette) { Record("RefillCassette", cassette); }

bool FakeMachine::IsAutomationIdle() {
  MaybeThrow("IsAutomationIdle");
  return automationIdle;
}

bool FakeMachine::StartAutomation() {
  Record("StartAutomation");
  return Result("StartAutomation");
}

bool FakeMachine::CheckAndStartAutomation() {
  Record("CheckAndStartAutomation");
  return Result("CheckAndStartAutomation");
}

bool FakeMachine::ShutdownAutomation() {
  Record("ShutdownAutomation");
  return Result("ShutdownAutomation");
}

bool FakeMachine::ExecuteAutomationCommand(int32_t id, const std::string& text1, const std::string& text2) {
  Record("ExecuteAutomationCommand", id, text1, text2);
  return Result("ExecuteAutomationCommand");
}

bool FakeMachine::ExecuteAutomationCommand(int32_t id, const std::string& text) {
  Record("ExecuteAutomationCommand", id, text);
  return Result("ExecuteAutomationCommand");
}

std::string FakeMachine::GetPunchProgramName(int32_t index) {
  MaybeThrow("GetPunchProgramName");
  std::lock_guard<std::mutex> lock(mutex_);
  (void)index;
  return punchProgramName_;
}

std::string FakeMachine::GetAutomationParameter(int32_t a, int32_t b) {
  Record("GetAutomationParameter", a, b);
  std::lock_guard<std::mutex> lock(mutex_);
  return automationParameter_;
}

std::string FakeMachine::SetAutomationParameter(int32_t a, int32_t b, const std::string& value) {
  Record("SetAutomationParameter", a, b, value);
  std::lock_guard<std::mutex> lock(mutex_);
  return automationParameter_;
}

// CoverAutomationInterface

bool FakeMachine::IsAutoCover() {
  MaybeThrow("IsAutoCover");
  return autoCover;
}

void FakeMachine::SetAutoCover(bool on) {
  Record("SetAutoCover", on);
  autoCover = on;
}

bool FakeMachine::CloseCover() {
  Record("CloseCover");
  return Result("CloseCover");
}

bool FakeMachine::OpenCover() {
  Record("OpenCover");
  return Result("OpenCover");
}

// MachineInterface

int FakeMachine::GetHeadCount() { return headCount; }

ExposureHeadInterface* FakeMachine::GetHead(int index) {
  if (index < 0 || index >= headCount || index >= 2) return nullptr;
  return heads[index].get();
}

void FakeMachine::StartExposure() {
  Record("StartExposure");
  if (queue_ != nullptr) {
    EXPOSUREJOBSTRUCT job;
    while (queue_->PopFirst(job)) jobList.AddTail(job);
  }
  exposureRunning = true;
}

void FakeMachine::CancelExposure() { Record("CancelExposure"); }

void FakeMachine::AbortExposure() { Record("AbortExposure"); }

bool FakeMachine::IsExposureRunning() { return exposureRunning; }

void FakeMachine::SetRepeatExposure(bool on) {
  Record("SetRepeatExposure", on);
  repeatExposure = on;
}

void FakeMachine::SetDisableVacuum(bool on) {
  Record("SetDisableVacuum", on);
  disableVacuum = on;
}

bool FakeMachine::IsHeadControlEnabledWhileExposing() { return headControlEnabledWhileExposing; }

void FakeMachine::StartAutoExposure() { Record("StartAutoExposure"); }

void FakeMachine::StopAutoExposure() { Record("StopAutoExposure"); }

int32_t FakeMachine::GetAutoStartState() { return autoStartState; }

void FakeMachine::SetAutoStartReadyOutput(bool on) {
  Record("SetAutoStartReadyOutput", on);
  autoStartReadyOutput = on;
}

void FakeMachine::ResetAutoStartOutputs() { Record("ResetAutoStartOutputs"); }

bool FakeMachine::FillCurrentJobList(JobList& list) {
  Record("FillCurrentJobList");
  list = jobList;
  return Result("FillCurrentJobList");
}

bool FakeMachine::GetCurrentJobs(JobList& out) {
  out = currentJobs;
  return true;
}

bool FakeMachine::GetTableJobs(JobList& out) {
  out = tableJobs;
  return true;
}

bool FakeMachine::GetUnloadJobs(JobList& out) {
  out = unloadJobs;
  return true;
}

bool FakeMachine::IsUnloaderIdle() { return unloaderIdle; }

float FakeMachine::GetExposureProgress() { return exposureProgress; }

std::vector<int32_t> FakeMachine::GetDockIndices() {
  std::lock_guard guard(dockMutex);
  return dockIndices;
}

JobList* FakeMachine::GetJobStateList() { return &jobStateList; }

bool FakeMachine::ClearJobList(JobList& list) {
  Record("ClearJobList");
  list.RemoveAll();
  return Result("ClearJobList");
}

bool FakeMachine::CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) {
  Record("CalculatePlatePositioning", job.jobID, clip);
  job.plateRect = plateRect;
  return Result("CalculatePlatePositioning");
}

bool FakeMachine::PopFirstJob(EXPOSUREJOBSTRUCT& job) {
  Record("PopFirstJob");
  if (jobList.IsEmpty()) return false;
  job = jobList.RemoveHead();
  return true;
}

void FakeMachine::SetStatusHook(std::function<void(MACHINESTATUSSTRUCT&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  statusHook_ = std::move(hook);
}

void FakeMachine::SetClearEventsHook(std::function<void(const MACHINESTATUSSTRUCT&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  clearEventsHook_ = std::move(hook);
}

void FakeMachine::GetStatus(MACHINESTATUSSTRUCT& status) {
  Record("GetStatus");
  std::function<void(MACHINESTATUSSTRUCT&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!statusHook_) {
      status = status_;
      return;
    }
    hook = statusHook_;
  }
  hook(status);
}

void FakeMachine::ClearReportedStatusEvents(const MACHINESTATUSSTRUCT& status) {
  Record("ClearReportedStatusEvents", status.eventBits);
  std::function<void(const MACHINESTATUSSTRUCT&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = clearEventsHook_;
  }
  if (hook) hook(status);
}

void FakeMachine::GetMachineConfiguration(JOBLAYOUTSTRUCT& layout) {
  Record("GetMachineConfiguration");
  std::lock_guard<std::mutex> lock(mutex_);
  layout = layout_;
}

void FakeMachine::LogExposureStatus() { Record("LogExposureStatus"); }

int32_t FakeMachine::GetAutomationMode() { return automationMode; }

int32_t FakeMachine::GetMachineType() { return machineType; }

bool FakeMachine::IsEmergencyButtonOk() { return emergencyButtonOk; }

bool FakeMachine::IsEmergencyStopLatched() { return emergencyStopLatched; }

bool FakeMachine::GetCheckDMDTempBeforeWarmup() { return checkDMDTempBeforeWarmup; }

void FakeMachine::SetError(uint32_t bits) {
  Record("SetError", bits);
  errorMask |= bits;
  ErrorHandler::SetError(bits);
}

void FakeMachine::HandleErrors(uint32_t bits) { Record("HandleErrors", bits); }

bool FakeMachine::IsAutomaticErrorHandling() {
  Record("IsAutomaticErrorHandling");
  return Result("IsAutomaticErrorHandling");
}

bool FakeMachine::CalibrateHead(int32_t head) {
  Record("CalibrateHead", head);
  return Result("CalibrateHead");
}

bool FakeMachine::CalibrateHeads(bool force) {
  Record("CalibrateHeads", force);
  return Result("CalibrateHeads");
}

bool FakeMachine::ReconnectInterbus() {
  Record("ReconnectInterbus");
  return Result("ReconnectInterbus");
}

void FakeMachine::ResetHeadLogic() { Record("ResetHeadLogic"); }

bool FakeMachine::SetPosition(int32_t head, POSITIONSTRUCT position, bool wait) {
  Record("SetPosition", head, "record", position.x, position.y, wait);
  return Result("SetPosition");
}

bool FakeMachine::SetPosition(int32_t head, int32_t positionId, bool wait) {
  Record("SetPosition", head, positionId, wait);
  return Result("SetPosition");
}

bool FakeMachine::SetPosition(int32_t head, int32_t x, int32_t y, bool wait) {
  Record("SetPosition", head, x, y, wait);
  return Result("SetPosition");
}

bool FakeMachine::HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                              const ParameterTriple& parameters) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastTriple_ = parameters;
  }
  Record("HeadCommand", code, head, value, text);
  return Result("HeadCommand");
}

bool FakeMachine::HeadCommandAll(int32_t code, const ParameterTriple& parameters) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastTriple_ = parameters;
  }
  Record("HeadCommandAll", code);
  return Result("HeadCommandAll");
}

bool FakeMachine::GetHeadData(int32_t code, int32_t head, std::string& text) {
  Record("GetHeadData", code, head, text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!headDataText_.empty()) text = headDataText_;
  auto it = results_.find("GetHeadData");
  return it == results_.end() || it->second;
}

bool FakeMachine::SetHeadData(int32_t code, int32_t head, HeadDataRecord* data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastHeadData_ = data;
  }
  Record("SetHeadData", code, head, data != nullptr);
  std::function<bool(int32_t, int32_t, HeadDataRecord*)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = headDataHook_;
  }
  if (hook) return hook(code, head, data);
  return Result("SetHeadData");
}

void FakeMachine::SetHeadDataHook(std::function<bool(int32_t code, int32_t head, HeadDataRecord* data)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  headDataHook_ = std::move(hook);
}

void FakeMachine::Shutdown() { Record("Shutdown"); }

void FakeMachine::MoveHeadsToPark() { Record("MoveHeadsToPark"); }

bool FakeMachine::ParkAutomation() {
  Record("ParkAutomation");
  return Result("ParkAutomation");
}

void FakeMachine::StartTestMoves(const TestMoveRecord& parameters) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastTestMoves_ = parameters;
  }
  Record("StartTestMoves", parameters.head);
}

void FakeMachine::StopTestMoves() { Record("StopTestMoves"); }

bool FakeMachine::SetFocusParameter(int32_t head, int32_t a, int32_t b) {
  Record("SetFocusParameter", head, a, b);
  return Result("SetFocusParameter");
}

bool FakeMachine::ExecuteFocusCmd(int32_t head, int32_t command, int32_t value) {
  Record("ExecuteFocusCmd", head, command, value);
  return Result("ExecuteFocusCmd");
}

bool FakeMachine::ExecuteBumpCommand(int32_t id, const std::string& text) {
  Record("ExecuteBumpCommand", id, text);
  return Result("ExecuteBumpCommand");
}

void FakeMachine::DropOnDock(int32_t dock) { Record("DropOnDock", dock); }

void FakeMachine::ExecuteMachineCommand(int32_t code) { Record("ExecuteMachineCommand", code); }

void FakeMachine::SetLaserStatusLamp(bool on) {
  Record("SetLaserStatusLamp", on);
  laserStatusLamp = on;
}

bool FakeMachine::ExecuteCameraCommand(const CAMERACOMMANDSTRUCT& command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastCameraCommand_ = command;
  }
  Record("ExecuteCameraCommand", command.commandId);
  return Result("ExecuteCameraCommand");
}

bool FakeMachine::StartCameraExposure(int32_t head, int32_t value) {
  Record("StartCameraExposure", head, value);
  return Result("StartCameraExposure");
}

bool FakeMachine::GetCameraMacros(std::vector<CAMERA_MACRO>& macros) {
  Record("GetCameraMacros");
  macros.clear();
  if (!Result("GetCameraMacros")) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  macros = cameraMacros_;
  return true;
}

bool FakeMachine::ExecuteTestCommand(TestAutomationRecord& record) {
  Record("ExecuteTestCommand", record.command, record.param1, record.param2);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!testResults_) {
    auto it = results_.find("ExecuteTestCommand");
    return it != results_.end() && it->second;
  }
  std::memcpy(record.text, testResults_->text, sizeof record.text);
  record.results = testResults_->results;
  record.valuesA = testResults_->valuesA;
  record.valuesB = testResults_->valuesB;
  return true;
}

void FakeMachine::SetTestResults(const TestAutomationRecord& results) {
  std::lock_guard<std::mutex> lock(mutex_);
  testResults_ = results;
}

IAlignmentTester* FakeMachine::GetAlignmentTester() { return alignmentTester; }

CoverInterface* FakeMachine::GetCover() { return hasCover ? &cover : nullptr; }

CoolerProxyInterface* FakeMachine::GetCooler() { return hasCooler ? &cooler : nullptr; }

FlatbedInterface* FakeMachine::GetFlatbed() { return hasFlatbed ? &flatbed : nullptr; }
