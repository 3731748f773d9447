// HeadPositions: a head's named positions, the ranges of its two axes and the offsets
// between head and motor coordinates, all read once from the head's area key
// "Area\Heads\FirstHead\" (or "SecondHead\") below the root key. It is the table behind
// ExposureHead::GetCoordinates and the head's PosConvertInterface:
//   motor = head + relocation + relocation offset, per axis.
//
// Values (text, signed decimal integers, parsed like the Windows atol), in reading order:
//   "MotorX\", "MotorY\"            "Max[um]", "Min[um]"   required
//   "Relocation\", "RelocationOffset\", "Park\", "Nest\", "LampChangePos\"
//                                   "X[um]", "Y[um]"       required
//   "UnloaderDropPos\"              "X[um]", "Y[um]"       missing: Nest X / Nest Y
//   "UnloaderGrabPos\"              "X[um]", "Y[um]"       missing: MotorX max / Nest Y
//   "LoadPos\"                      "X[um]", "Y[um]"       missing: Nest X / Nest Y
// A missing required value throws Error 402 FATAL (key and value name); a missing
// optional one is reported as 402 WARNING and its default written back as decimal text.
//
// Position ids: 0 Nest, 1 Park, 2 load, 3 Nest again, 4 lamp change, 7 far corner of the
// axis ranges (X max, Y max), 8 near corner (X min, Y min), 9 unloader drop, 10 unloader
// grab. 5, 6 and any other id are not defined.
//
// Read-only after construction: any thread may look up and convert without a lock.
// Conversions wrap like 32-bit two's-complement arithmetic, so a motor reading converted
// to head coordinates and back is always the reading it started from.
#pragma once
#include <cstdint>
#include <string>
#include "exposure_hw/PosConvertInterface.h"

class HeadPositions : public PosConvertInterface {
 public:
  static constexpr int kNest = 0;
  static constexpr int kPark = 1;
  static constexpr int kLoadPosition = 2;
  static constexpr int kNestAgain = 3;
  static constexpr int kLampChange = 4;
  static constexpr int kFarCorner = 7;
  static constexpr int kNearCorner = 8;
  static constexpr int kUnloaderDrop = 9;
  static constexpr int kUnloaderGrab = 10;

  struct Point {
    int32_t x = 0;
    int32_t y = 0;
  };
  struct Range {
    int32_t min = 0;
    int32_t max = 0;
  };

  // head 0 or 1; another id throws Error 400 FATAL. Reads as above.
  explicit HeadPositions(int head);

  // The key the values were read from ("Software\...\Area\Heads\FirstHead\").
  static std::string AreaKey(int head);

  // The pair of a named position; ids 5, 6 and ids outside 0..10 throw Error 10000
  // FATAL "\"ExposureHead::GetCoordinates\" unknown defined position".
  void GetCoordinates(int id, int32_t& x, int32_t& y) const;

  Range GetRangeX() const { return rangeX_; }
  Range GetRangeY() const { return rangeY_; }
  Point GetRelocation() const { return relocation_; }
  Point GetRelocationOffset() const { return relocationOffset_; }

  // PosConvertInterface
  void ToHeadCoordinates(int32_t x, int32_t y, int32_t& headX, int32_t& headY) override;
  void ToMotorCoordinates(double x, double y, double& motorX, double& motorY) override;
  void ToMotorCoordinates(int32_t x, int32_t y, int32_t& motorX, int32_t& motorY) override;

 private:
  Range rangeX_;
  Range rangeY_;
  Point relocation_;
  Point relocationOffset_;
  Point park_;
  Point nest_;
  Point lampChange_;
  Point unloaderDrop_;
  Point unloaderGrab_;
  Point load_;
};
