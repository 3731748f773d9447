// MachineStatus: the status side of the machine beyond GetStatus and
// ClearReportedStatusEvents: the one-shot events that the exposure, the health watch and
// the machine types raise and the next status answer reports once, the automatic
// start's text and the cover fields of the automatic-cover machines.
//
// Owns nothing: the events are the machine's atomics, the text the machine's under its
// own lock; it lives exactly as long as its machine. Any thread may call it.
// Bodies: MachineStatus.cpp.
#pragma once
#include <string>
#include "app/StatusRecords.h"

class Machine;

class MachineStatus {
 public:
  explicit MachineStatus(Machine& machine) : machine_(machine) {}
  MachineStatus(const MachineStatus&) = delete;
  MachineStatus& operator=(const MachineStatus&) = delete;

  // The two cover fields of the machines with an automatic cover (the base leaves them
  // 0): the automatic-cover flag and the cover drive's power input.
  void FillCoverStatus(MACHINESTATUSSTRUCT& status, bool coverOnPower);
  void RaiseExposureStartingEvent();
  void RaiseExposureFinishedEvent();
  void RaiseMachineEvent(bool second);
  void RaiseVlfEvent(bool second);
  bool IsFirstMachineEventPending() const;
  void SetAutoExposureStartText(std::string text);
  std::string GetAutoExposureStartText() const;

 private:
  Machine& machine_;
};
