// Automation564Interface: the 564 automation as the full-automation 564 machines and
// the health watch use it, beside the command-interface slots it overrides
// (ChangeAutomationModus, Reinit, WaitLoadReady, Unload; Load starts a loading).
//
// Threads: as AutomationCommandInterface; commands run under the automation lock.
#pragma once
#include <string>

#include "automation/framework/AutomationCommandInterface.h"

class Loader564Interface;
class Puncher564Interface;
class PaperGripper564Interface;
class UnloadPositionInterface;

class Automation564Interface : public AutomationCommandInterface {
 public:
  // False for a second start.
  virtual bool StartAutomation() = 0;
  virtual void StopAutomation() = 0;
  virtual bool IsUnloaderReady(int timeoutMs) = 0;
  virtual bool WaitUnloaderReady(int timeoutMs) = 0;
  virtual bool WaitUnloadingComplete(int timeoutMs) = 0;
  // 4096 while any module works, 1 all idle and the loader out of the way, 0 otherwise.
  virtual int GetIdleState() = 0;
  virtual void StopLoading() = 0;
  // Unknown codes throw 10000 FATAL "unknown automation command: %i".
  virtual bool ExecuteAutomationCommand(int id, const std::string& text) = 0;
  virtual std::string GetAutomationParameter(int code, int index) = 0;
  virtual std::string SetAutomationParameter(int code, int index, const std::string& value) = 0;
  virtual bool ExecuteCassetteCommand(int command, int cassette) = 0;
  virtual bool EjectCassette(int cassetteIndex) = 0;
  virtual std::string GetPunchProgramName(int index) = 0;
  virtual int GetPunchProgramCount() = 0;

  virtual Loader564Interface& GetLoader() = 0;
  virtual Puncher564Interface& GetPuncher() = 0;
  virtual PaperGripper564Interface& GetPaperGripper() = 0;
  virtual UnloadPositionInterface& GetUnloader() = 0;
};
