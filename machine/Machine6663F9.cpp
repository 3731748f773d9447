#include "machine/Machine6663F9.h"

#include <utility>

#include "app/Error.h"

Machine6663F9::Machine6663F9(bool firstInitialisation, JobQueue& queue, MachineOptions options)
    : AutoCoverMachine<Machine564F9>(firstInitialisation, queue, std::move(options)) {
  SetMachineTypeNumber(5);
  Error(710, "Typ 66X9", Error::INFO);
}

Machine6663F9::~Machine6663F9() noexcept(false) { EndExposureThread(); }
