// LightSourceInterface: a head's light source as the GUI side reaches it (the light
// source of heads/ implements it; the head hands it out). Safe from several threads.
#pragma once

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
};
