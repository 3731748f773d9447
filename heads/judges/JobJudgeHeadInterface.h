// JobJudgeHeadInterface: what the job allocation needs of an exposure head. The
// scrolling head implements it (its driving area, size, focus-sensor values and border
// tolerance come from its ExposureHead settings); tests register stand-ins with fixed
// settings. The judge does not own the heads it is given.
#pragma once
#include <cstdint>
#include "app/Geometry.h"
#include "app/JobRecords.h"

class JobJudgeHeadInterface {
 public:
  virtual ~JobJudgeHeadInterface() = default;

  // 0 first head, 1 second head.
  virtual int GetHead() const = 0;
  // (MotorX min, MotorY max, MotorX max, MotorY min) in µm.
  virtual RECT GetDrivingArea() const = 0;
  // The head's size rectangle (left, top, right, bottom) relative to its position, µm.
  virtual RECT GetHeadSizeRect() const = 0;
  virtual int32_t GetFocusSensorPositionX() const = 0;
  virtual int32_t GetFocusSensorPositionY() const = 0;
  virtual int32_t GetFocusSensorToleranceX() const = 0;
  virtual int32_t GetFocusSensorToleranceY() const = 0;
  virtual int32_t GetBorderTolerance() const = 0;

  // The distance in Y the head needs to reach speed (µm/s); 0 gives the largest.
  virtual int32_t CalculateSpeedUpDistance(int32_t speed) = 0;
  // Fills the head's per-head block of the job: speed, speed-up distance, used lines.
  virtual void InitHeadParamsForJob(EXPOSUREJOBSTRUCT& job) = 0;
  // A new scroll speed for the job, with the lines and speed-up distance that go with it.
  virtual void SetSpeed(EXPOSUREJOBSTRUCT& job, int32_t speed) = 0;
};
