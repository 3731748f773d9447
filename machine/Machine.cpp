// Machine's slots, each forwarding to the part of its section, and the few answers the base
// keeps itself.
#include "machine/Machine.h"

#include "app/Error.h"
#include "fieldio/IOEngine.h"
#include "heads/judges/JobJudgeSCR.h"
#include "machine/Flatbed.h"
#include "machine/MachineBuild.h"

// ---- automation side: MachineAutomationSide --------------------------------------------
void Machine::SetAutoMode(int32_t mode, bool wait) { automationSide_.SetAutoMode(mode, wait); }
void Machine::ExecuteCassetteCommand(const std::string& command, const std::string& cassette) {
  automationSide_.ExecuteCassetteCommand(command, cassette);
}
void Machine::SetCassetteParameters(int32_t stack, PLATESTACK_STRUCT parameters) {
  automationSide_.SetCassetteParameters(stack, parameters);
}
void Machine::ReloadCassette(const std::string& name, int32_t listPosition, int32_t cassetteType,
                             PLATESTACK_STRUCT first, PLATESTACK_STRUCT second) {
  automationSide_.ReloadCassette(name, listPosition, cassetteType, first, second);
}
void Machine::SetCassetteActive(int32_t cassette, int32_t active) {
  automationSide_.SetCassetteActive(cassette, active);
}
void Machine::RefillCassette(int32_t cassette) { automationSide_.RefillCassette(cassette); }
bool Machine::IsAutomationIdle() { return automationSide_.IsAutomationIdle(); }
bool Machine::StartAutomation() { return automationSide_.StartAutomation(); }
bool Machine::CheckAndStartAutomation() { return automationSide_.CheckAndStartAutomation(); }
bool Machine::ShutdownAutomation() { return automationSide_.ShutdownAutomation(); }
bool Machine::ExecuteAutomationCommand(int32_t id, const std::string& text1, const std::string& text2) {
  return automationSide_.ExecuteAutomationCommand(id, text1, text2);
}
bool Machine::ExecuteAutomationCommand(int32_t id, const std::string& text) {
  return automationSide_.ExecuteAutomationCommand(id, text);
}
std::string Machine::GetPunchProgramName(int32_t index) { return automationSide_.GetPunchProgramName(index); }
std::string Machine::GetAutomationParameter(int32_t a, int32_t b) {
  return automationSide_.GetAutomationParameter(a, b);
}
std::string Machine::SetAutomationParameter(int32_t a, int32_t b, const std::string& value) {
  return automationSide_.SetAutomationParameter(a, b, value);
}
bool Machine::IsAutoCover() { return automationSide_.IsAutoCover(); }
void Machine::SetAutoCover(bool on) { automationSide_.SetAutoCover(on); }
bool Machine::CloseCover() { return automationSide_.CloseCover(); }
bool Machine::OpenCover() { return automationSide_.OpenCover(); }
void Machine::AutomaticPinsDown() { automationSide_.AutomaticPinsDown(); }
void Machine::SetBlowAir(bool on) { automationSide_.SetBlowAir(on); }
void Machine::SetAutomationOnline(bool online) { automationSide_.SetAutomationOnline(online); }
bool Machine::IsCoverOpen() { return automationSide_.IsCoverOpen(); }
int32_t Machine::FindCassetteForPlateType(int32_t plateType) {
  return automationSide_.FindCassetteForPlateType(plateType);
}
int32_t Machine::WaitAutomationLoadReady() { return automationSide_.WaitAutomationLoadReady(); }
int32_t Machine::GetLoadingState() { return automationSide_.GetLoadingState(); }
bool Machine::IsManualOperationAllowed() { return automationSide_.IsManualOperationAllowed(); }
bool Machine::FillPreparedJobList(JobList& list) { return automationSide_.FillPreparedJobList(list); }
bool Machine::FillLoadedJobList(JobList& list) { return automationSide_.FillLoadedJobList(list); }
bool Machine::FillUnloadJobList(JobList& list) { return automationSide_.FillUnloadJobList(list); }
void Machine::SetAutoExposureStartState(int32_t step) { automationSide_.SetAutoExposureStartState(step); }
void Machine::SetAutomationStateText(const std::string& text) { automationSide_.SetAutomationStateText(text); }
bool Machine::ParkAutomation() { return automationSide_.ParkAutomation(); }
bool Machine::ExecuteTestCommand(TestAutomationRecord& record) { return automationSide_.ExecuteTestCommand(record); }
bool Machine::IsEmergencyButtonOk() { return automationSide_.IsEmergencyButtonOk(); }
bool Machine::IsEmergencyStopLatched() { return automationSide_.IsEmergencyStopLatched(); }
void Machine::SetAutoStartReadyOutput(bool on) { automationSide_.SetAutoStartReadyOutput(on); }
void Machine::ResetAutoStartOutputs() { automationSide_.ResetAutoStartOutputs(); }

// The base's own bodies. These three keep theirs: the automation side's services port
// carries the same names and forwards to these slots.
bool Machine::IsUnloaderIdle() { return true; }

int32_t Machine::GetAutomationMode() { return automationMode_.load(); }
bool Machine::CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) {
  if (parts_.jobJudge == nullptr) {
    Error(2108, job.jobID, "Machine::CalculatePlatePositioning\tno job judge", Error::FATAL);
    return false;
  }
  return parts_.jobJudge->CalculatePlatePositioning(job, clip);
}

bool Machine::ReconnectInterbus() { return parts_.engine != nullptr && parts_.engine->OpenInterbus(); }
IAlignmentTester* Machine::GetAlignmentTester() { return parts_.alignmentTester; }
CoverInterface* Machine::GetCover() { return parts_.cover; }
FlatbedInterface* Machine::GetFlatbed() { return parts_.flatbed; }

bool Machine::ClearJobList(JobList& list) {
  list.RemoveAll();
  return true;
}

int32_t Machine::GetMachineType() { return build_ ? construction_.GetLayout().layoutMarker : layout_.layoutMarker; }
bool Machine::GetCheckDMDTempBeforeWarmup() { return headsPart_.GetCheckDMDTempBeforeWarmup(); }

void Machine::SetLaserStatusLamp(bool on) {
  if (build_ && build_->laserStatusLamp) build_->laserStatusLamp->Set(on);
}

CoolerProxyInterface* Machine::GetCooler() { return build_ ? build_->cooler.get() : nullptr; }

// ---- what the workflow reads: MachineExposure, MachineConstruction ---------------------
bool Machine::GetCurrentJobs(JobList& out) { return exposure_.GetCurrentJobs(out); }
JobList* Machine::GetJobStateList() { return exposure_.GetJobStateList(); }
std::vector<int32_t> Machine::GetDockIndices() { return construction_.GetDockIndices(); }

// ---- error handling: MachineErrors ----------------------------------------------------
void Machine::HandleErrors(uint32_t bits) { errors_.HandleErrors(bits); }
void Machine::ResetHeadLogic() { errors_.ResetHeadLogic(); }

// ---- machine commands and logs: MachineCommands ---------------------------------------
void Machine::ExecuteMachineCommand(int32_t code) { commands_.ExecuteMachineCommand(code); }
void Machine::LogExposureStatus() { commands_.LogExposureStatus(); }
void Machine::LogIOStatus() { commands_.LogIOStatus(); }
void Machine::GetMachineConfiguration(JOBLAYOUTSTRUCT& layout) { commands_.GetMachineConfiguration(layout); }

// ---- status: MachineStatus ------------------------------------------------------------
void Machine::GetStatus(MACHINESTATUSSTRUCT& status) { status_.GetStatus(status); }
void Machine::ClearReportedStatusEvents(const MACHINESTATUSSTRUCT& status) {
  status_.ClearReportedStatusEvents(status);
}

// ---- heads: MachineHeads --------------------------------------------------------------
bool Machine::SetPosition(int32_t head, int32_t x, int32_t y, bool wait) {
  return headsPart_.SetPosition(head, x, y, wait);
}
bool Machine::SetPosition(int32_t head, POSITIONSTRUCT position, bool wait) {
  return headsPart_.SetPosition(head, position, wait);
}
bool Machine::SetPosition(int32_t head, int32_t positionId, bool wait) {
  return headsPart_.SetPosition(head, positionId, wait);
}
bool Machine::WaitPosition(int32_t head) { return headsPart_.WaitPosition(head); }
bool Machine::AreHeadsInPosition(bool passErrors) { return headsPart_.AreHeadsInPosition(passErrors); }
bool Machine::MoveHeadsToNest() { return headsPart_.MoveHeadsToNest(); }
void Machine::MoveHeadsToPark() { headsPart_.MoveHeadsToPark(); }
void Machine::PositionHeadsForMode(int32_t mode) { headsPart_.PositionHeadsForMode(mode); }
bool Machine::MoveToUnloadPos(int32_t xLimitUm) { return headsPart_.MoveToUnloadPos(xLimitUm); }
void Machine::GetFinishPos(int32_t head, EXPOSUREJOBSTRUCT& job) { headsPart_.GetFinishPos(head, job); }
int32_t Machine::GetCurrentHeadX() { return headsPart_.GetCurrentHeadX(); }
float Machine::GetExposureProgress() { return headsPart_.GetExposureProgress(); }
void Machine::GetHeadPosition(POSITIONSTRUCT& out, int32_t head, int32_t positionId) {
  headsPart_.GetHeadPosition(out, head, positionId);
}
RECT Machine::GetHeadSize(int32_t head) { return headsPart_.GetHeadSize(head); }
bool Machine::StartTestMoves(const std::array<int32_t, 10>& values, int32_t head) {
  return headsPart_.StartTestMoves(values, head);
}
void Machine::StartTestMoves(const TestMoveRecord& parameters) { headsPart_.StartTestMoves(parameters); }
void Machine::StopTestMoves() { headsPart_.StopTestMoves(); }
void Machine::SwitchHeadPower(bool on) { headsPart_.SwitchHeadPower(on); }
bool Machine::CalibrateHeads(bool force) { return headsPart_.CalibrateHeads(force); }
bool Machine::CalibrateHead(int32_t head) { return headsPart_.CalibrateHead(head); }
void Machine::OffInCaseOfChaos() { headsPart_.OffInCaseOfChaos(); }
bool Machine::HeadCommandAll(int32_t code, const ParameterTriple& parameters) {
  return headsPart_.HeadCommandAll(code, parameters);
}
bool Machine::HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                          const ParameterTriple& parameters) {
  return headsPart_.HeadCommand(code, head, value, text, parameters);
}
bool Machine::GetHeadData(int32_t code, int32_t head, std::string& text) {
  return headsPart_.GetHeadData(code, head, text);
}
bool Machine::SetHeadData(int32_t code, int32_t head, HeadDataRecord* data) {
  return headsPart_.SetHeadData(code, head, data);
}
bool Machine::SetHeadData(int32_t code, int32_t head) { return headsPart_.SetHeadData(code, head); }
bool Machine::ExecuteFocusCmd(int32_t head, int32_t command, int32_t value) {
  return headsPart_.ExecuteFocusCmd(head, command, value);
}
bool Machine::SetFocusParameter(int32_t head, int32_t a, int32_t b) { return headsPart_.SetFocusParameter(head, a, b); }
bool Machine::ExecuteBumpCommand(int32_t id, const std::string& text) {
  return headsPart_.ExecuteBumpCommand(id, text);
}
bool Machine::ExecuteCameraCommand(const CAMERACOMMANDSTRUCT& command) {
  return headsPart_.ExecuteCameraCommand(command);
}
bool Machine::StartCameraExposure(int32_t head, int32_t camera) { return headsPart_.StartCameraExposure(head, camera); }
bool Machine::GetCameraMacros(std::vector<CAMERA_MACRO>& macros) { return headsPart_.GetCameraMacros(macros); }
bool Machine::LampOff() { return headsPart_.LampOff(); }
bool Machine::Warmup() { return headsPart_.Warmup(); }
