#include "machine/Machine66X6.h"

#include <utility>

#include "app/Error.h"

Machine66X6::Machine66X6(bool firstInitialisation, JobQueue& queue, MachineOptions options)
    : AutoCoverMachine<Machine564F>(firstInitialisation, queue, std::move(options)) {
  SetMachineTypeNumber(15);
  Error(710, "Typ 66X6", Error::INFO);
}

Machine66X6::~Machine66X6() noexcept(false) { EndExposureThread(); }
