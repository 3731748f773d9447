// AutomationUnloaderInterface: the unloader automation of the 85 and 564F unloader
// machines, beside its Unload slot.
#pragma once
#include <string>

#include "automation/framework/AutomationCommandInterface.h"

class AutomationUnloaderInterface : public AutomationCommandInterface {
 public:
  virtual bool WaitUnloadingComplete(int timeoutMs) = 0;
  // Stops the scan thread's cycle work.
  virtual void StopAutomation() = 0;
  // Unknown codes throw 10000 "unknown automation command: %i".
  virtual bool ExecuteAutomationCommand(int id, const std::string& text) = 0;
};
