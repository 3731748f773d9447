// AutomationGUIInterface: the automation operations that the GUI side (the message
// processor through the Kommunikator) calls on the machine. The machine (machine/)
// derives from it first; machine types with an automation override what they support.
//
// Called from GUI command threads and the status poll's thread at any time while a
// machine exists; implementations take their own locks.
#pragma once
#include <cstdint>
#include <string>
#include "app/MachineRecords.h"

class AutomationGUIInterface {
 public:
  // May throw: the machine's deletion reports what escapes it (see MachineInterface).
  virtual ~AutomationGUIInterface() noexcept(false) = default;

  // Stores the automation mode (0 manual, 2 automatic, 3, 4); wait asks a machine type
  // to wait until its automation thread has ended.
  virtual void SetAutoMode(int32_t mode, bool wait) = 0;
  virtual void ExecuteCassetteCommand(const std::string& command, const std::string& cassette) = 0;
  virtual void SetCassetteParameters(int32_t stack, PLATESTACK_STRUCT parameters) = 0;
  virtual void ReloadCassette(const std::string& name, int32_t listPosition, int32_t cassetteType,
                              PLATESTACK_STRUCT first, PLATESTACK_STRUCT second) = 0;
  virtual void SetCassetteActive(int32_t cassette, int32_t active) = 0;
  virtual void RefillCassette(int32_t cassette) = 0;
  virtual bool IsAutomationIdle() = 0;
  virtual bool StartAutomation() = 0;
  virtual bool CheckAndStartAutomation() = 0;
  virtual bool ShutdownAutomation() = 0;
  virtual bool ExecuteAutomationCommand(int32_t id, const std::string& text1, const std::string& text2) = 0;
  virtual bool ExecuteAutomationCommand(int32_t id, const std::string& text) = 0;
  virtual std::string GetPunchProgramName(int32_t index) = 0;
  virtual std::string GetAutomationParameter(int32_t a, int32_t b) = 0;
  virtual std::string SetAutomationParameter(int32_t a, int32_t b, const std::string& value) = 0;
};
