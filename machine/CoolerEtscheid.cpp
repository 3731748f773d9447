#include "machine/CoolerEtscheid.h"

#include "app/Error.h"

bool CoolerEtscheid::SwitchPower(bool on) {
  if (!on) {
    StartDelayedSwitchOff();
    return true;
  }
  CancelSwitchOff();
  if (!IsLiquidLevelOk()) {
    Error(729, "", Error::FATAL);
    return false;
  }
  SetPower(true);
  return true;
}
