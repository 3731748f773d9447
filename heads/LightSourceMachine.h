// LightSourceMachine: what a light source needs of the machine: the cover, whose closed
// and locked state interlocks the lasers, the cooler that must run while a laser is on,
// the head commands 1015 and 1016 (laser signal on and off) and the "LaserStatusLamp"
// output. Handed through a MachinePort; a null port means no machine (see LightSource.h).
// Called from the GUI command threads, the health-status thread and the head's threads;
// the machine takes its own locks and may call back into the light source.
#pragma once
#include <cstdint>
#include <string>
#include "app/MachineRecords.h"
#include "app/StatusRecords.h"
#include "app/interfaces/CoolerProxyInterface.h"
#include "app/interfaces/CoverInterface.h"

class LightSourceMachine {
 public:
  // Null when the machine has none.
  virtual CoverInterface* GetCover() = 0;
  virtual CoolerProxyInterface* GetCooler() = 0;
  // The machine's status record (the light source reads its coverClosed).
  virtual void GetStatus(MACHINESTATUSSTRUCT& status) = 0;
  virtual bool HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                           const ParameterTriple& parameters) = 0;
  // Nothing when the machine has no such output.
  virtual void SetLaserStatusLamp(bool on) = 0;

 protected:
  ~LightSourceMachine() = default;
};
