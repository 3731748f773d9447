// MachineErrors: the error side of the machine: the bodies of ErrorHandler's slots (the
// machine's slots forward here), the automatic-error-handling switch and the head-logic
// reset's guard of the exposure start.
//
// Owns the two flags (atomics); it is a member of its machine and lives exactly as long.
// Anything it asks of the machine goes through the machine's slots, so a machine type's
// override takes effect. Any thread may call it. Bodies: MachineErrors.cpp.
#pragma once
#include <atomic>
#include <cstdint>

class Machine;

class MachineErrors {
 public:
  explicit MachineErrors(Machine& machine) : machine_(machine) {}
  MachineErrors(const MachineErrors&) = delete;
  MachineErrors& operator=(const MachineErrors&) = delete;

  // ErrorHandler's slots (Machine.h).
  void HandleErrors(uint32_t bits);
  bool IsAutomaticErrorHandling() const { return automaticErrorHandling_.load(); }
  void ResetHeadLogic();

  // "AutomaticErrorHandling[bool]"; the construction sets it.
  void SetAutomaticErrorHandling(bool on);
  bool IsResetHeadLogicRunning() const;
  // Throws 1801 WARNING while ResetHeadLogic runs; the exposure start calls it first.
  void RefuseExposureStartDuringReset();

 private:
  Machine& machine_;
  std::atomic<bool> automaticErrorHandling_{false};
  std::atomic<bool> resetRunning_{false};
};
