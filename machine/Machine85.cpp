#include "machine/Machine85.h"

#include <utility>

#include "app/Error.h"
#include "machine/Flatbed.h"
#include "machine/MachineHeadInterface.h"

Machine85::Machine85(bool firstInitialisation, JobQueue& queue, MachineOptions options, bool calibrate)
    : Machine(firstInitialisation, queue, std::move(options)) {
  SetMachineTypeNumber(0);
  Construction().ReadAutomationType();
  CreateHeads(1, calibrate);
  Construction().CreateAlignmentTester();
  Error(710, "Typ 826", Error::INFO);
}

Machine85::~Machine85() noexcept(false) { EndExposureThread(); }

void Machine85::DoPreCondition() {
  StartHeadsForExposure();
  PlatePreparation how;
  how.jobIdsOnErrors = true;
  PreparePlate(how);
}

void Machine85::DoPostCondition() {
  RunRelease([this] {
    if (Flatbed* flatbed = Construction().GetFlatbedObject()) flatbed->SwitchVacuum(false, 0);
    SetPosition(0, MachineHeadInterface::kNest, true);
    ReleasePreBump();
    SwitchHeadMotorsOff();
    if (CoverInterface* cover = GetCover()) cover->Unlock();
  });
}
