// MachineCommands: the command and log side of the machine: the bodies of the command,
// log and configuration slots (the machine's slots forward here), the IO status snapshot
// under a title of the caller's and the punch list's title switch.
//
// Owns the title switch (atomic) and the lock that keeps two exposure-status reports
// from interleaving; it is a member of its machine and lives exactly as long. It writes
// through the machine's engine and asks the machine through its slots, so a machine
// type's override takes effect. Any thread may call it; the log file is opened and
// closed by each snapshot. Bodies: MachineCommands.cpp.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include "app/StatusRecords.h"

class Machine;

class MachineCommands {
 public:
  explicit MachineCommands(Machine& machine) : machine_(machine) {}
  MachineCommands(const MachineCommands&) = delete;
  MachineCommands& operator=(const MachineCommands&) = delete;

  // The machine's command and log slots (Machine.h).
  void ExecuteMachineCommand(int32_t code);
  void LogExposureStatus();
  void LogIOStatus();
  void GetMachineConfiguration(JOBLAYOUTSTRUCT& out);

  // Appends the snapshot of all digital inputs and outputs to the automation IO-status
  // log under the title line.
  void WriteIOStatus(const std::string& title);
  // With the title (the default) the punch list starts with the language text 532.
  void SetPunchProgramTitle(bool on);

 private:
  Machine& machine_;
  std::mutex reportLock_;
  std::atomic<bool> punchProgramTitle_{true};
};
