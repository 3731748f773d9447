// ExposureStatusLog: the machine's exposure status log, which the axes and the image
// judge write after a time-out or an error, so the log shows every head at that moment.
// Handed through a MachinePort; any thread may call it. Failures throw Error.
#pragma once

class ExposureStatusLog {
 public:
  virtual void LogExposureStatus() = 0;

 protected:
  ~ExposureStatusLog() = default;
};
