// CoolerProxyInterface: the machine's cooler as the GUI side reaches it (the cooler proxy of
// machine/ implements it; the machine hands it out). Safe to call from several threads.
#pragma once

class CoolerProxyInterface {
 public:
  virtual ~CoolerProxyInterface() = default;
  // False when there is no cooler or switching fails.
  virtual bool SwitchPower(bool on) = 0;
};
