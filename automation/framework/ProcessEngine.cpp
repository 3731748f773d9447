/*
 * Builds a table of named states and runs one of them per RunCycle call. LinkStates turns
 * successor names into table indices, and linked_ stops cycles until that has succeeded. A cycle
 * reads the clock once, runs the state's callbacks and puts the chosen successor into
 * currentState_. OnStateChange then compares it with activeState_ and counts a stay, refuses the
 * change under a pause, or accepts it and resets the per-state count, time-out and pause times.
 */
#include "automation/framework/ProcessEngine.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/Error.h"
#include "automation/framework/AutomationLog.h"
#include "platform/Clock.h"
#include "platform/StringFormat.h"

namespace {

constexpr int32_t kBuildError = 2029;
constexpr size_t kMaxLinkText = 100;

}  // namespace

ProcessEngine::ProcessEngine() : logAllStateTimes_(AutomationLog::ReadLogAllStateTimes()) {}

ProcessEngine::~ProcessEngine() = default;

void ProcessEngine::AddState(std::string name, bool leaveWhilePaused) {
  // Checked before anything is built, so a refused state leaves the table and linked_ as they
  // were.
  if (states_.size() >= static_cast<size_t>(kMaxStates))
    throw Error(kBuildError, "Adding Automation States failed, too many states", Error::FATAL);
  const int number = static_cast<int>(states_.size()) + 1;
  auto state = std::make_unique<ProcessState>(std::move(name), number, leaveWhilePaused);
  // Set before the caller can configure the state, so a later SetLogMessage replaces it.
  if (logAllStateTimes_) state->SetLogMessage(state->GetName());
  states_.push_back(std::move(state));
  // The new state's successors are unresolved until the next link.
  linked_ = false;
}

// States are held through unique_ptr, so the reference stays valid when later AddState calls grow
// the vector.
ProcessState& ProcessEngine::LastState() {
  if (states_.empty()) throw Error(kBuildError, "LastState failed, no state added !!", Error::FATAL);
  return *states_.back();
}

void ProcessEngine::SetCycleHook(CycleHook hook) { cycleHook_ = std::move(hook); }

void ProcessEngine::LinkStates() {
  // Cleared first, so a throw below leaves the engine unlinked even if an earlier link succeeded.
  linked_ = false;
  if (states_.empty()) throw Error(kBuildError, "Process without states !!!", Error::FATAL);

  std::unordered_map<std::string_view, int> firstIndex;
  std::unordered_map<std::string_view, int> count;
  firstIndex.reserve(states_.size());
  count.reserve(states_.size());
  for (size_t i = 0; i < states_.size(); ++i) {
    const std::string_view name = states_[i]->name_;
    firstIndex.emplace(name, static_cast<int>(i));
    ++count[name];
  }
  // The first state, in table order, whose name comes again anywhere in the table.
  for (const auto& state : states_) {
    // For the table A, B, B, A this reports A, the earliest row whose name has a count above 1.
    if (count[state->name_] > 1)
      throw Error(kBuildError, "state <" + state->name_ + "> double defined !!", Error::FATAL);
  }

  const int stateCount = static_cast<int>(states_.size());
  for (int i = 0; i < stateCount; ++i) {
    ProcessState& state = *states_[static_cast<size_t>(i)];
    // Empty names: the default successor.
    const auto resolve = [&](const std::string& name, int byDefault) {
      if (name.empty()) return byDefault;
      const auto found = firstIndex.find(name);
      if (found != firstIndex.end()) return found->second;
      std::string text = platform::StringPrintf("state %d \"%s\" ,cannot be linked to another state", i,
                                                state.name_.c_str());
      if (text.size() > kMaxLinkText) text.resize(kMaxLinkText);
      throw Error(kBuildError, text, Error::FATAL);
    };
    // The true successor defaults to the next row and wraps: row 2 of 3 gives (2 + 1) % 3 = 0. The
    // others default to the state itself, which means staying.
    state.trueNext_ = resolve(state.trueNextName_, (i + 1) % stateCount);
    state.falseNext_ = resolve(state.falseNextName_, i);
    for (size_t k = 0; k < state.switchNext_.size(); ++k)
      state.switchNext_[k] = resolve(state.switchNextNames_[k], i);
    state.errorNext_ = resolve(state.errorNextName_, i);
    state.interruptNext_ = resolve(state.interruptNextName_, i);
  }
  linked_ = true;
}

void ProcessEngine::Report(const ProcessState::Message& message) const {
  // Constructing the Error is what reports it; nothing is thrown. Codes of 0 and below are silent.
  if (message.code > 0) Error(message.code, message.text, static_cast<uint32_t>(message.level));
}

void ProcessEngine::LeaveByTimeoutOrAbort(const ProcessState& state) {
  // Set for a time-out too, so an abort request that follows one moves nothing until ResetAbort.
  abortHandled_ = true;
  Report(state.timeoutMessage_);
  currentState_ = state.errorNext_;
}

void ProcessEngine::RunCycle() {
  if (!linked_) return;
  const int64_t now = platform::GetClock().NowMs();
  cycleNow_ = now;
  if (!entryTimeSet_) {
    stateEntryTime_ = now;
    entryTimeSet_ = true;
  }
  ProcessState& state = *states_[static_cast<size_t>(currentState_)];

  // The count is still 0 after an uncounted stay or a reset by a callback, so the timers then
  // start again.
  if (cyclesInState == 0 && state.hasTimerStart_) {
    for (size_t i = 0; i < state.timerStart_.size(); ++i) {
      if (!state.timerStart_[i]) continue;
      timerStartTimes_[i] = now;
      timerRunning_[i] = true;
      timerStartStates_[i] = state.name_;
    }
  }
  if (cycleHook_) cycleHook_();
  // Armed once per accepted state. The deadline stays fixed; pauses are added when it is compared.
  if (state.timeoutMs_ > 0 && !timeoutArmed_) {
    timeoutArmed_ = true;
    activeState_ = currentState_;
    deadline_ = now + state.timeoutMs_;
  }
  Report(state.message_);
  if (state.action_) state.action_();
  // Evaluated before the priorities below, so its side effects happen even when an interrupt,
  // time-out or abort decides.
  const int result = state.switchCondition_ ? state.switchCondition_() : ProcessState::kSwitchByCondition;
  // A pause begun by a callback of this cycle may start after the cycle's clock reading.
  pausedTime_ = finishedPauses_ + (paused_ ? std::max<int64_t>(0, now - pauseStart_) : 0);

  // Priority order: interrupt, time-out, abort, switch, condition. An interrupt leaves
  // abortHandled_ alone, so a pending abort is still open for the next state. The time-out test is
  // strict: armed at 0 with 1000 ms, a cycle at 1000 stays.
  if (state.interrupt_ && state.interrupt_()) {
    currentState_ = state.interruptNext_;
  } else if (timeoutArmed_ && now > deadline_ + pausedTime_) {
    LeaveByTimeoutOrAbort(state);
  } else if (abortRequest_.load() && !abortHandled_) {
    LeaveByTimeoutOrAbort(state);
  } else if (result >= 0 && result < ProcessState::kSwitchCount) {
    currentState_ = state.switchNext_[static_cast<size_t>(result)];
  } else if (result == ProcessState::kSwitchByCondition) {
    if (!state.condition_ || state.condition_()) {
      Report(state.trueMessage_);
      // Runs before the change is accepted, so during a pause it can repeat on each cycle whose
      // change is refused.
      if (state.onTrue_) state.onTrue_();
      currentState_ = state.trueNext_;
    } else {
      Report(state.falseMessage_);
      if (state.onFalse_) state.onFalse_();
      currentState_ = state.falseNext_;
    }
  } else {
    return;  // neither counted nor changed
  }
  OnStateChange();
}

void ProcessEngine::OnStateChange() {
  if (!linked_) return;  // a callback of this cycle changed the table
  // A successor equal to the active state is a stay: no log lines, no new entry, and the time-out
  // runs on.
  if (currentState_ == activeState_) {
    ++cyclesInState;
    return;
  }
  const ProcessState& active = *states_[static_cast<size_t>(activeState_)];
  if (paused_ && !active.leaveWhilePaused_) {
    // The refused cycle is not counted; cyclesInState keeps its value.
    currentState_ = activeState_;
    return;
  }
  // Must come before the entry time is overwritten, because the finish line measures from it.
  if (IsTimeLogActive()) WriteTimeLines(active);
  stateEntryTime_ = cycleNow_;
  // The hook sees the new currentState_ while activeState_ and cyclesInState still belong to the
  // state being left.
  OnStateEntered();
  cyclesInState = 0;
  activeState_ = currentState_;
  timeoutArmed_ = false;
  pausedTime_ = 0;
  finishedPauses_ = 0;
  // A pause that goes on into the new state extends its time-out only from here.
  if (paused_) pauseStart_ = cycleNow_;
}

void ProcessEngine::WriteTimeLines(const ProcessState& active) {
  if (active.hasTimerStop_) {
    for (size_t i = 0; i < active.timerStop_.size(); ++i) {
      if (!active.timerStop_[i]) continue;
      const int timer = static_cast<int>(i);
      if (!timerRunning_[i]) {
        AutomationLog::WriteLine(platform::StringPrintf("StopTimer %d without StartTimer !!!", timer));
        continue;
      }
      const double seconds = static_cast<double>(cycleNow_ - timerStartTimes_[i]) / 1000.0;
      AutomationLog::WriteLine(platform::StringPrintf(
          "Timer %d: %s. Time: <%7.3f> s (From state <%s> until state <%s>)", timer,
          active.timerNames_[i].c_str(), seconds, timerStartStates_[i].c_str(), active.name_.c_str()));
      // Stopping the timer again without a new start then gives the "without StartTimer" line.
      timerRunning_[i] = false;
      timerStartTimes_[i] = 0;
      timerStartStates_[i].clear();
    }
  }
  if (active.finishLog_) {
    const double seconds = static_cast<double>(cycleNow_ - stateEntryTime_) / 1000.0;
    AutomationLog::WriteLine(platform::StringPrintf("\t%s\tFinished state \"%s\"\tMessage: %s\tTime span(s):\t%7.3f",
                                                    engineName.c_str(), active.name_.c_str(),
                                                    active.finishLogMessage_.c_str(), seconds));
  }
}

void ProcessEngine::Abort() { abortRequest_.store(true); }

// abortHandled_ is a plain bool, so unlike Abort this call needs the owner's serialisation.
void ProcessEngine::ResetAbort() {
  abortRequest_.store(false);
  abortHandled_ = false;
}

bool ProcessEngine::IsAborted() const { return abortRequest_.load(); }

void ProcessEngine::SetPause(bool pause) {
  const int64_t now = platform::GetClock().NowMs();
  if (pause && !paused_) {
    pauseStart_ = now;
  } else if (!pause && paused_) {
    // Closed pauses accumulate here until the next accepted change. Repeating SetPause(true) keeps
    // the first start time.
    finishedPauses_ += std::max<int64_t>(0, now - pauseStart_);
    pausedTime_ = finishedPauses_;
  }
  paused_ = pause;
}

void ProcessEngine::Restart() {
  if (!states_.empty()) currentState_ = 0;
}

std::string ProcessEngine::GetCurrentStateName() const {
  // Also covers the empty table, where index 0 is not below size 0.
  if (static_cast<size_t>(currentState_) >= states_.size()) return {};
  return states_[static_cast<size_t>(currentState_)]->name_;
}
