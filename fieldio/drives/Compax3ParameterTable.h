// The "Compax3 CAN Motor table": the 31 row definitions of a Compax3 axis's parameter
// table and the process-wide table built from them, which every CanMotor consults.
#pragma once
#include <span>
#include "app/ParameterTable.h"

// The 31 definitions, rows 0 to 30.
std::span<const ParameterDefinition> Compax3ParameterDefinitions();
// The process-wide table named "Compax3 CAN Motor table", built on first use (the
// program's start-up makes that first use). Never changed afterwards; any thread.
const ParameterTable& Compax3MotorTable();
