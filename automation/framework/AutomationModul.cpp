/*
 * Keeps one module's state machine and writes a log line when a state is left. ChangeState is the
 * logged way from state to state: it times the old state from stateEntryTime, then stores the new
 * command and state and restarts the time. The four texts are guarded by textMutex_; the other
 * fields have no lock here, so callers must keep to the scan thread or the automation lock. The
 * switches are read once, at construction.
 */
#include "automation/framework/AutomationModul.h"

#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "automation/framework/AutomationLog.h"
#include "automation/framework/AutomationSettings.h"
#include "platform/Clock.h"
#include "platform/StringFormat.h"

AutomationModul::AutomationModul() {
  // One clock reading serves both stamps, so the first ChangeState measures from construction.
  pacingTime = stateEntryTime = platform::GetClock().NowMs();
  RegistryAccess registry;
  simulatePlates = automation_settings::ReadSwitch(registry, AutomationLog::kKey, "SimulatePlates[bool]");
  logAutomationTime = automation_settings::ReadSwitch(registry, AutomationLog::kKey, "LogAutomationTime[bool]");
  logAllStateTimes = AutomationLog::ReadLogAllStateTimes();
}

AutomationModul::~AutomationModul() = default;

// Writes the fields directly, so no log line appears; command2, the texts and stateEntryTime keep
// their values.
void AutomationModul::Reinit() {
  command = automation_codes::kNoCommand;
  state = automation_codes::kStateReset;
  fastCycle = false;
}

int AutomationModul::GetZyklusTime() { return cycleTime > 0 ? cycleTime : 100; }

std::string AutomationModul::GetStateDescription() {
  // The returned copy is made before the lock is released.
  std::lock_guard lock(textMutex_);
  return stateDescription_;
}

std::string AutomationModul::GetStateCondition() {
  std::lock_guard lock(textMutex_);
  return stateCondition_;
}

std::string AutomationModul::GetProgramName() {
  std::lock_guard lock(textMutex_);
  return programName_;
}

std::string AutomationModul::GetModuleName() {
  std::lock_guard lock(textMutex_);
  return moduleName_;
}

std::string AutomationModul::GetStateText(int) { return {}; }

void AutomationModul::SetStateDescription(std::string text) {
  std::lock_guard lock(textMutex_);
  stateDescription_ = std::move(text);
}

void AutomationModul::SetStateCondition(std::string text) {
  std::lock_guard lock(textMutex_);
  stateCondition_ = std::move(text);
}

void AutomationModul::SetProgramName(std::string text) {
  std::lock_guard lock(textMutex_);
  programName_ = std::move(text);
}

void AutomationModul::SetModuleName(std::string text) {
  std::lock_guard lock(textMutex_);
  moduleName_ = std::move(text);
}

// Assigns the members itself because textMutex_ is not recursive: calling the single setters under
// this lock would block.
void AutomationModul::SetTexts(std::string program, std::string description, std::string condition) {
  std::lock_guard lock(textMutex_);
  programName_ = std::move(program);
  stateDescription_ = std::move(description);
  stateCondition_ = std::move(condition);
}

void AutomationModul::ChangeState(int newCommand, int newState, bool keep) {
  if (keep) return;
  const int64_t now = platform::GetClock().NowMs();
  // Suppresses the log line only; the steps below still run, so the entry time restarts and the
  // condition is cleared.
  const bool errorToError = state == automation_codes::kStateError && newState == automation_codes::kStateError;
  if (logAllStateTimes && !errorToError) {
    // The 64-bit clock: no wrap however long a state lasts.
    const double seconds = static_cast<double>(now - stateEntryTime) / 1000.0;
    AutomationLog::WriteLine(platform::StringPrintf(
        " %s program: %s. Leaving state: %d \"%s\" after time: <%7.3f> s (Current command: %d Next state: %d "
        "\"%s\")",
        GetModuleName().c_str(), GetProgramName().c_str(), state, GetStateText(state).c_str(), seconds, newCommand,
        newState, GetStateText(newState).c_str()));
  }
  // Must follow the log line, which still needs the old state and entry time.
  command = newCommand;
  state = newState;
  fastCycle = false;
  stateEntryTime = now;
  // The condition belongs to the state just left; description and program name stay until they are
  // set again.
  SetStateCondition({});
}

void WriteTrace(AutomationModul& module, std::string_view text) {
  Error(2029, module.GetJobIDs(), std::string(text), Error::AUTOMATION);
}
