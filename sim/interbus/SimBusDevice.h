// SimBusDevice: one device on the simulated ring. The controller calls it under its own
// lock: OnOutputs after every change of the output image the master sent, UpdateInputs
// before every read of the input image, so a device may answer late (a drive that
// needs time to echo). PCP devices also answer mailbox requests (SimPcpDevice).
// Devices lock their own state: tests configure and inspect them from other threads.
#pragma once
#include <cstdint>

namespace interbus_sim {

class SimBusDevice {
 public:
  virtual ~SimBusDevice() = default;
  // outputs: the 96 bytes of the output image; nowMs: the controller's steady time.
  virtual void OnOutputs(const uint8_t* outputs, int64_t nowMs) { (void)outputs, (void)nowMs; }
  // inputs: the 96 bytes of the input image, to be filled in where the device sits.
  virtual void UpdateInputs(uint8_t* inputs, int64_t nowMs) { (void)inputs, (void)nowMs; }
};

}  // namespace interbus_sim
