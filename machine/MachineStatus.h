// MachineStatus: the status side of the machine: the bodies of GetStatus and
// ClearReportedStatusEvents (the machine's slots forward here), the one-shot events that
// the exposure, the health watch and the machine types raise and the next status answer
// reports once, the automatic start's text and the cover fields of the automatic-cover
// machines.
//
// Owns the events (atomics) and the text (under its own lock); it is a member of its
// machine, declared before the health watch that raises the events, and lives exactly as
// long as its machine. What the record needs of the machine it asks through the
// machine's slots, so a machine type's override takes effect. Any thread may call it.
// Bodies: MachineStatus.cpp.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include "app/StatusRecords.h"

class Machine;

class MachineStatus {
 public:
  explicit MachineStatus(Machine& machine) : machine_(machine) {}
  MachineStatus(const MachineStatus&) = delete;
  MachineStatus& operator=(const MachineStatus&) = delete;

  // The machine's status slots (Machine.h).
  void GetStatus(MACHINESTATUSSTRUCT& status);
  void ClearReportedStatusEvents(const MACHINESTATUSSTRUCT& status);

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
  std::atomic<bool> exposureStartingEvent_{false};
  std::atomic<bool> exposureFinishedEvent_{false};
  std::atomic<bool> firstMachineEvent_{false};
  std::atomic<bool> secondMachineEvent_{false};
  std::atomic<bool> firstVlfEvent_{false};
  std::atomic<bool> secondVlfEvent_{false};
  mutable std::mutex autoStartTextMutex_;
  std::string autoStartText_;
};
