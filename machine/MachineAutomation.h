// MachineAutomation: the automation an automated machine type holds, seen only as the
// interface the type uses (Automation564Interface, Automation85ZInterface, ...,
// AutomationUnloaderInterface). It is made during the type's construction by the maker
// registered for that interface (AutomationMakers, handed in as MachineOptions::
// automations), with the machine's IOEngine, Developer, services port and reply
// interface.
//
// A member of the machine type, so that it is made after the base built the parts. Its
// destruction first ends the machine's threads (the automatic start, the health watch,
// the exposure thread and post-handling, as every type's destructor does first), then
// destroys the automation: none of those threads calls it any more, and the parts it
// uses still exist (they go with the base, after it). A type that stops its automation
// at shut-down (StopAutomation, SetAutoMode(0)) does so in its destructor's body.
//
// Construct and destroy on the thread that builds and deletes the machine; which threads
// may call the automation is its own contract.
#pragma once
#include <memory>

#include "app/Error.h"
#include "machine/AutomationMakers.h"
#include "machine/Machine.h"

template <class Automation>
class MachineAutomation {
 public:
  // Throws 700 FATAL "no automation maker" when the options brought no maker for the
  // interface or it made none (the builders of WithAutomation build no such type), 10001
  // FATAL for a machine built from parts; the maker's errors pass out.
  explicit MachineAutomation(Machine& machine) : machine_(machine) {
    MachineConstruction& construction = machine.Construction();
    const AutomationMakers* makers = construction.GetAutomationMakers();
    if (makers != nullptr) automation_ = makers->template Make<Automation>(construction.GetAutomationContext());
    if (!automation_) throw Error(700, "no automation maker", Error::FATAL);
  }
  ~MachineAutomation() noexcept(false) {
    machine_.Construction().EndThreadsBeforeAutomation();
    automation_.reset();
  }
  MachineAutomation(const MachineAutomation&) = delete;
  MachineAutomation& operator=(const MachineAutomation&) = delete;

  Automation& operator*() const { return *automation_; }
  Automation* operator->() const { return automation_.get(); }
  Automation& Get() const { return *automation_; }

 private:
  Machine& machine_;
  std::unique_ptr<Automation> automation_;
};
