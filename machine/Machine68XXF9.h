// Machine68XXF9: Machine6663F9 with a blow-off of the plate after the exposure: before
// the cover opens, air is blown under a plate whose type is neither inverted nor marked
// by bit 1 of its plate-type flags, for the blow-off time ("BlowAirTime[ms]", at most
// 30000; 0 never blows).
#pragma once
#include <cstdint>

#include "machine/Machine6663F9.h"

class Machine68XXF9 : public Machine6663F9 {
 public:
  static constexpr uint32_t kDefaultBlowAirMs = 1000;
  static constexpr uint32_t kMaxBlowAirMs = 30000;

  // Machine6663F9, then the blow-off time (missing: 1000 written back with 702 WARNING;
  // above 30000: 743 WARNING and 30000) and 710 "Typ 6829/6329".
  Machine68XXF9(bool firstInitialisation, JobQueue& queue, MachineOptions options = {});
  ~Machine68XXF9() noexcept(false) override;

  // As Machine6663F9's release, with the blow-off between the motors and the cover.
  void DoPostCondition() override;
  uint32_t GetBlowAirTimeMs() const { return blowAirMs_; }

 private:
  void BlowOffPlate();

  uint32_t blowAirMs_ = kDefaultBlowAirMs;
};
