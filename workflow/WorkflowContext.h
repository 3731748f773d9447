// WorkflowContext: what the hot-folder manager and its exporters take from the program:
// the pacer of their waits, the machine (while one exists) and the computer's name.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include "app/interfaces/MachineInterface.h"
#include "platform/DrivePacer.h"

struct WorkflowContext {
  platform::DrivePacer* pacer = nullptr;  // null: the default pacer
  // The machine for one use, null while none exists; null source: never a machine.
  std::function<std::shared_ptr<MachineInterface>()> machine;
  std::string computerName = "unknown";

  platform::DrivePacer& Pacer() const { return pacer != nullptr ? *pacer : platform::DrivePacer::Default(); }
  std::shared_ptr<MachineInterface> Machine() const { return machine ? machine() : nullptr; }
};
