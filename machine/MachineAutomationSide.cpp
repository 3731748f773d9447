// The automations' services forwarded to the machine's operations of the same names, and
// the bodies of the machine's automation slots.
#include "machine/MachineAutomationSide.h"

#include "app/Error.h"
#include "fieldio/IOEngine.h"
#include "machine/ExternalPreBump.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"

namespace {

void NotServed(const char* operation) { Error(10000, operation, Error::FATAL); }

constexpr int32_t kAutomationNoOperation = 4102;
constexpr int32_t kAutomationBlowAirOn = 4145;
constexpr int32_t kAutomationBlowAirOff = 4146;

}  // namespace

int32_t MachineAutomationSide::GetAutomationMode() { return machine_.GetAutomationMode(); }
bool MachineAutomationSide::IsExposureRunning() { return machine_.IsExposureRunning(); }
void MachineAutomationSide::SetRedLamp(bool on) { machine_.SetRedLamp(on); }
bool MachineAutomationSide::CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) {
  return machine_.CalculatePlatePositioning(job, clip);
}
void MachineAutomationSide::RaisePins(JobList jobs) { machine_.RaisePins(std::move(jobs)); }
void MachineAutomationSide::RaiseAlignmentPins(JobList jobs) { machine_.RaiseAlignmentPins(std::move(jobs)); }
void MachineAutomationSide::RaiseNonAlignmentPins(JobList jobs) { machine_.RaiseNonAlignmentPins(std::move(jobs)); }
int32_t MachineAutomationSide::DropOnDocks(uint32_t mask) { return machine_.DropOnDocks(mask); }
bool MachineAutomationSide::ArePlatesAligned(JobList jobs) { return machine_.ArePlatesAligned(std::move(jobs)); }
bool MachineAutomationSide::CheckPlateAlignment(JobList jobs) { return machine_.CheckPlateAlignment(std::move(jobs)); }
void MachineAutomationSide::SwitchHeadPower(bool on) { machine_.SwitchHeadPower(on); }
RECT MachineAutomationSide::GetHeadSize(int32_t head) { return machine_.GetHeadSize(head); }
void MachineAutomationSide::GetHeadPosition(POSITIONSTRUCT& out, int32_t head, int32_t positionId) {
  machine_.GetHeadPosition(out, head, positionId);
}
bool MachineAutomationSide::SetPosition(int32_t head, int32_t x, int32_t y, bool wait) {
  return machine_.SetPosition(head, x, y, wait);
}
bool MachineAutomationSide::SetPosition(int32_t head, int32_t positionId, bool wait) {
  return machine_.SetPosition(head, positionId, wait);
}
bool MachineAutomationSide::WaitPosition(int32_t head) { return machine_.WaitPosition(head); }
bool MachineAutomationSide::AreHeadsInPosition(bool passErrors) { return machine_.AreHeadsInPosition(passErrors); }
float MachineAutomationSide::GetExposureProgress() { return machine_.GetExposureProgress(); }
int32_t MachineAutomationSide::GetCurrentHeadX() { return machine_.GetCurrentHeadX(); }
bool MachineAutomationSide::ArePinsUp() {
  // No flatbed, no pin that could be anything but set.
  return machine_.parts_.flatbed == nullptr || machine_.parts_.flatbed->ArePinsUp();
}
void MachineAutomationSide::SetMainAirValve(bool on) {
  const Machine::Parts& parts = machine_.parts_;
  if (parts.mainAirValve >= 0 && parts.engine != nullptr) parts.engine->SetDigital(parts.mainAirValve, on);
}
bool MachineAutomationSide::GetCompressorSensor() {
  const Machine::Parts& parts = machine_.parts_;
  return parts.compressorSensor >= 0 && parts.engine != nullptr && parts.engine->GetDigital(parts.compressorSensor);
}
void MachineAutomationSide::GetStatus(MACHINESTATUSSTRUCT& status) { machine_.GetStatus(status); }
void MachineAutomationSide::GetMachineConfiguration(JOBLAYOUTSTRUCT& layout) {
  machine_.GetMachineConfiguration(layout);
}
bool MachineAutomationSide::GetCurrentJobs(JobList& out) { return machine_.GetCurrentJobs(out); }
bool MachineAutomationSide::GetTableJobs(JobList& out) { return machine_.GetTableJobs(out); }
bool MachineAutomationSide::GetUnloadJobs(JobList& out) { return machine_.GetUnloadJobs(out); }
bool MachineAutomationSide::IsUnloaderIdle() { return machine_.IsUnloaderIdle(); }
JobList* MachineAutomationSide::GetJobStateList() { return machine_.GetJobStateList(); }
std::vector<int32_t> MachineAutomationSide::GetDockIndices() { return machine_.GetDockIndices(); }

void MachineAutomationSide::SetYellowLamp(bool on) { machine_.lamps_.SetYellowLamp(on); }
TowerLamps& MachineAutomationSide::Lamps() { return machine_.lamps_; }
AutoExposureStart* MachineAutomationSide::GetAutoExposureStart() const { return machine_.autoStart_.Get(); }
int32_t MachineAutomationSide::GetAutoExposureStartState() const { return autoExposureStartState_.load(); }
HealthWatch* MachineAutomationSide::GetHealthWatch() const { return machine_.health_.Get(); }
void MachineAutomationSide::SetEmergencyButtonOk(bool ok) { emergencyOk_ = ok; }
bool MachineAutomationSide::IsEmergencyStopLatched() const {
  const HealthWatch* watch = GetHealthWatch();
  return watch != nullptr && watch->HasEmergencyEvent();
}

void MachineAutomationSide::SetAutoMode(int32_t mode, bool) {
  // The pre-bump drives to its place for the mode first; its failure leaves the mode.
  if (machine_.parts_.preBump != nullptr) machine_.parts_.preBump->SetAutoMode(mode);
  machine_.automationMode_ = mode;
}
void MachineAutomationSide::ExecuteCassetteCommand(const std::string&, const std::string&) {}
void MachineAutomationSide::SetCassetteParameters(int32_t, PLATESTACK_STRUCT) {}
void MachineAutomationSide::ReloadCassette(const std::string&, int32_t, int32_t, PLATESTACK_STRUCT,
                                           PLATESTACK_STRUCT) {}
void MachineAutomationSide::SetCassetteActive(int32_t, int32_t) {}
void MachineAutomationSide::RefillCassette(int32_t) {}
bool MachineAutomationSide::IsAutomationIdle() { return true; }
bool MachineAutomationSide::StartAutomation() {
  NotServed("AutomationInterface::StartAutomation");
  return true;
}
bool MachineAutomationSide::CheckAndStartAutomation() {
  NotServed("AutomationInterface::CheckAndStartAutomation");
  return true;
}
bool MachineAutomationSide::ShutdownAutomation() {
  NotServed("AutomationInterface::ShutdownAutomation");
  return true;
}
bool MachineAutomationSide::ExecuteAutomationCommand(int32_t id, const std::string&, const std::string&) {
  return machine_.ExecuteAutomationCommand(id, std::string());
}
bool MachineAutomationSide::ExecuteAutomationCommand(int32_t id, const std::string&) {
  if (!emergencyOk_.load()) Error(756, "", Error::FATAL);
  switch (id) {
    case kAutomationNoOperation:
      break;
    case kAutomationBlowAirOn:
      if (machine_.parts_.flatbed != nullptr) machine_.parts_.flatbed->StartBlowAir(false);
      break;
    case kAutomationBlowAirOff:
      if (machine_.parts_.flatbed != nullptr) machine_.parts_.flatbed->StopBlowAir();
      break;
    default:
      Error(Error::FATAL, 10000, -1, "Unknown automation command. Command ID: %i", static_cast<int>(id));
      break;
  }
  return true;
}
std::string MachineAutomationSide::GetPunchProgramName(int32_t) { return {}; }
std::string MachineAutomationSide::GetAutomationParameter(int32_t, int32_t) {
  NotServed("AutomationInterface::GetAutomationParameter");
  return {};
}
std::string MachineAutomationSide::SetAutomationParameter(int32_t, int32_t, const std::string&) {
  NotServed("AutomationInterface::SetAutomationParameter");
  return {};
}
bool MachineAutomationSide::IsAutoCover() { return machine_.autoCover_.load(); }
void MachineAutomationSide::SetAutoCover(bool) { NotServed("CoverAutomationInterface::SetAutoCover"); }
bool MachineAutomationSide::CloseCover() {
  NotServed("CoverAutomationInterface::CloseCover");
  return true;
}
bool MachineAutomationSide::OpenCover() {
  NotServed("CoverAutomationInterface::OpenCover");
  return true;
}
void MachineAutomationSide::AutomaticPinsDown() {
  if (machine_.parts_.flatbed != nullptr) machine_.parts_.flatbed->LowerAllPins();
}
void MachineAutomationSide::SetBlowAir(bool on) {
  if (machine_.parts_.flatbed == nullptr) return;
  if (on)
    machine_.parts_.flatbed->StartBlowAir(false);
  else
    machine_.parts_.flatbed->StopBlowAir();
}
void MachineAutomationSide::SetAutomationOnline(bool online) {
  // A shared reference for the call: the manager cannot go away under it.
  if (!machine_.parts_.workflow) return;
  if (std::shared_ptr<WorkflowManagerInterface> manager = machine_.parts_.workflow())
    manager->SetAutomationOnline(online);
}
bool MachineAutomationSide::IsCoverOpen() {
  return machine_.parts_.cover != nullptr && !machine_.parts_.cover->IsClosed();
}
int32_t MachineAutomationSide::FindCassetteForPlateType(int32_t) { return -1; }
int32_t MachineAutomationSide::WaitAutomationLoadReady() { return 0; }
int32_t MachineAutomationSide::GetLoadingState() { return 4; }
bool MachineAutomationSide::IsManualOperationAllowed() { return true; }
bool MachineAutomationSide::FillPreparedJobList(JobList& list) {
  list.RemoveAll();
  return true;
}
bool MachineAutomationSide::FillLoadedJobList(JobList& list) {
  list.RemoveAll();
  return true;
}
bool MachineAutomationSide::FillUnloadJobList(JobList& list) { return machine_.FillLoadedJobList(list); }
void MachineAutomationSide::SetAutoExposureStartState(int32_t step) { autoExposureStartState_ = step; }
void MachineAutomationSide::SetAutomationStateText(const std::string&) {}
bool MachineAutomationSide::ParkAutomation() { return true; }
bool MachineAutomationSide::ExecuteTestCommand(TestAutomationRecord&) { return false; }
bool MachineAutomationSide::IsEmergencyButtonOk() { return emergencyOk_.load(); }
void MachineAutomationSide::SetAutoStartReadyOutput(bool on) { machine_.lamps_.SetGreenLamp(on); }
void MachineAutomationSide::ResetAutoStartOutputs() { machine_.lamps_.ResetRedAndYellow(); }
