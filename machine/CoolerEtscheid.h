// CoolerEtscheid: the cooler of type 0. It switches on only with enough liquid and has
// no readiness input (IsNotError is always true). Threads: as CoolerInterface.
#pragma once
#include "machine/CoolerInterface.h"

class CoolerEtscheid : public CoolerInterface {
 public:
  explicit CoolerEtscheid(IOEngine& engine) : CoolerInterface(engine) {}

  // On: cancels waiting switch-offs; with the liquid level set switches the power on
  // and answers true, else reports 729 FATAL and answers false, the power as it was.
  // Off: the delayed switch-off; true.
  bool SwitchPower(bool on) override;
  bool IsNotError() override { return true; }
  int32_t GetTimeout() override { return 30; }
};
