// ProcessEngine: runs a step program, a table of named states (ProcessState) executed one
// state per cycle. A module derives from it (or owns one), builds its table once (AddState
// in table order, configure LastState, LinkStates) and its automation's scan thread calls
// RunCycle once per scan.
//
// The engine has no thread, no timer and no lock: its owner serialises every call (the
// automation's lock). The one exception is the abort request, an atomic flag, which
// callbacks of other engines may set and test. A cycle never blocks and does no name
// lookup; time is platform::GetClock() in 64-bit milliseconds, so deadlines, pauses and
// spans never wrap.
//
// When IsTimeLogActive() says so, timer and finish lines go to the automation log
// (AutomationLog). Building errors throw Error 2029 FATAL; a cycle reports only the
// messages its states define.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation/framework/ProcessState.h"

class ProcessEngine {
 public:
  using CycleHook = std::function<void()>;
  static constexpr int kMaxStates = 1200;

  // Reads "LogAllStateTimes[bool]" (AutomationLog::ReadLogAllStateTimes).
  ProcessEngine();
  virtual ~ProcessEngine();
  ProcessEngine(const ProcessEngine&) = delete;
  ProcessEngine& operator=(const ProcessEngine&) = delete;

  // Building, on one thread before the first cycle.
  // Appends a state numbered StateCount() + 1 and makes it the last state. With
  // "LogAllStateTimes[bool]" set, the state logs its finish with its own name as message.
  // Throws 2029 when the table is full (nothing added). Adding unlinks the engine.
  void AddState(std::string name, bool leaveWhilePaused = false);
  // The state added last. Throws 2029 when no state was added.
  ProcessState& LastState();
  void SetCycleHook(CycleHook hook);
  // Resolves every successor name. Throws 2029 on an empty table, a name defined twice or
  // a successor name that no state carries; the engine then stays unlinked and RunCycle
  // does nothing until a link succeeds.
  void LinkStates();

  // Running.
  // One cycle of the current state; nothing on an empty or unlinked engine.
  void RunCycle();
  // The abort request: set until ResetAbort. The engine leaves its state through the error
  // successor once per request (or not at all after a time-out), see RunCycle.
  void Abort();
  void ResetAbort();
  bool IsAborted() const;
  // While paused, cycles run as usual but no state change is accepted unless the active
  // state allows it; the pause extends the state's time-out by its length. Several pauses
  // in one state add up; the paused time starts afresh with every state change.
  void SetPause(bool pause);
  // Makes the first state the current one; cyclesInState, an armed time-out and the
  // active state keep their values until the next state change.
  void Restart();
  // The current state's name; empty on an empty table.
  std::string GetCurrentStateName() const;

  int StateCount() const { return static_cast<int>(states_.size()); }
  bool IsLinked() const { return linked_; }
  bool IsPaused() const { return paused_; }
  bool IsAbortHandled() const { return abortHandled_; }
  bool LogAllStateTimes() const { return logAllStateTimes_; }

  // Completed cycles that stayed in the current state, 0 on a state's first cycle. The
  // program's callbacks may read it and set it back to 0 (an input that must hold for
  // several consecutive cycles counts with it).
  int cyclesInState = 0;
  // Printed in the finish lines; the owning module sets it ("Magazine").
  std::string engineName;

 protected:
  // Run at the end of every cycle that chose a successor: counts a stay, refuses a change
  // while paused, or accepts it (timer and finish lines, OnStateEntered, new active state).
  virtual void OnStateChange();
  // Run on every accepted state change, before the new state becomes the active one.
  virtual void OnStateEntered() {}
  // Whether timer and finish lines are written.
  virtual bool IsTimeLogActive() { return false; }

 private:
  void Report(const ProcessState::Message& message) const;
  void LeaveByTimeoutOrAbort(const ProcessState& state);
  void WriteTimeLines(const ProcessState& active);

  std::atomic<bool> abortRequest_{false};
  bool abortHandled_ = false;
  bool paused_ = false;
  int64_t pauseStart_ = 0;
  int64_t pausedTime_ = 0;      // added to the deadline; cleared on every state change
  int64_t finishedPauses_ = 0;  // pauses that ended in the active state
  bool logAllStateTimes_ = false;
  std::vector<std::unique_ptr<ProcessState>> states_;
  int64_t deadline_ = 0;
  bool timeoutArmed_ = false;
  std::array<int64_t, ProcessState::kTimerCount> timerStartTimes_{};
  std::array<bool, ProcessState::kTimerCount> timerRunning_{};
  std::array<std::string, ProcessState::kTimerCount> timerStartStates_;
  int64_t stateEntryTime_ = 0;
  bool entryTimeSet_ = false;  // the first state counts from the first cycle
  int currentState_ = 0;
  int activeState_ = 0;
  CycleHook cycleHook_;
  bool linked_ = false;
  int64_t cycleNow_ = 0;  // the clock, read once at the start of a cycle
};
