#include "machine/Machine68XXF9.h"

#include <string>
#include <utility>

#include "app/Error.h"
#include "app/JobList.h"
#include "app/RegistryAccess.h"
#include "heads/judges/JobJudgeSCR.h"
#include "machine/Flatbed.h"
#include "platform/DrivePacer.h"

namespace {

constexpr const char kBlowAirKey[] = "Automation\\Veltrum68XX\\";
constexpr const char kBlowAirValue[] = "BlowAirTime[ms]";
// Inverted plates and those of flag bit 1 must not be lifted by air.
constexpr uint8_t kNoBlowFlags = 0x3;

}  // namespace

Machine68XXF9::Machine68XXF9(bool firstInitialisation, JobQueue& queue, MachineOptions options)
    : Machine6663F9(firstInitialisation, queue, std::move(options)) {
  const std::string key = std::string(kRegistryRootKey) + kBlowAirKey;
  RegistryAccess registry;
  uint32_t value = kDefaultBlowAirMs;
  if (!registry.ReadDword(key, kBlowAirValue, value, true)) {
    value = kDefaultBlowAirMs;
    registry.WriteDword(key, kBlowAirValue, value);
    Error(702, key + kBlowAirValue, Error::WARNING);
  }
  if (value > kMaxBlowAirMs) {
    Error(Error::WARNING, 743, -1, "The value %i for %s%s is to high. The maximum for %s is 30000.",
          static_cast<int>(value), key.c_str(), kBlowAirValue, kBlowAirValue);
    value = kMaxBlowAirMs;
  }
  blowAirMs_ = value;
  SetMachineTypeNumber(9);
  Error(710, "Typ 6829/6329", Error::INFO);
}

Machine68XXF9::~Machine68XXF9() noexcept(false) { EndExposureThread(); }

void Machine68XXF9::DoPostCondition() {
  ReleaseWithAutoCover(CoverUnit().Drive(), [this] { BlowOffPlate(); });
}

void Machine68XXF9::BlowOffPlate() {
  Flatbed* flatbed = Construction().GetFlatbedObject();
  if (blowAirMs_ == 0 || flatbed == nullptr) return;
  JobList jobs;
  if (JobJudgeSCR* judge = Construction().GetJobJudge()) judge->GetJobsForHeads(jobs, true);
  for (const EXPOSUREJOBSTRUCT& job : jobs.Snapshot())
    if ((job.plateTypeFlag & kNoBlowFlags) != 0) return;
  flatbed->StartBlowAir(false);
  // The air goes off however the wait ends (an exit request too).
  struct AirOff {
    Flatbed& flatbed;
    ~AirOff() { flatbed.StopBlowAir(); }
  } airOff{*flatbed};
  Pacer().SleepMs(blowAirMs_);
}
