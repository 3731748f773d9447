// LightSourceInterface: a head's light source as the GUI side reaches it (the light
// source of heads/ implements it; the head hands it out). Safe from several threads.
#pragma once
#include <cstdint>

class LightSourceInterface {
 public:
  virtual ~LightSourceInterface() = default;
  // False when laser modules are fitted and the cover is open.
  virtual bool IsSwitchOnAllowed() = 0;
  // Resets a light-source error by pulsing its reset output; true when an error of a
  // laser module persists afterwards (false for a lamp).
  virtual bool Reset() = 0;
  // Resets the lamp hour counter ("LampCounter", counting down) and logs it.
  virtual void ResetLampCounter() = 0;

  // What the machine's health watch and status read and switch; the defaults are a light
  // source that is off and has no lamp counter or modules.
  virtual bool IsOn() { return false; }
  virtual void Switch(bool) {}
  // True when a laser module reports an error; log: each faulty module is logged.
  virtual bool CheckModuleErrors(bool) { return false; }
  virtual bool IsLampCoolingDown() { return false; }
  // Adds the time since the last update to the lamp hours and saves them.
  virtual void UpdateLampCounter() {}
  // Lamp hours in seconds.
  virtual uint64_t GetLampCounter() const { return 0; }
  virtual int32_t GetModuleBits() const { return 0; }
};
