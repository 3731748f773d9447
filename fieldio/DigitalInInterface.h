// DigitalInInterface: one digital input of a field bus as the IO engine drives it. Each
// bus makes its own (Interbus, CAN, the in-memory bus); IOEngine owns them and calls them
// only for active points whose bus is available.
#pragma once

class DigitalInInterface {
 public:
  virtual ~DigitalInInterface() = default;
  // The current logical level (inversion applied). A failed bus transfer throws Error.
  virtual bool Get() = 0;
};
