// PosConvertInterface: a head's conversion between head coordinates, in which every
// position of the system is given, and the coordinates of the head's X and Y motors
// (motor = head + relocation + relocation offset). The head of heads/ implements it and
// hands it out through its PosConverter; the XY drive holds it without owning it and
// converts each target just before it goes to the axes. Called from the XY drive's
// command thread, the hardware manager's thread and the head's threads; implementations
// read only values fixed at construction.
#pragma once
#include <cstdint>

class PosConvertInterface {
 public:
  virtual ~PosConvertInterface() = default;
  // A motor reading (micrometres) into head coordinates.
  virtual void ToHeadCoordinates(int32_t x, int32_t y, int32_t& headX, int32_t& headY) = 0;
  // A target with fractions (the strip moves) into motor coordinates.
  virtual void ToMotorCoordinates(double x, double y, double& motorX, double& motorY) = 0;
  // A target in whole micrometres (position records) into motor coordinates.
  virtual void ToMotorCoordinates(int32_t x, int32_t y, int32_t& motorX, int32_t& motorY) = 0;
};
