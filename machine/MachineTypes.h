// MachineTypes: registers the machine classes of this subsystem with a machine factory
// under the names of MachineFactory::ClassName (Machine85, Machine564F, Machine66X6,
// Machine564F9, Machine6663F9, Machine68XXF9, MachineSMTest), so that the GUI's Init
// and the motor test's re-initialisation build them. program/ calls it at start-up. A
// class that already has a builder keeps it (a test registers its fake first).
//
// options, when given, makes the MachineOptions of every machine built (the simulated
// machine hands in its engine and pacer); empty: the production defaults.
//
// WithAutomation makes the builder of an automated machine type, which holds the
// automation behind the interface Automation (MachineAutomation): when the options bring
// no maker for it, nothing is built and the factory answers 700 with the class name, as
// for a class without a builder. build gets the options with the makers.
#pragma once
#include <functional>
#include <memory>
#include <utility>

#include "app/MachineFactory.h"
#include "machine/AutomationMakers.h"
#include "machine/MachineOptions.h"

void RegisterMachineTypes(MachineFactory& factory, std::function<MachineOptions()> options = {});

template <class Automation>
MachineFactory::MachineBuilder WithAutomation(
    std::function<MachineOptions()> options,
    std::function<std::unique_ptr<MachineInterface>(bool firstMachine, JobQueue& jobs, bool calibrate,
                                                    MachineOptions options)>
        build) {
  return [options = std::move(options), build = std::move(build)](
             bool first, JobQueue& jobs, bool calibrate) -> std::unique_ptr<MachineInterface> {
    MachineOptions made = options ? options() : MachineOptions{};
    if (made.automations == nullptr || !made.automations->template Has<Automation>()) return nullptr;
    return build(first, jobs, calibrate, std::move(made));
  };
}
