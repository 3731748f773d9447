// MachineErrors: the error side of the machine beyond ErrorHandler's slots: the
// automatic-error-handling switch and the head-logic reset's guard of the exposure start.
//
// Owns nothing: the flags are the machine's atomics; it lives exactly as long as its
// machine. Any thread may call it. Bodies: MachineErrors.cpp.
#pragma once

class Machine;

class MachineErrors {
 public:
  explicit MachineErrors(Machine& machine) : machine_(machine) {}
  MachineErrors(const MachineErrors&) = delete;
  MachineErrors& operator=(const MachineErrors&) = delete;

  // "AutomaticErrorHandling[bool]"; the construction sets it.
  void SetAutomaticErrorHandling(bool on);
  bool IsResetHeadLogicRunning() const;
  // Throws 1801 WARNING while ResetHeadLogic runs; the exposure start calls it first.
  void RefuseExposureStartDuringReset();

 private:
  Machine& machine_;
};
