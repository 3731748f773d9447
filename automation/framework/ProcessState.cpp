/*
 * Collects the configuration of one step-program state: callbacks, successor names, timers and
 * messages. The setters store what they are given for the engine, a friend that reads the private
 * fields directly. Successor names go through one helper that refuses a second definition, while
 * callbacks and messages are simply overwritten. Nothing here runs a callback or resolves a name
 * to an index.
 */
#include "automation/framework/ProcessState.h"

#include <utility>

#include "app/Error.h"

namespace {

constexpr int32_t kBuildError = 2029;

// A successor is named once; empty means "not named" (the link default).
void NameOnce(std::string& slot, std::string name, const char* refusal) {
  // The check comes before the move, so a refused call leaves the first name intact. Storing an
  // empty name keeps the slot open, and a later call can still fill it.
  if (!slot.empty()) throw Error(kBuildError, refusal, Error::FATAL);
  slot = std::move(name);
}

}  // namespace

ProcessState::ProcessState(std::string name, int number, bool leaveWhilePaused)
    : number_(number), name_(std::move(name)), leaveWhilePaused_(leaveWhilePaused) {}

void ProcessState::SetAction(Action action) { action_ = std::move(action); }
void ProcessState::SetSwitchCondition(SwitchCondition condition) { switchCondition_ = std::move(condition); }
void ProcessState::SetCondition(Condition condition) { condition_ = std::move(condition); }
void ProcessState::SetOnTrue(Action action) { onTrue_ = std::move(action); }
void ProcessState::SetOnFalse(Action action) { onFalse_ = std::move(action); }

void ProcessState::AddTrueNextState(std::string name) {
  NameOnce(trueNextName_, std::move(name), "Adding TrueNextState failed, double defined !!");
}

void ProcessState::AddFalseNextState(std::string name) {
  NameOnce(falseNextName_, std::move(name), "Adding FalseNextState failed, double defined !!");
}

void ProcessState::AddSwitchNextState(std::string name, int index) {
  if (index < 0 || index >= kSwitchCount) return;
  NameOnce(switchNextNames_[static_cast<size_t>(index)], std::move(name),
           "Adding SwitchNextState failed, double defined !!");
}

void ProcessState::AddInterrupt(Condition interrupt, std::string name) {
  // Naming comes first because it can throw: a refused second interrupt must not replace the
  // condition that belongs to the first name. AddErrorState keeps the same order for its time-out.
  NameOnce(interruptNextName_, std::move(name), "Adding Interrupt to State failed, double defined !!");
  interrupt_ = std::move(interrupt);
}

void ProcessState::AddErrorState(uint32_t timeoutMs, std::string name) {
  NameOnce(errorNextName_, std::move(name), "Adding ErrorState failed, double defined !!");
  // A stored 0 would look the same as a state that never had an error successor, since 0 is the
  // field's initial value.
  timeoutMs_ = timeoutMs == 0 ? 1 : timeoutMs;
}

void ProcessState::StartTimer(int timer) {
  if (timer < 0 || timer >= kTimerCount) return;
  timerStart_[static_cast<size_t>(timer)] = true;
  hasTimerStart_ = true;
}

void ProcessState::StopTimer(int timer, std::string timerName) {
  if (timer < 0 || timer >= kTimerCount) return;
  timerStop_[static_cast<size_t>(timer)] = true;
  // The name is kept under the timer's own number, so stopping timer 3 twice keeps the later name.
  timerNames_[static_cast<size_t>(timer)] = std::move(timerName);
  hasTimerStop_ = true;
}

void ProcessState::SetMessage(int32_t code, std::string text, int32_t level) {
  message_ = Message{code, level, std::move(text)};
}

void ProcessState::SetTimeoutMessage(int32_t code, std::string text, int32_t level) {
  timeoutMessage_ = Message{code, level, std::move(text)};
}

void ProcessState::SetFalseMessage(int32_t code, std::string text, int32_t level) {
  falseMessage_ = Message{code, level, std::move(text)};
}

void ProcessState::SetTrueMessage(int32_t code, std::string text, int32_t level) {
  trueMessage_ = Message{code, level, std::move(text)};
}

void ProcessState::SetLogMessage(std::string message) {
  finishLog_ = true;
  finishLogMessage_ = std::move(message);
}
