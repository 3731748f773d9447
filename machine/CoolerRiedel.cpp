/*
 * Switches the cooler's power on and blocks until its ready input is set or the time is used up;
 * switching off hands over to the delayed switch-off of the base class.
 */
#include "machine/CoolerRiedel.h"

#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/DrivePacer.h"

CoolerRiedel::CoolerRiedel(IOEngine& engine, platform::DrivePacer& pacer) : CoolerInterface(engine), pacer_(pacer) {
  RegistryAccess registry;
  const std::string key = std::string(kRegistryRootKey) + "Cooler\\";
  uint32_t seconds = 1;
  if (!registry.ReadDwordBounded(key, "Timeout[sec]", seconds, 0, 30)) {
    seconds = 1;
    registry.WriteDword(key, "Timeout[sec]", seconds);
    Error(702, "Timeout[sec]", Error::INFO);
  }
  timeoutSec_ = static_cast<int32_t>(seconds);
}

bool CoolerRiedel::SwitchPower(bool on) {
  if (!on) {
    StartDelayedSwitchOff();
    switchingOn_ = false;
    return true;
  }
  // Comes before the power is set: a switch-off still waiting could otherwise take the power away
  // again.
  CancelSwitchOff();
  switchingOn_ = true;
  SetPower(true);
  const int64_t start = pacer_.NowMs();
  for (;;) {
    if (ReadNotError()) {
      switchingOn_ = false;
      return true;
    }
    // Tested after the input, so a cooler that is ready succeeds even when the time is up.
    if (pacer_.NowMs() - start >= GetMaxSwitchOnTimeMs()) break;
    pacer_.SleepMs(kPollMs);
  }
  Error(746, "", Error::FATAL);
  switchingOn_ = false;
  return false;
}
