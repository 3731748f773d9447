// FlatbedInterface: the machine's flatbed (vacuum fields, pins, docks) as the GUI side
// reaches it (the flatbed of machine/ implements it). Safe to call from several threads.
#pragma once
#include <cstdint>

class FlatbedInterface {
 public:
  virtual ~FlatbedInterface() = default;
  // Switches the vacuum of the fields whose bits are set in fieldMask.
  virtual void SwitchVacuum(bool on, uint32_t fieldMask) = 0;
  virtual void RaiseAllPins() = 0;
  virtual void LowerAllPins() = 0;
  virtual void RemoveFromDock(int32_t dock) = 0;
};
