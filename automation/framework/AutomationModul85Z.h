// AutomationModul85Z: the module part of the 85Z loaders, wagons and unloader: the
// magazine whose cassettes they serve, the family's settings under
// "Automation\Automation85Z\", the docks of the current jobs and which of the two
// loading modules work for them.
//
// Threads: as AutomationModul (scan thread or under the automation lock).
#pragma once
#include <cstdint>

#include "app/JobList.h"
#include "automation/framework/AutomationModul.h"
#include "automation/framework/Magazine.h"

class AutomationModul85Z : public AutomationModul {
 public:
  static constexpr const char kKey[] = "Software\\Corvane\\Halvane\\Automation\\Automation85Z\\";
  static constexpr const char kTimingKey[] = "Software\\Corvane\\Halvane\\Automation\\Automation85Z\\Timing\\";

  AutomationModul85Z();
  ~AutomationModul85Z() override;

  // Sets the two head flags by the modules the magazine names for the jobs, and
  // reports the selection (2029 AUTOMATION).
  virtual void SelectAutomationModules(JobList jobs);
  // usedDocks = bit (dockpoint mod 32) of every job with a dock; returns it.
  int CalculateUsedDocks(JobList jobs);
  bool ContainsPanoramaJob(JobList jobs);
  bool ContainsLargePanoramaJob(JobList jobs);

  Magazine& GetMagazine() { return magazine; }
  int GetUsedDocks() const { return usedDocks; }
  void SetUsedDocks(int docks) { usedDocks = docks; }
  bool IsFirstHeadWorking() const { return firstHeadWorking; }
  bool IsSecondHeadWorking() const { return secondHeadWorking; }
  void SetFirstHeadWorking(bool on) { firstHeadWorking = on; }
  void SetSecondHeadWorking(bool on) { secondHeadWorking = on; }
  int GetPanoramaProgram() const { return panoramaProgram; }
  int GetLargePanoramaProgram() const { return largePanoramaProgram; }
  int GetMaxPaperPickupTrys() const { return maxPaperPickupTrys; }
  int GetBeltRunTime() const { return beltRunTime; }  // tenths of a second
  int GetUnloaderPlatePickupTime() const { return unloaderPlatePickupTime; }
  int GetVacuumFixPlateTime() const { return vacuumFixPlateTime; }
  int GetMaxPlatePickupTime() const { return maxPlatePickupTime; }

 protected:
  Magazine magazine;
  int panoramaProgram = 2;
  int largePanoramaProgram = 3;
  int usedDocks = 0;
  int maxPaperPickupTrys = 2;
  int beltRunTime = 120;
  int unloaderPlatePickupTime = 1000;
  int vacuumFixPlateTime = 1000;
  int maxPlatePickupTime = 4000;
  bool firstHeadWorking = false;
  bool secondHeadWorking = false;
};
