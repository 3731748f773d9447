// CoolerProxy: the machine's cooler: creates the configured model ("CoolerType" under
// "Cooler\": 0 CoolerEtscheid, 1 CoolerRiedel) and forwards to it, so that callers need
// not test for a missing cooler. One per machine. Threads: as CoolerInterface.
#pragma once
#include <memory>

#include "app/interfaces/CoolerProxyInterface.h"
#include "machine/CoolerInterface.h"

class IOEngine;
namespace platform {
class DrivePacer;
}

class CoolerProxy : public CoolerProxyInterface {
 public:
  // Reads "CoolerType" (missing: 0 written back, 702 INFO) and creates the cooler; any
  // other type throws 745 FATAL. pacer paces the switch-on wait of the second type.
  CoolerProxy(IOEngine& engine, platform::DrivePacer& pacer);
  ~CoolerProxy() override;
  CoolerProxy(const CoolerProxy&) = delete;
  CoolerProxy& operator=(const CoolerProxy&) = delete;

  // Each the cooler's; false without a cooler.
  bool SwitchPower(bool on) override;
  bool IsLiquidLevelOk();
  bool IsNotError();
  bool IsPowerOn();

  // The cooler itself (the health watch asks it for IsSwitchingOn and GetTimeout).
  CoolerInterface* GetCooler() const { return cooler_.get(); }
  uint32_t GetCoolerType() const { return type_; }

 private:
  std::unique_ptr<CoolerInterface> cooler_;
  uint32_t type_ = 0;
};
