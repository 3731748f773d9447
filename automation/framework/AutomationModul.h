// AutomationModul: the base of every automation module (loaders, unloaders, wagons,
// paper grippers, punchers, the 564 magazine, the developer link). It holds what the
// GUI status shows of the module (state, state description, condition text, program and
// module name), the command word through which the automation hands it a command, its
// pacing values and logging switches, and writes its state changes to the automation
// log file.
//
// Threads: state, command words and pacing values are used on the automation's scan
// thread or under the automation lock. The four texts may be written by a module's own
// thread (the developer's) while the status pass reads them, so they are set and read
// under a small lock of the module; the getters return copies.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "app/JobIDContainer.h"
#include "automation/framework/AutomationCodes.h"

class AutomationModul : public JobIDContainer {
 public:
  // Job ids 0, both command words 4128, state 0, texts empty, both time stamps now;
  // reads the three switches under "Automation\" (missing ones are written back as 0).
  AutomationModul();
  ~AutomationModul() override;
  AutomationModul(const AutomationModul&) = delete;
  AutomationModul& operator=(const AutomationModul&) = delete;

  // command 4128, state 5 (reset), fast cycle off.
  virtual void Reinit();
  // cycleTime, or 100 while it is 0 or less.
  virtual int GetZyklusTime();
  virtual std::string GetStateDescription();
  virtual std::string GetStateCondition();
  virtual std::string GetProgramName();
  virtual std::string GetModuleName();
  // The name of a state; empty here, numeric state machines name theirs.
  virtual std::string GetStateText(int state);

  // state is 4 (waiting).
  bool IsWaiting() const { return state == automation_codes::kStateWaiting; }
  // Leaves the current state for newState with command as the command word; keep set
  // changes nothing. With "LogAllStateTimes[bool]" set, a line naming the old and new
  // states and the time spent goes to the automation log (not from error to error).
  void ChangeState(int command, int newState, bool keep);

  void SetStateDescription(std::string text);
  void SetStateCondition(std::string text);
  void SetProgramName(std::string text);
  void SetModuleName(std::string text);
  // Program name, state description and condition in one step, so a status pass never
  // sees a mix of two states.
  void SetTexts(std::string program, std::string description, std::string condition);

  int GetState() const { return state; }
  void SetState(int value) { state = value; }
  int GetCommand() const { return command; }
  void SetCommand(int value) { command = value; }
  int GetCommand2() const { return command2; }
  void SetCommand2(int value) { command2 = value; }
  bool IsFastCycle() const { return fastCycle; }
  void SetFastCycle(bool on) { fastCycle = on; }
  void SetCycleTime(int ms) { cycleTime = ms; }
  bool IsSimulatePlates() const { return simulatePlates; }
  bool IsLogAutomationTime() const { return logAutomationTime; }
  bool IsLogAllStateTimes() const { return logAllStateTimes; }
  int64_t GetStateEntryTime() const { return stateEntryTime; }

 protected:
  int state = 0;
  bool fastCycle = false;
  bool simulatePlates = false;
  bool logAutomationTime = false;
  bool logAllStateTimes = false;
  int64_t pacingTime = 0;      // ms of the process clock
  int64_t stateEntryTime = 0;  // ms of the process clock
  int cycleTime = 0;           // ms
  int command = automation_codes::kNoCommand;
  int command2 = automation_codes::kNoCommand;

 private:
  mutable std::mutex textMutex_;
  std::string stateDescription_;
  std::string stateCondition_;
  std::string programName_;
  std::string moduleName_;
};

// Reports text as Error 2029 at level AUTOMATION with the module's job ids (the 85Z
// loaders' trace).
void WriteTrace(AutomationModul& module, std::string_view text);
