// MachineInterface: the machine as the layers below it reach it: the Kommunikator and
// the GUI commands (app/), the hardware APIs (exposure_hw/) and the devices (fieldio/).
// The abstract machine of machine/ implements it; its automation operations come from
// AutomationGUIInterface, its cover automation from CoverAutomationInterface, its error
// bits from ErrorHandler.
//
// The Kommunikator holds the one machine and hands it out by shared reference; the
// layers below reach the machine only through the narrow ports it is built with
// (app/interfaces/MachinePort.h). Operations run on GUI command threads, the status
// poll's thread and the machine's and hardware threads at the same time; the machine
// takes its own locks. Operations that fail throw Error.
//
// The destructor may throw too (an Error of a part that fails to shut down): the
// Kommunikator, the only one to delete a machine, reports what escapes it. Elsewhere
// (a std::unique_ptr, the unwinding of another exception) such a throw would end the
// program.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include "app/interfaces/AutomationGUIInterface.h"
#include "app/interfaces/CoolerProxyInterface.h"
#include "app/interfaces/CoverAutomationInterface.h"
#include "app/interfaces/CoverInterface.h"
#include "app/interfaces/ErrorHandler.h"
#include "app/interfaces/ExposureHeadInterface.h"
#include "app/interfaces/FlatbedInterface.h"
#include "app/interfaces/IAlignmentTester.h"
#include "app/JobList.h"
#include "app/JobRecords.h"
#include "app/MachineRecords.h"
#include "app/StatusRecords.h"

class MachineInterface : public AutomationGUIInterface, public CoverAutomationInterface, public ErrorHandler {
 public:
  // Defined after the class: clang cannot default a noexcept(false) destructor inside it.
  ~MachineInterface() noexcept(false) override;

  // The "PlateDown" input; a machine without that input answers true.
  virtual bool IsPlateDown() { return true; }

  // Starts the threads that call back into the machine (its health watch). Whoever
  // builds a machine calls it once the whole object exists, so no such thread runs
  // while a machine type's constructor still does; MachineFactory::Build does. A second
  // call does nothing. Throws Error when a thread cannot be started.
  virtual void StartMachineThreads() {}

  // Heads: 1 or 2; GetHead gives null for an index other than 0 .. count - 1.
  virtual int GetHeadCount() = 0;
  virtual ExposureHeadInterface* GetHead(int index) = 0;

  // Exposure. StartExposure moves the queued jobs into the machine's job list and
  // starts the exposure thread. IsExposureRunning is true from StartExposure until the
  // exposure thread ends. AbortExposure sets the abort flag and cancels (called by a
  // head's hardware manager after a failed strip).
  virtual void StartExposure() = 0;
  virtual void CancelExposure() = 0;
  virtual void AbortExposure() = 0;
  virtual bool IsExposureRunning() = 0;
  virtual void SetRepeatExposure(bool on) = 0;
  virtual void SetDisableVacuum(bool on) = 0;
  virtual bool IsHeadControlEnabledWhileExposing() = 0;

  // Automatic exposure start: its state (1 = not running) and its three outputs (the
  // ready output and two others, each with a state flag).
  virtual void StartAutoExposure() = 0;
  virtual void StopAutoExposure() = 0;
  virtual int32_t GetAutoStartState() = 0;
  virtual void SetAutoStartReadyOutput(bool on) = 0;
  // Switches the two other outputs off and clears their flags.
  virtual void ResetAutoStartOutputs() = 0;

  // Job lists for the status answer: FillCurrentJobList gives each head's current job
  // while the automatic exposure start is in state 1, else a copy of the job list;
  // ClearJobList empties the list (or copies a second list of the machine kinds that
  // keep one). PopFirstJob takes the first job of the machine's job list; false when
  // it is empty.
  virtual bool FillCurrentJobList(JobList& list) = 0;
  virtual bool ClearJobList(JobList& list) = 0;
  virtual bool PopFirstJob(EXPOSUREJOBSTRUCT& job) = 0;
  // Places the job's plate on the flatbed by its dockpoint (plateRect; with clip cut to
  // the heads' reach, the margins following), for the loaders and unloaders; the
  // machine's job judge does it. False when the plate cannot be positioned.
  virtual bool CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) = 0;

  // Status and layout.
  virtual void GetStatus(MACHINESTATUSSTRUCT& status) = 0;
  virtual void ClearReportedStatusEvents(const MACHINESTATUSSTRUCT& status) = 0;
  virtual void GetMachineConfiguration(JOBLAYOUTSTRUCT& layout) = 0;
  virtual void LogExposureStatus() = 0;

  // State the coordinator reads.
  virtual int32_t GetAutomationMode() = 0;
  virtual int32_t GetMachineType() = 0;
  // True when the emergency button is released or not configured.
  virtual bool IsEmergencyButtonOk() = 0;
  // Set when the emergency button went from released to pressed.
  virtual bool IsEmergencyStopLatched() = 0;
  // "CheckDMDTempBeforeWarmup[bool]".
  virtual bool GetCheckDMDTempBeforeWarmup() = 0;

  // Heads, motion and calibration. head is 0, 1 or (where accepted) 9999.
  virtual bool CalibrateHead(int32_t head) = 0;
  virtual bool CalibrateHeads(bool force) = 0;
  virtual bool ReconnectInterbus() = 0;
  virtual void ResetHeadLogic() = 0;
  virtual bool SetPosition(int32_t head, POSITIONSTRUCT position, bool wait) = 0;
  virtual bool SetPosition(int32_t head, int32_t positionId, bool wait) = 0;
  virtual bool SetPosition(int32_t head, int32_t x, int32_t y, bool wait) = 0;
  virtual bool HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                           const ParameterTriple& parameters) = 0;
  virtual bool HeadCommandAll(int32_t code, const ParameterTriple& parameters) = 0;
  virtual bool GetHeadData(int32_t code, int32_t head, std::string& text) = 0;
  // data: null, or the record that the code needs (FocusConfigTable for 5730, ...).
  virtual bool SetHeadData(int32_t code, int32_t head, HeadDataRecord* data) = 0;
  virtual void Shutdown() = 0;
  virtual void MoveHeadsToPark() = 0;
  virtual bool ParkAutomation() = 0;
  virtual void StartTestMoves(const TestMoveRecord& parameters) = 0;
  virtual void StopTestMoves() = 0;
  virtual bool SetFocusParameter(int32_t head, int32_t a, int32_t b) = 0;
  virtual bool ExecuteFocusCmd(int32_t head, int32_t command, int32_t value) = 0;
  virtual bool ExecuteBumpCommand(int32_t id, const std::string& text) = 0;
  virtual void DropOnDock(int32_t dock) = 0;
  virtual void ExecuteMachineCommand(int32_t code) = 0;
  // Switches the output "LaserStatusLamp" (under "Heads\") when the machine has one;
  // nothing otherwise. The light sources switch it on with a laser.
  virtual void SetLaserStatusLamp(bool on) = 0;

  // Camera and tests.
  virtual bool ExecuteCameraCommand(const CAMERACOMMANDSTRUCT& command) = 0;
  virtual bool StartCameraExposure(int32_t head, int32_t value) = 0;
  // Empties the list and fills one entry per macro; false (list empty) without camera.
  virtual bool GetCameraMacros(std::vector<CAMERA_MACRO>& macros) = 0;
  virtual bool ExecuteTestCommand(TestAutomationRecord& record) = 0;

  // What the workflow export reads of the machine. The defaults are a machine without
  // docks, table or unloader: empty lists, an idle unloader, no progress, no job states.
  // The jobs each head exposes while an exposure runs (the list is emptied first).
  virtual bool GetCurrentJobs(JobList& out) { out.RemoveAll(); return true; }
  // The jobs lying on the flatbed's docks, and those to be unloaded.
  virtual bool GetTableJobs(JobList& out) { out.RemoveAll(); return true; }
  virtual bool GetUnloadJobs(JobList& out) { return GetTableJobs(out); }
  virtual bool IsUnloaderIdle() { return true; }
  // Exposure progress in percent; 0 while no exposure runs.
  virtual float GetExposureProgress() { return 0.0f; }
  // The flatbed's dock indices in list order.
  virtual std::vector<int32_t> GetDockIndices() { return {}; }
  // The machine's job-state list (records with state blocks); null when it keeps none.
  virtual JobList* GetJobStateList() { return nullptr; }

  // Parts, null when the machine has none.
  virtual IAlignmentTester* GetAlignmentTester() = 0;
  virtual CoverInterface* GetCover() = 0;
  virtual CoolerProxyInterface* GetCooler() = 0;
  virtual FlatbedInterface* GetFlatbed() = 0;
};

inline MachineInterface::~MachineInterface() noexcept(false) = default;
