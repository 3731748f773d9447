// DigitalOutInterface: one digital output of a field bus as the IO engine drives it.
// Made by the bus, owned by IOEngine, called only for active points of an available bus.
#pragma once

class DigitalOutInterface {
 public:
  virtual ~DigitalOutInterface() = default;
  // Drives the output: any level other than 0 is on (inversion applied by the module),
  // then transfers it, unless the bus holds its transfers (IOEngine::SetDigitals).
  // A failed transfer throws Error.
  virtual void Set(int level) = 0;
  // The level read back from the output image.
  virtual bool Get() = 0;
};
