// PosConvertInterface: a head's position converter (the head of heads/ implements it).
// It turns strip coordinates and the coordinates of position records, both in head
// micrometres, into the drive coordinates of the head's X and Y axes. The XY drive of
// the head holds it without owning it; it is called from the XY drive's command thread,
// the hardware manager's thread and the head's threads, one at a time.
#pragma once
#include <cstdint>

class PosConvertInterface {
 public:
  virtual ~PosConvertInterface() = default;
  // Strip coordinates (the strip's X and a Y of its movement).
  virtual void ConvertStripToDrive(double x, double y, double& driveX, double& driveY) = 0;
  // A position record's X and Y.
  virtual void ConvertPositionToDrive(int32_t x, int32_t y, int32_t& driveX, int32_t& driveY) = 0;
};
