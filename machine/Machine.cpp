#include "machine/Machine.h"

#include "app/Error.h"
#include "fieldio/IOEngine.h"
#include "machine/ExternalPreBump.h"
#include "heads/judges/JobJudgeSCR.h"
#include "machine/Flatbed.h"
#include "machine/MachineBuild.h"

namespace {

void NotServed(const char* operation) { Error(10000, operation, Error::FATAL); }

constexpr int32_t kAutomationNoOperation = 4102;
constexpr int32_t kAutomationBlowAirOn = 4145;
constexpr int32_t kAutomationBlowAirOff = 4146;

}  // namespace

void Machine::SetAutoMode(int32_t mode, bool) {
  // The pre-bump drives to its place for the mode first; its failure leaves the mode.
  if (parts_.preBump != nullptr) parts_.preBump->SetAutoMode(mode);
  automationMode_ = mode;
}
void Machine::ExecuteCassetteCommand(const std::string&, const std::string&) {}
void Machine::SetCassetteParameters(int32_t, PLATESTACK_STRUCT) {}
void Machine::ReloadCassette(const std::string&, int32_t, int32_t, PLATESTACK_STRUCT, PLATESTACK_STRUCT) {}
void Machine::SetCassetteActive(int32_t, int32_t) {}
void Machine::RefillCassette(int32_t) {}
bool Machine::IsAutomationIdle() { return true; }

bool Machine::StartAutomation() {
  NotServed("AutomationInterface::StartAutomation");
  return true;
}

bool Machine::CheckAndStartAutomation() {
  NotServed("AutomationInterface::CheckAndStartAutomation");
  return true;
}

bool Machine::ShutdownAutomation() {
  NotServed("AutomationInterface::ShutdownAutomation");
  return true;
}

bool Machine::ExecuteAutomationCommand(int32_t id, const std::string&, const std::string&) {
  return ExecuteAutomationCommand(id, std::string());
}

bool Machine::ExecuteAutomationCommand(int32_t id, const std::string&) {
  if (!emergencyOk_.load()) Error(756, "", Error::FATAL);
  switch (id) {
    case kAutomationNoOperation:
      break;
    case kAutomationBlowAirOn:
      if (parts_.flatbed != nullptr) parts_.flatbed->StartBlowAir(false);
      break;
    case kAutomationBlowAirOff:
      if (parts_.flatbed != nullptr) parts_.flatbed->StopBlowAir();
      break;
    default:
      Error(Error::FATAL, 10000, -1, "Unknown automation command. Command ID: %i", static_cast<int>(id));
      break;
  }
  return true;
}

std::string Machine::GetPunchProgramName(int32_t) { return {}; }

std::string Machine::GetAutomationParameter(int32_t, int32_t) {
  NotServed("AutomationInterface::GetAutomationParameter");
  return {};
}

std::string Machine::SetAutomationParameter(int32_t, int32_t, const std::string&) {
  NotServed("AutomationInterface::SetAutomationParameter");
  return {};
}

bool Machine::IsAutoCover() { return autoCover_.load(); }
void Machine::SetAutoCover(bool) { NotServed("CoverAutomationInterface::SetAutoCover"); }

bool Machine::CloseCover() {
  NotServed("CoverAutomationInterface::CloseCover");
  return true;
}

bool Machine::OpenCover() {
  NotServed("CoverAutomationInterface::OpenCover");
  return true;
}

void Machine::AutomaticPinsDown() {
  if (parts_.flatbed != nullptr) parts_.flatbed->LowerAllPins();
}

void Machine::SetBlowAir(bool on) {
  if (parts_.flatbed == nullptr) return;
  if (on)
    parts_.flatbed->StartBlowAir(false);
  else
    parts_.flatbed->StopBlowAir();
}

void Machine::SetAutomationOnline(bool online) {
  // A shared reference for the call: the manager cannot go away under it.
  if (!parts_.workflow) return;
  if (std::shared_ptr<WorkflowManagerInterface> manager = parts_.workflow()) manager->SetAutomationOnline(online);
}

bool Machine::IsCoverOpen() { return parts_.cover != nullptr && !parts_.cover->IsClosed(); }
int32_t Machine::FindCassetteForPlateType(int32_t) { return -1; }
int32_t Machine::WaitAutomationLoadReady() { return 0; }
int32_t Machine::GetLoadingState() { return 4; }
bool Machine::IsManualOperationAllowed() { return true; }

bool Machine::FillPreparedJobList(JobList& list) {
  list.RemoveAll();
  return true;
}

bool Machine::FillLoadedJobList(JobList& list) {
  list.RemoveAll();
  return true;
}

bool Machine::FillUnloadJobList(JobList& list) { return FillLoadedJobList(list); }
bool Machine::IsUnloaderIdle() { return true; }
void Machine::SetAutoExposureStartState(int32_t step) { autoExposureStartState_ = step; }
void Machine::SetAutomationStateText(const std::string&) {}

bool Machine::ReconnectInterbus() { return parts_.engine != nullptr && parts_.engine->OpenInterbus(); }
bool Machine::ParkAutomation() { return true; }
bool Machine::ExecuteTestCommand(TestAutomationRecord&) { return false; }
IAlignmentTester* Machine::GetAlignmentTester() { return parts_.alignmentTester; }
CoverInterface* Machine::GetCover() { return parts_.cover; }
FlatbedInterface* Machine::GetFlatbed() { return parts_.flatbed; }
int32_t Machine::GetAutomationMode() { return automationMode_.load(); }
bool Machine::IsEmergencyButtonOk() { return emergencyOk_.load(); }

bool Machine::CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) {
  if (parts_.jobJudge == nullptr) {
    Error(2108, job.jobID, "Machine::CalculatePlatePositioning\tno job judge", Error::FATAL);
    return false;
  }
  return parts_.jobJudge->CalculatePlatePositioning(job, clip);
}

void Machine::SetAutoStartReadyOutput(bool on) { lamps_.SetGreenLamp(on); }
void Machine::ResetAutoStartOutputs() { lamps_.ResetRedAndYellow(); }

bool Machine::ClearJobList(JobList& list) {
  list.RemoveAll();
  return true;
}

int32_t Machine::GetMachineType() { return build_ ? construction_.GetLayout().layoutMarker : layout_.layoutMarker; }
bool Machine::IsEmergencyStopLatched() { return false; }
bool Machine::GetCheckDMDTempBeforeWarmup() { return headsPart_.GetCheckDMDTempBeforeWarmup(); }

void Machine::SetLaserStatusLamp(bool on) {
  if (build_ && build_->laserStatusLamp) build_->laserStatusLamp->Set(on);
}

CoolerProxyInterface* Machine::GetCooler() { return build_ ? build_->cooler.get() : nullptr; }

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
int32_t Machine::GetHeadValue() { return headsPart_.GetHeadValue(); }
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
void Machine::SwitchHeads(bool on) { headsPart_.SwitchHeads(on); }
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
