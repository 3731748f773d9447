// UnloaderTestMachine: a test-only automated machine type for the automation seam: the
// hand-loaded plate machine (Machine85) holding the unloader automation the maker
// registered for AutomationUnloaderInterface makes, and stopping it at shut-down as the
// unloader machines stop theirs. RegisterUnloaderTestMachine gives it the builder of the
// table's row "Machine85Unloader" (MachineType 0, AutomationType 1) (header-only).
#pragma once
#include <functional>
#include <memory>
#include <utility>

#include "app/MachineFactory.h"
#include "automation/framework/AutomationUnloaderInterface.h"
#include "machine/Machine85.h"
#include "machine/MachineAutomation.h"
#include "machine/MachineTypes.h"

class UnloaderTestMachine : public Machine85 {
 public:
  UnloaderTestMachine(bool firstInitialisation, JobQueue& jobs, MachineOptions options, bool calibrate)
      : Machine85(firstInitialisation, jobs, std::move(options), calibrate), automation_(*this) {}
  // No state of its own beside the automation, whose holder ends the machine's threads
  // before it goes (so the seam's tests see that order come from the holder).
  ~UnloaderTestMachine() noexcept(false) override { automation_->StopAutomation(); }

  AutomationUnloaderInterface& Automation() { return *automation_; }

 private:
  MachineAutomation<AutomationUnloaderInterface> automation_;
};

inline void RegisterUnloaderTestMachine(MachineFactory& factory, std::function<MachineOptions()> options) {
  factory.Register("Machine85Unloader",
                   WithAutomation<AutomationUnloaderInterface>(
                       std::move(options),
                       [](bool first, JobQueue& jobs, bool calibrate,
                          MachineOptions made) -> std::unique_ptr<MachineInterface> {
                         return std::make_unique<UnloaderTestMachine>(first, jobs, std::move(made), calibrate);
                       }));
}
