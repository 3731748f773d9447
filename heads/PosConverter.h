// PosConverter: the small object a head hands to its hardware manager, so that the XY
// drive converts its targets without knowing the head. Each operation forwards to the
// target (the head's own PosConvertInterface). A converter without a target throws
// Error 2040 FATAL from every operation.
//
// Threads: as the target.
#pragma once
#include "exposure_hw/PosConvertInterface.h"

class PosConverter : public PosConvertInterface {
 public:
  // REQUIRES: the target outlives the converter. Null is allowed (see above).
  explicit PosConverter(PosConvertInterface* target) : target_(target) {}

  void ToHeadCoordinates(int32_t x, int32_t y, int32_t& headX, int32_t& headY) override;
  void ToMotorCoordinates(double x, double y, double& motorX, double& motorY) override;
  void ToMotorCoordinates(int32_t x, int32_t y, int32_t& motorX, int32_t& motorY) override;

 private:
  PosConvertInterface& Target();

  PosConvertInterface* const target_;
};
