// CoolerRiedel: the cooler of type 1. After its power comes on it reports readiness on
// "NotError"; SwitchPower(true) waits for it, polling through the pacer, up to
// "MaxSwitchOnTime[ms]". "Timeout[sec]" (0 to 30, default 1) is the grace time of a
// cooler error. Threads: as CoolerInterface; a switch-on blocks its caller.
#pragma once
#include "machine/CoolerInterface.h"

namespace platform {
class DrivePacer;
}

class CoolerRiedel : public CoolerInterface {
 public:
  static constexpr int64_t kPollMs = 100;

  CoolerRiedel(IOEngine& engine, platform::DrivePacer& pacer);

  // On: cancels waiting switch-offs, switches the power on and waits for "NotError";
  // false with 746 FATAL when it does not come in time (the power stays on).
  // IsSwitchingOn is true meanwhile. Off: the delayed switch-off; true.
  bool SwitchPower(bool on) override;
  bool IsNotError() override { return ReadNotError(); }
  int32_t GetTimeout() override { return timeoutSec_; }

 private:
  platform::DrivePacer& pacer_;
  int32_t timeoutSec_ = 1;
};
