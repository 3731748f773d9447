// MachineServicesInterface: the machine services an automation family uses beside the
// callbacks of AutomationReplyInterface: the machine's mode and exposure flag, the
// red lamp, plate positioning, the pins of the jobs' docks, the plate alignment, the
// heads' power, size and positions, the status and configuration answers, the exposure
// progress and the job lists the automations and the workflow export read, the pins
// check, and the main air valve and compressor sensor.
//
// An automation family sees the machine only through these two interfaces. The maker
// that builds an automation hands it both; they are valid while the machine exists,
// and an automation the machine owns is destroyed before them. Called from the
// automations' scan and step threads (and, on the manual clock, from the tests' cycle
// loop); the machine takes its own locks, so a caller holds none of the machine's.
// Operations that fail throw Error, as the machine's own operations do.
#pragma once
#include <cstdint>
#include <vector>
#include "app/Geometry.h"
#include "app/JobList.h"
#include "app/JobRecords.h"
#include "app/MachineRecords.h"
#include "app/StatusRecords.h"

class MachineServicesInterface {
 public:
  virtual ~MachineServicesInterface() = default;

  // The current automation mode (0 manual, 2 automatic, 3 unload, 4 VLF automatic).
  virtual int32_t GetAutomationMode() = 0;
  // True while an exposure runs.
  virtual bool IsExposureRunning() = 0;
  // Switches the red lamp and holds it at that level (released when switched off).
  virtual void SetRedLamp(bool on) = 0;

  // The job's plate rectangle on the flatbed from its dockpoint and size; false when it
  // cannot be placed.
  virtual bool CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) = 0;
  // The pins of every job's dock: all of them, only the alignment pins, or only the
  // others (the rest lowered); DropOnDocks the same for each dock whose bit is set.
  virtual void RaisePins(JobList jobs) = 0;
  virtual void RaiseAlignmentPins(JobList jobs) = 0;
  virtual void RaiseNonAlignmentPins(JobList jobs) = 0;
  virtual int32_t DropOnDocks(uint32_t mask) = 0;
  // Whether every job's plate lies aligned; CheckPlateAlignment reports each one that
  // does not (501).
  virtual bool ArePlatesAligned(JobList jobs) = 0;
  virtual bool CheckPlateAlignment(JobList jobs) = 0;

  // With on, the cooler first, then the X and Y motor power of every present head.
  virtual void SwitchHeadPower(bool on) = 0;
  virtual RECT GetHeadSize(int32_t head) = 0;
  // X and Y in micrometres of a named head position (0 nest, 2 load, 7 travel, 9 drop,
  // 10 grab).
  virtual void GetHeadPosition(POSITIONSTRUCT& out, int32_t head, int32_t positionId) = 0;
  virtual bool SetPosition(int32_t head, int32_t x, int32_t y, bool wait) = 0;
  virtual bool SetPosition(int32_t head, int32_t positionId, bool wait) = 0;
  // Waits for the head's move (30000 ms).
  virtual bool WaitPosition(int32_t head) = 0;
  virtual bool AreHeadsInPosition(bool passErrors) = 0;
  // Percent; 0 while no exposure runs.
  virtual float GetExposureProgress() = 0;
  // X in micrometres of the head in use: the first, or the second while only it exposes.
  virtual int32_t GetCurrentHeadX() = 0;
  // Every pin of every dock reports its pin sensor set, that is down (a fixed pin counts
  // as set); true on a machine without flatbed.
  virtual bool ArePinsUp() = 0;
  // The "MainAirValve" output and the "CompressorSensor" input (under
  // "Automation\Veltrum\"); without the point the valve switches nothing and the sensor
  // reads false.
  virtual void SetMainAirValve(bool on) = 0;
  virtual bool GetCompressorSensor() = 0;

  virtual void GetStatus(MACHINESTATUSSTRUCT& status) = 0;
  virtual void GetMachineConfiguration(JOBLAYOUTSTRUCT& layout) = 0;

  // The jobs each head exposes now, those on the flatbed's docks and those to unload
  // (each list emptied first); true.
  virtual bool GetCurrentJobs(JobList& out) = 0;
  virtual bool GetTableJobs(JobList& out) = 0;
  virtual bool GetUnloadJobs(JobList& out) = 0;
  virtual bool IsUnloaderIdle() = 0;
  // The machine's job-state list (null when it keeps none) and its docks in list order.
  virtual JobList* GetJobStateList() = 0;
  virtual std::vector<int32_t> GetDockIndices() = 0;
};
