#include "machine/Machine564F9.h"

#include <utility>

#include "app/Error.h"
#include "app/interfaces/IAlignmentTester.h"
#include "machine/Flatbed.h"

Machine564F9::Machine564F9(bool firstInitialisation, JobQueue& queue, MachineOptions options, bool calibrate)
    : Machine(firstInitialisation, queue, std::move(options)) {
  SetMachineTypeNumber(7);
  Construction().ReadAutomationType();
  CreateHeads(2, calibrate);
  Construction().CreateAlignmentTester();
  Error(710, "Typ 829/529", Error::INFO);
}

Machine564F9::~Machine564F9() noexcept(false) { EndExposureThread(); }

void Machine564F9::DoPreCondition() {
  StartHeadsForExposure();
  RequireManualMode("DoPreCondition");
  PlatePreparation how;
  how.judgedJobs = true;
  how.jobIdsOnCover = true;
  how.jobIdsOnErrors = true;
  PreparePlate(how);
}

void Machine564F9::DoPostCondition() {
  RunRelease([this] {
    if (IAlignmentTester* tester = GetAlignmentTester()) tester->RunRemainingTests();
    RequireManualMode("DoPostCondition");
    if (Flatbed* flatbed = Construction().GetFlatbedObject()) flatbed->SwitchVacuum(false, 0);
    NestHeads();
    ReleasePreBump();
    SwitchHeadMotorsOff();
    if (CoverInterface* cover = GetCover()) cover->Unlock();
  });
}

void Machine564F9::OffInCaseOfChaos() { OffInCaseOfChaosWithoutShutters(); }
