/*
 * Loads the pickup, vacuum and cycle settings once at construction, so a later registry change
 * needs a new object.
 */
#include "automation/framework/AutomationModul323.h"

#include "app/RegistryAccess.h"
#include "automation/framework/AutomationSettings.h"

using automation_settings::ReadBounded;
using automation_settings::ReadValue;

AutomationModul323::AutomationModul323() {
  RegistryAccess registry;
  maxPaperPickupTrys = static_cast<int>(ReadValue(registry, kKey, "maxPaperPickupTrys", 2));
  maxPlatePickupTime = static_cast<int>(ReadBounded(registry, kTimingKey, "MaxPlatePickupTime[ms]", 4000, 4000, 60000));
  unloaderPlatePickupTime =
      static_cast<int>(ReadBounded(registry, kTimingKey, "UnloaderPlatePickupTime[ms]", 1000, 0, 60000));
  // The last three numbers are default, minimum and maximum: a stored 5 is used as 10.
  stateEngineCycleTime = static_cast<int>(ReadBounded(registry, kTimingKey, "StateEngineCycleTime[ms]", 50, 10, 500));
  vacuumFixPlateTime = static_cast<int>(ReadBounded(registry, kTimingKey, "Vacuum Fix Plate Time[ms]", 1000, 0, 60000));
}

AutomationModul323::~AutomationModul323() = default;

// Replaces the base rule, so SetCycleTime has no effect on this result.
int AutomationModul323::GetZyklusTime() { return stateEngineCycleTime; }
