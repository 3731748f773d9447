#include "machine/Machine564F.h"

#include <utility>

#include "app/Error.h"

Machine564F::Machine564F(bool firstInitialisation, JobQueue& queue, MachineOptions options)
    : Machine85(firstInitialisation, queue, std::move(options), true) {
  SetMachineTypeNumber(6);
  Error(710, "Typ 526", Error::INFO);
}

Machine564F::~Machine564F() noexcept(false) { EndExposureThread(); }
