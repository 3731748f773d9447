// Automation66X3Interface: the VLF automation as the VLF machines use it (one object per
// process, re-attached by every VLF machine), beside the command-interface slots it
// overrides (ChangeAutomationModus, WaitLoadReady, Unload, RequestStatusPrint; Load).
//
// Threads: as AutomationCommandInterface; commands run under the automation lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/JobRecords.h"
#include "app/MachineRecords.h"
#include "automation/framework/AutomationCommandInterface.h"

class IOEngine;

class Automation66X3Interface : public AutomationCommandInterface {
 public:
  virtual bool StartAutomation() = 0;
  virtual void AttachIO(IOEngine& engine) = 0;
  virtual void DetachIO() = 0;
  virtual void ReadSettings() = 0;
  // "ReloadPlatesAfterAlignmentError[bool]" as last read.
  virtual bool IsReloadPlatesAfterAlignmentError() = 0;
  virtual int GetPunchProgramCount() = 0;
  // An invalid index throws.
  virtual std::string GetPunchProgramName(int index) = 0;
  virtual bool IsIdle() = 0;
  virtual bool IsAutomaticStartRequested() = 0;
  virtual void RequestAutomaticStart() = 0;
  virtual bool IsNoPlatesFound() = 0;
  virtual bool IsLoadingStarted() = 0;
  virtual bool IsStopped() = 0;
  virtual bool IsJobInCassette(EXPOSUREJOBSTRUCT job) = 0;
  // The usable stacks of one available cassette, higher priority first; their number.
  virtual int GetAvailablePlateStacks(int plateType, std::vector<PLATESTACK_STRUCT>& stacks, bool cassetteType0) = 0;
  // LOADING_RUNNING, LOADING_TIMEOUT, LOADING_ADJUST_ERROR or LOADING_ABORTED.
  virtual int WaitLoadRunning(int timeoutMs) = 0;
  virtual bool WaitForUnloaderReady(int timeoutMs) = 0;
  // -1: no limit.
  virtual bool WaitForIdle(int timeoutMs) = 0;
  virtual bool WaitForUnloaderIdle(int timeoutMs) = 0;
  virtual bool IsUnloaderIdleNow() = 0;
  virtual bool IsPlateHandlerIdle() = 0;
  // A re-initialisation or reset request is pending.
  virtual bool IsInitialising() = 0;
  virtual void ExecuteCassetteCommand(int command, int cassette) = 0;
  // index -1: all cassettes.
  virtual void FillCassette(int index) = 0;
  // Accepts every id; unknown ones do nothing.
  virtual bool ExecuteAutomationCommand(int id, const std::string& text) = 0;
  virtual bool ExecuteAutomationCommand(int id, const std::string& text1, const std::string& text2) = 0;
  virtual void OnCoverClosed() = 0;
};
