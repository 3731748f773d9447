/*
 * Picks one of two cooler classes from a registry value at construction and passes later calls to
 * it. The choice is made once, so a changed value takes effect only with a new proxy. The
 * forwarding calls test the pointer first and answer false without a cooler.
 */
#include "machine/CoolerProxy.h"

#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "machine/CoolerEtscheid.h"
#include "machine/CoolerRiedel.h"

CoolerProxy::CoolerProxy(IOEngine& engine, platform::DrivePacer& pacer) {
  RegistryAccess registry;
  const std::string key = std::string(kRegistryRootKey) + "Cooler\\";
  if (!registry.ReadDword(key, "CoolerType", type_, true)) {
    type_ = 0;
    registry.WriteDword(key, "CoolerType", 0);
    Error(702, "Cooler\\CoolerType", Error::INFO);
  }
  switch (type_) {
    case 0:
      cooler_ = std::make_unique<CoolerEtscheid>(engine);
      break;
    case 1:
      cooler_ = std::make_unique<CoolerRiedel>(engine, pacer);
      break;
    default:
      // A type such as 2 is refused and not replaced by 0, so that no cooler of another model is
      // switched.
      throw Error(745, "", Error::FATAL);
  }
  if (!cooler_) throw Error(704, "Unable to create cooler object.", Error::FATAL);
}

CoolerProxy::~CoolerProxy() = default;

bool CoolerProxy::SwitchPower(bool on) { return cooler_ && cooler_->SwitchPower(on); }
bool CoolerProxy::IsLiquidLevelOk() { return cooler_ && cooler_->IsLiquidLevelOk(); }
bool CoolerProxy::IsNotError() { return cooler_ && cooler_->IsNotError(); }
bool CoolerProxy::IsPowerOn() { return cooler_ && cooler_->IsPowerOn(); }
