// MachineAutomationSide: the machine as its automation family and its own automatic
// parts see it: the services port of the automations (MachineServicesInterface, each
// service forwarded to the machine's operation of that name), the signal tower, the
// automatic exposure start, the health watch and the emergency state it keeps current.
//
// Owns nothing: the lamps, the automatic start and the health watch are the machine's,
// declared there so that the watch and the start end before what they read; it lives
// exactly as long as its machine, and so does the services port it is. The automation's
// maker hands it to an automation together with the machine's AutomationReplyInterface.
// Called from the automations' threads, the health watch's thread and the GUI threads;
// the lamps, the start and the watch take their own locks, the states are atomics.
// Bodies: MachineAutomationSide.cpp.
#pragma once
#include <cstdint>
#include <vector>
#include "machine/MachineServicesInterface.h"

class AutoExposureStart;
class HealthWatch;
class Machine;
class TowerLamps;

class MachineAutomationSide : public MachineServicesInterface {
 public:
  explicit MachineAutomationSide(Machine& machine) : machine_(machine) {}
  MachineAutomationSide(const MachineAutomationSide&) = delete;
  MachineAutomationSide& operator=(const MachineAutomationSide&) = delete;

  // MachineServicesInterface.
  int32_t GetAutomationMode() override;
  bool IsExposureRunning() override;
  void SetRedLamp(bool on) override;
  bool CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) override;
  void RaisePins(JobList jobs) override;
  void RaiseAlignmentPins(JobList jobs) override;
  void RaiseNonAlignmentPins(JobList jobs) override;
  int32_t DropOnDocks(uint32_t mask) override;
  bool ArePlatesAligned(JobList jobs) override;
  bool CheckPlateAlignment(JobList jobs) override;
  void SwitchHeadPower(bool on) override;
  RECT GetHeadSize(int32_t head) override;
  void GetHeadPosition(POSITIONSTRUCT& out, int32_t head, int32_t positionId) override;
  bool SetPosition(int32_t head, int32_t x, int32_t y, bool wait) override;
  bool SetPosition(int32_t head, int32_t positionId, bool wait) override;
  bool WaitPosition(int32_t head) override;
  bool AreHeadsInPosition(bool passErrors) override;
  float GetExposureProgress() override;
  void GetStatus(MACHINESTATUSSTRUCT& status) override;
  void GetMachineConfiguration(JOBLAYOUTSTRUCT& layout) override;
  bool GetCurrentJobs(JobList& out) override;
  bool GetTableJobs(JobList& out) override;
  bool GetUnloadJobs(JobList& out) override;
  bool IsUnloaderIdle() override;
  JobList* GetJobStateList() override;
  std::vector<int32_t> GetDockIndices() override;

  // Signal tower. A part that switches yellow itself holds the lamp at that level, so
  // the health watch leaves it alone until it is released (switched off).
  void SetYellowLamp(bool on);
  TowerLamps& Lamps();
  // Automatic exposure start and its step; null until the construction built it.
  AutoExposureStart* GetAutoExposureStart() const;
  int32_t GetAutoExposureStartState() const;
  // The health watch, null until the construction built it.
  HealthWatch* GetHealthWatch() const;
  // The health watch keeps it current.
  void SetEmergencyButtonOk(bool ok);

 private:
  Machine& machine_;
};
