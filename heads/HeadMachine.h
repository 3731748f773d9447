// HeadMachine: what a scrolling head itself needs of the machine: the "PlateDown" input,
// checked before the motors get power, and the cooler that a lamp needs running. Handed
// through a MachinePort; called from the head's callers' threads.
#pragma once
#include "app/interfaces/CoolerProxyInterface.h"

class HeadMachine {
 public:
  // True without that input.
  virtual bool IsPlateDown() = 0;
  // Null when the machine has no cooler.
  virtual CoolerProxyInterface* GetCooler() = 0;

 protected:
  ~HeadMachine() = default;
};
