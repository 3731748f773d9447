// ExposureRunPort: the machine's exposure run as a head's hardware manager sees it: whether
// a run is going on (a cancel then reports 461) and the abort after a failed strip.
// Handed through a MachinePort; called from the hardware manager's thread and the
// cancelling threads at once, the machine takes its own locks.
#pragma once

class ExposureRunPort {
 public:
  // True from the start of an exposure until the exposure thread ends.
  virtual bool IsExposureRunning() = 0;
  // Sets the machine's abort flag and cancels the run.
  virtual void AbortExposure() = 0;

 protected:
  ~ExposureRunPort() = default;
};
