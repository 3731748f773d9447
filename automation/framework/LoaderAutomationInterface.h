// LoaderAutomationInterface: what the 85Z and 323 loader automations both offer their
// machines beside the command-interface slots they override (ChangeAutomationModus,
// Reinit, Load, WaitLoadReady, CheckLoadingPossible, Unload).
//
// Threads: as AutomationCommandInterface; commands run under the automation lock.
#pragma once
#include <string>

#include "automation/framework/AutomationCommandInterface.h"

class AutomationMovingObjectInterface;

class LoaderAutomationInterface : public AutomationCommandInterface {
 public:
  // A second start reports 2029 and gives false; a failed thread creation throws 401.
  virtual bool StartAutomation() = 0;
  virtual bool EnsureAutomationRunning() = 0;
  virtual void Shutdown() = 0;
  virtual bool PutPlatesBack() = 0;
  // The dock of the fullest cassette for the plate type.
  virtual int FindCassetteForPlateType(int plateType) = 0;
  virtual void ExecuteCassetteCommand(int command, int cassette) = 0;
  virtual void SetCassetteActive(int index, bool active) = 0;
  // Unknown codes throw 10000 FATAL "unknown automation command: %i".
  virtual bool ExecuteAutomationCommand(int id, const std::string& text) = 0;
  // The unloader's ready event, tested without waiting.
  virtual bool IsUnloadReady() = 0;
  // True when the loader reports within the time that the loading runs.
  virtual bool WaitLoadRunning(int timeoutMs) = 0;
  // The loader as the collision judge sees it.
  virtual AutomationMovingObjectInterface& GetLoaderObject() = 0;
};
