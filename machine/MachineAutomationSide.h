// MachineAutomationSide: the machine as its automation family and its own automatic
// parts see it: the services port of the automations (MachineServicesInterface, each
// service forwarded to the machine's operation of that name), the signal tower, the
// automatic exposure start, the health watch and the emergency state it keeps current.
//
// It also holds the bodies of the machine's automation slots (AutomationGUIInterface,
// CoverAutomationInterface, AutomationReplyInterface and the machine's own automation
// defaults); the machine's slots forward here, and a body that needs another slot calls
// it on the machine, so a machine type's override takes effect.
//
// Owns the emergency state and the automatic start's step (atomics). The lamps, the
// automatic start and the health watch are the machine's, declared there so that the
// watch and the start end before what they read; it is a member of its machine and lives
// exactly as long, and so does the services port it is. The automation's
// maker hands it to an automation together with the machine's AutomationReplyInterface.
// Called from the automations' threads, the health watch's thread and the GUI threads;
// the lamps, the start and the watch take their own locks, the states are atomics.
// Bodies: MachineAutomationSide.cpp.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include "app/MachineRecords.h"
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
  int32_t GetCurrentHeadX() override;
  bool ArePinsUp() override;
  void SetMainAirValve(bool on) override;
  bool GetCompressorSensor() override;
  void GetStatus(MACHINESTATUSSTRUCT& status) override;
  void GetMachineConfiguration(JOBLAYOUTSTRUCT& layout) override;
  bool GetCurrentJobs(JobList& out) override;
  bool GetTableJobs(JobList& out) override;
  bool GetUnloadJobs(JobList& out) override;
  bool IsUnloaderIdle() override;
  JobList* GetJobStateList() override;
  std::vector<int32_t> GetDockIndices() override;

  // The machine's automation slots (Machine.h).
  void SetAutoMode(int32_t mode, bool wait);
  void ExecuteCassetteCommand(const std::string& command, const std::string& cassette);
  void SetCassetteParameters(int32_t stack, PLATESTACK_STRUCT parameters);
  void ReloadCassette(const std::string& name, int32_t listPosition, int32_t cassetteType, PLATESTACK_STRUCT first,
                      PLATESTACK_STRUCT second);
  void SetCassetteActive(int32_t cassette, int32_t active);
  void RefillCassette(int32_t cassette);
  bool IsAutomationIdle();
  bool StartAutomation();
  bool CheckAndStartAutomation();
  bool ShutdownAutomation();
  bool ExecuteAutomationCommand(int32_t id, const std::string& text1, const std::string& text2);
  bool ExecuteAutomationCommand(int32_t id, const std::string& text);
  std::string GetPunchProgramName(int32_t index);
  std::string GetAutomationParameter(int32_t a, int32_t b);
  std::string SetAutomationParameter(int32_t a, int32_t b, const std::string& value);
  bool IsAutoCover();
  void SetAutoCover(bool on);
  bool CloseCover();
  bool OpenCover();
  void AutomaticPinsDown();
  void SetBlowAir(bool on);
  void SetAutomationOnline(bool online);
  bool IsCoverOpen();
  int32_t FindCassetteForPlateType(int32_t plateType);
  int32_t WaitAutomationLoadReady();
  int32_t GetLoadingState();
  bool IsManualOperationAllowed();
  bool FillPreparedJobList(JobList& list);
  bool FillLoadedJobList(JobList& list);
  bool FillUnloadJobList(JobList& list);
  void SetAutoExposureStartState(int32_t step);
  void SetAutomationStateText(const std::string& text);
  bool ParkAutomation();
  bool ExecuteTestCommand(TestAutomationRecord& record);
  bool IsEmergencyButtonOk();
  void SetAutoStartReadyOutput(bool on);
  void ResetAutoStartOutputs();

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
  // The watch's emergency event: set when the "EmergencyButton" input dropped and kept
  // while the machine (and so its watch) lives, also once the button is released;
  // false before the watch exists and on a machine without the input.
  bool IsEmergencyStopLatched() const;

 private:
  Machine& machine_;
  std::atomic<bool> emergencyOk_{true};
  std::atomic<int32_t> autoExposureStartState_{0};
};
