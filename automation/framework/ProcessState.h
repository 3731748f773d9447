// ProcessState: one state of a step program (ProcessEngine). The engine creates and owns
// it; the module that builds the program configures it through the operations below,
// between ProcessEngine::AddState and ProcessEngine::LinkStates, on one thread.
//
// Callbacks are std::function of three shapes (no result, int, bool) without arguments: a
// plain function fits, and so does a lambda over the module's own object. They run inside
// ProcessEngine::RunCycle and must return at once.
//
// Successors are given by name and resolved to table indices by LinkStates; an empty name
// means the default (the next state of the table for the true successor, the state itself
// for every other one).
//
// Building errors are programming errors of the step program: they throw Error 2029 FATAL
// and leave the state as it was.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

class ProcessEngine;

class ProcessState {
 public:
  using Action = std::function<void()>;
  using SwitchCondition = std::function<int()>;
  using Condition = std::function<bool()>;

  static constexpr int kTimerCount = 10;
  static constexpr int kSwitchCount = 5;
  // A switch condition's result that lets the condition decide.
  static constexpr int kSwitchByCondition = -2;

  // A message reported (an Error constructed, nothing thrown) when its code is above 0.
  struct Message {
    int32_t code = -1;
    int32_t level = 4;  // FATAL
    std::string text;
  };

  ProcessState(std::string name, int number, bool leaveWhilePaused);
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  // Store the callback; a later call replaces it.
  void SetAction(Action action);                          // every cycle spent in the state
  void SetSwitchCondition(SwitchCondition condition);     // 0..4: switch successor; -2: condition
  void SetCondition(Condition condition);                 // true/false successor
  void SetOnTrue(Action action);                          // just before leaving through true
  void SetOnFalse(Action action);                         // just before leaving through false

  // Successor names. A second call for a successor already named throws 2029 and keeps
  // the first name.
  void AddTrueNextState(std::string name);
  void AddFalseNextState(std::string name);
  // index 0 to 4; any other index is refused silently and changes nothing.
  void AddSwitchNextState(std::string name, int index);
  // The interrupt, tested every cycle; true leaves through its successor at once.
  void AddInterrupt(Condition interrupt, std::string name);
  // The error successor and the time-out after which the state is left through it
  // (also on an abort request). A time-out of 0 is stored as 1 ms.
  void AddErrorState(uint32_t timeoutMs, std::string name);

  // Timer 0 to 9 starts when the state is entered / stops (and is logged) when it is
  // left. Other numbers are ignored.
  void StartTimer(int timer);
  void StopTimer(int timer, std::string timerName);

  // The state message (every cycle in the state), time-out message (left by time-out or
  // abort), false and true messages (the condition's result). A later call replaces.
  void SetMessage(int32_t code, std::string text, int32_t level);
  void SetTimeoutMessage(int32_t code, std::string text, int32_t level);
  void SetFalseMessage(int32_t code, std::string text, int32_t level);
  void SetTrueMessage(int32_t code, std::string text, int32_t level);

  // A "Finished state" line with this message is logged when the state is left.
  void SetLogMessage(std::string message);

  const std::string& GetName() const { return name_; }
  int GetNumber() const { return number_; }
  uint32_t GetTimeout() const { return timeoutMs_; }

 private:
  friend class ProcessEngine;

  // What a cycle reads first.
  Action action_;
  SwitchCondition switchCondition_;
  Condition condition_;
  Action onTrue_;
  Action onFalse_;
  Condition interrupt_;
  int number_;
  uint32_t timeoutMs_ = 0;
  int trueNext_ = -1;
  int falseNext_ = -1;
  std::array<int, kSwitchCount> switchNext_{-1, -1, -1, -1, -1};
  int errorNext_ = -1;
  int interruptNext_ = -1;

  std::string name_;
  std::string trueNextName_;
  std::string errorNextName_;
  std::string falseNextName_;
  std::array<std::string, kSwitchCount> switchNextNames_;
  std::string interruptNextName_;

  std::array<bool, kTimerCount> timerStart_{};
  std::array<bool, kTimerCount> timerStop_{};
  std::array<std::string, kTimerCount> timerNames_;
  bool hasTimerStart_ = false;  // any start flag: the first cycle skips the loop otherwise
  bool hasTimerStop_ = false;

  bool finishLog_ = false;
  std::string finishLogMessage_;
  bool leaveWhilePaused_;

  Message message_;
  Message timeoutMessage_;
  Message falseMessage_;
  Message trueMessage_;
};
