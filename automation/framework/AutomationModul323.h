// AutomationModul323: the module part of the 323 loader and paper gripper: the magazine
// they serve and the family's settings under "Automation\Automation323\"; its cycle
// time is "StateEngineCycleTime[ms]".
//
// Threads: as AutomationModul.
#pragma once
#include "automation/framework/AutomationModul.h"
#include "automation/framework/Magazine.h"

class AutomationModul323 : public AutomationModul {
 public:
  static constexpr const char kKey[] = "Software\\Corvane\\Halvane\\Automation\\Automation323\\";
  static constexpr const char kTimingKey[] = "Software\\Corvane\\Halvane\\Automation\\Automation323\\Timing\\";

  AutomationModul323();
  ~AutomationModul323() override;

  // stateEngineCycleTime.
  int GetZyklusTime() override;

  Magazine& GetMagazine() { return magazine; }
  int GetMaxPaperPickupTrys() const { return maxPaperPickupTrys; }
  int GetUnloaderPlatePickupTime() const { return unloaderPlatePickupTime; }
  int GetVacuumFixPlateTime() const { return vacuumFixPlateTime; }
  int GetMaxPlatePickupTime() const { return maxPlatePickupTime; }

 protected:
  Magazine magazine;
  int maxPaperPickupTrys = 2;
  int unloaderPlatePickupTime = 1000;
  int vacuumFixPlateTime = 1000;
  int maxPlatePickupTime = 4000;
  int stateEngineCycleTime = 50;
};
