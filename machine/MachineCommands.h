// MachineCommands: the command and log side of the machine beyond its slots: the IO
// status snapshot under a title of the caller's and the punch list's title switch.
//
// Owns nothing: it writes through the machine's engine and reads the machine's atomic
// switch; it lives exactly as long as its machine. Any thread may call it; the log file
// is opened and closed by each snapshot. Bodies: MachineCommands.cpp.
#pragma once
#include <string>

class Machine;

class MachineCommands {
 public:
  explicit MachineCommands(Machine& machine) : machine_(machine) {}
  MachineCommands(const MachineCommands&) = delete;
  MachineCommands& operator=(const MachineCommands&) = delete;

  // Appends the snapshot of all digital inputs and outputs to the automation IO-status
  // log under the title line.
  void WriteIOStatus(const std::string& title);
  // With the title (the default) the punch list starts with the language text 532.
  void SetPunchProgramTitle(bool on);

 private:
  Machine& machine_;
};
