// CanBusHook: what the start-up needs of the process-wide CAN bus manager: open the bus
// at start (when "IO-Config\CAN\ApplicationName" exists) and close it at exit. The field
// I/O layer's CAN bus manager implements it; ProcessContext creates it in its place in
// the order of the process-wide objects ("created, not opened"). Called on the main thread.
#pragma once

class CanBusHook {
 public:
  virtual ~CanBusHook() = default;
  // Opens the bus as configured under "IO-Config\CAN\"; false when it could not be opened
  // (the manager reports why). The program goes on either way.
  virtual bool Open() = 0;
  // Closes the bus; called only after a successful Open.
  virtual void Close() = 0;
};
