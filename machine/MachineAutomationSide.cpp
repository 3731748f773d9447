// The automations' services forwarded to the machine's operations of the same names.
#include "machine/MachineAutomationSide.h"

#include "machine/Machine.h"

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
// The machine's name for it is SwitchHeads.
void MachineAutomationSide::SwitchHeadPower(bool on) { machine_.SwitchHeads(on); }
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
int32_t MachineAutomationSide::GetAutoExposureStartState() const { return machine_.autoExposureStartState_.load(); }
HealthWatch* MachineAutomationSide::GetHealthWatch() const { return machine_.health_.Get(); }
void MachineAutomationSide::SetEmergencyButtonOk(bool ok) { machine_.emergencyOk_ = ok; }
