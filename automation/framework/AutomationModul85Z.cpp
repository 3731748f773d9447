/*
 * Loads the family's settings at construction and derives from a job list what the loaders need to
 * know: which of the two heads work, which docks are in use and whether panorama plates are among
 * the jobs. Each method walks its own snapshot of the list. The head flags and usedDocks stay in
 * the object between calls, so their getters give the result of the last calculation.
 */
#include "automation/framework/AutomationModul85Z.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "automation/framework/AutomationSettings.h"

using automation_settings::ReadBounded;
using automation_settings::ReadValue;

AutomationModul85Z::AutomationModul85Z() {
  RegistryAccess registry;
  panoramaProgram = static_cast<int>(ReadValue(registry, kKey, "PanoramaProgram[ID]", 2));
  largePanoramaProgram = static_cast<int>(ReadValue(registry, kKey, "LargePanoramaProgram[ID]", 3));
  maxPaperPickupTrys = static_cast<int>(ReadValue(registry, kKey, "maxPaperPickupTrys", 2));
  maxPlatePickupTime = static_cast<int>(ReadBounded(registry, kTimingKey, "MaxPlatePickupTime[ms]", 4000, 4000, 60000));
  unloaderPlatePickupTime =
      static_cast<int>(ReadBounded(registry, kTimingKey, "UnloaderPlatePickupTime[ms]", 1000, 0, 60000));
  // Read in seconds, from 10 to 600, and kept in tenths: the default 12 becomes 120.
  beltRunTime = static_cast<int>(ReadBounded(registry, kTimingKey, "Belt Run Time[sec]", 12, 10, 600)) * 10;
  vacuumFixPlateTime = static_cast<int>(ReadBounded(registry, kTimingKey, "Vacuum Fix Plate Time[ms]", 1000, 0, 60000));
}

AutomationModul85Z::~AutomationModul85Z() = default;

// Flags are collected in locals and only ever switched on, so the order of jobs does not matter:
// one job for module 0 and one for module 1 select both.
void AutomationModul85Z::SelectAutomationModules(JobList jobs) {
  bool first = false;
  bool second = false;
  const std::vector<EXPOSUREJOBSTRUCT> list = jobs.Snapshot();
  for (const EXPOSUREJOBSTRUCT& job : list) {
    switch (magazine.GetAutomationModuleForJob(job)) {
      // An unknown module is traced and then treated as needing both heads.
      case -1:
        Error(2029, GetJobIDs(), "AUTO85Z_UnknownModul", Error::AUTOMATION);
        first = second = true;
        break;
      case 0:
        first = true;
        break;
      case 1:
        second = true;
        break;
      case 2:
      case 3:
        first = second = true;
        break;
      // Other numbers select nothing; a list holding only a job for module 5 ends with both flags
      // false.
      default:
        break;
    }
  }
  // An empty list keeps an earlier selection, and selects both heads if there was none.
  if (!list.empty()) {
    firstHeadWorking = first;
    secondHeadWorking = second;
  } else if (!firstHeadWorking && !secondHeadWorking) {
    firstHeadWorking = secondHeadWorking = true;
  }
  const char* text = firstHeadWorking && secondHeadWorking ? "First and second automation module selected."
                     : firstHeadWorking                    ? "First automation module selected."
                     : secondHeadWorking                   ? "Second automation module selected."
                                                           : "No automation module selected.";
  Error(2029, GetJobIDs(), text, Error::AUTOMATION);
}

int AutomationModul85Z::CalculateUsedDocks(JobList jobs) {
  int docks = 0;
  for (const EXPOSUREJOBSTRUCT& job : jobs.Snapshot()) {
    // A negative dockpoint is a job without a dock; it would give a negative shift.
    if (job.dockpoint < 0) continue;
    // Docks 0 and 3 give 1 | 8 = 9. Dock 35 shares bit 3 with dock 3, since 35 % 32 = 3. The shift
    // is unsigned so that bit 31 can be formed.
    docks |= static_cast<int>(1u << (job.dockpoint % 32));
  }
  // Replaces the former mask, so an empty list leaves 0.
  usedDocks = docks;
  return usedDocks;
}

// Large panorama counts as panorama too; the reverse does not hold in the next method.
bool AutomationModul85Z::ContainsPanoramaJob(JobList jobs) {
  for (const EXPOSUREJOBSTRUCT& job : jobs.Snapshot())
    if (job.autoProgram == panoramaProgram || job.autoProgram == largePanoramaProgram) return true;
  return false;
}

bool AutomationModul85Z::ContainsLargePanoramaJob(JobList jobs) {
  for (const EXPOSUREJOBSTRUCT& job : jobs.Snapshot())
    if (job.autoProgram == largePanoramaProgram) return true;
  return false;
}
