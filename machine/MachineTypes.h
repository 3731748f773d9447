// MachineTypes: registers the machine classes of this subsystem with a machine factory
// under the names of MachineFactory::ClassName (Machine85, Machine564F, Machine66X6,
// Machine564F9, Machine6663F9, Machine68XXF9, MachineSMTest), so that the GUI's Init
// and the motor test's re-initialisation build them. program/ calls it at start-up. A
// class that already has a builder keeps it (a test registers its fake first).
//
// options, when given, makes the MachineOptions of every machine built (the simulated
// machine hands in its engine and pacer); empty: the production defaults.
#pragma once
#include <functional>

#include "machine/MachineOptions.h"

class MachineFactory;

void RegisterMachineTypes(MachineFactory& factory, std::function<MachineOptions()> options = {});
