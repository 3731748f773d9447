// MachineConstruction: what the machine's construction built, as the machine types, the
// heads' wiring and the tests read it: the settings, the layout record, the I/O engine,
// the flatbed, the job judge, the scrolling heads, the host name, and the registry
// values a machine type reads once while it is constructed.
//
// Owns nothing: it reads the machine's build (MachineBuild) and attached parts, which
// the machine keeps; it lives exactly as long as its machine. Settings, the engine, the
// parts and the host name do not change after the construction and are read without a
// lock; GetLayout copies the layout under the layout's lock, ReadAutomationType writes
// it under that lock; GetScrollingHead reads under the heads' lock. The light-source
// flag is one atomic of the process. Bodies: MachineConstruction.cpp.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "app/MachineRecords.h"
#include "app/interfaces/ExposureStatusLog.h"
#include "app/interfaces/MachinePort.h"

struct AutomationContext;
class AutomationMakers;
class Flatbed;
class IOEngine;
class JobJudgeSCR;
class Machine;
class ScrollingExposureHead;
struct MachineSettings;

class MachineConstruction {
 public:
  explicit MachineConstruction(Machine& machine) : machine_(machine) {}
  MachineConstruction(const MachineConstruction&) = delete;
  MachineConstruction& operator=(const MachineConstruction&) = delete;

  // "AutomationType" under "Automation\" (required: 702 FATAL), also kept in the layout.
  uint32_t ReadAutomationType();
  // "ExposureTimeLogType" (required: 702 FATAL).
  uint32_t ReadExposureTimeLogType();
  // Builds the camera alignment tester when "Automation\AlignmentTest\Type" is 1 (the
  // value is written back as 0 when missing, 510 INFO).
  void CreateAlignmentTester();
  // Null for an index other than 0 or 1, a missing head or a machine built from parts.
  ScrollingExposureHead* GetScrollingHead(int index);
  // The process-wide light-source flag (head command 1030 sets it, 1020 clears it).
  static void SetLightSourceFlag(bool on);
  static bool GetLightSourceFlag();
  // Defaults for a machine built from parts.
  const MachineSettings& Settings() const;
  JOBLAYOUTSTRUCT GetLayout() const;
  IOEngine* GetEngine();
  // True from the start of the machine's destruction on.
  bool IsBeingDestroyed() const;
  // The host's name, read by the construction; empty for a machine built from parts.
  std::string GetComputerName() const;
  Flatbed* GetFlatbedObject();
  // The numbers of the flatbed's docks in its list order; empty without a flatbed.
  std::vector<int32_t> GetDockIndices() const;
  // The machine's job allocation; null for a machine built from parts without one.
  JobJudgeSCR* GetJobJudge();
  // The exposure status log as a port for parts the machine type builds itself; closed
  // like the heads' ports, "no machine" for a machine built from parts.
  MachinePort<ExposureStatusLog> StatusLogPort();
  // Lets the heads and judges reach the machine from now on; StartMachineThreads does it
  // once the threads run (a test without those threads calls it itself).
  void OpenPorts();

  // The automation seam of the automated types (MachineAutomation): the makers the
  // options brought (null: none, or a machine built from parts); the machine's engine,
  // developer, services port and reply interface (10001 FATAL for a machine built from
  // parts); and the end of the machine's threads before its automation goes (safe twice).
  const AutomationMakers* GetAutomationMakers() const;
  AutomationContext GetAutomationContext();
  void EndThreadsBeforeAutomation();

 private:
  Machine& machine_;
};
