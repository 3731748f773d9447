// AutomationUnloader6663Interface: the unloader automation of the 6663 F9 unloader
// machine, beside its Unload slot.
#pragma once
#include <string>

#include "automation/framework/AutomationCommandInterface.h"

class AutomationUnloader6663Interface : public AutomationCommandInterface {
 public:
  virtual bool WaitUnloadReady(int timeoutMs) = 0;
  // Ends its thread within at most 200 ms and deletes its unloader.
  virtual void Shutdown() = 0;
  // Unknown codes are accepted without action.
  virtual bool ExecuteAutomationCommand(int id, const std::string& text) = 0;
};
