// FakeJobJudgeHead: a head with fixed settings for tests of the job allocation. Its
// InitHeadParamsForJob writes the fixed speed, speed-up distance and used lines into its
// own per-head block; SetSpeed sets the speed and recomputes the lines from the job's
// light time and image height as a scrolling head does (rounded to whole lines). It
// counts the calls. Header-only.
#pragma once
#include <cstdint>
#include <vector>
#include "app/Geometry.h"
#include "app/JobRecords.h"
#include "heads/judges/JobJudgeHeadInterface.h"

class FakeJobJudgeHead : public JobJudgeHeadInterface {
 public:
  struct Settings {
    int head = 0;
    RECT drivingArea{0, 600000, 1000000, 0};  // left, top, right, bottom
    RECT size{-50000, 50000, 50000, -50000};
    int32_t focusSensorX = 0;
    int32_t focusSensorY = 0;
    int32_t toleranceX = 0;
    int32_t toleranceY = 0;
    int32_t borderTolerance = 0;
    int32_t speedUpDistance = 10000;  // for every speed
    int32_t speed = 100000;           // µm/s that InitHeadParamsForJob gives
    uint16_t usedLines = 0;           // 0: leaves usedDMDLines as it is
  };

  explicit FakeJobJudgeHead(const Settings& settings) : s(settings) {}

  int GetHead() const override { return s.head; }
  RECT GetDrivingArea() const override { return s.drivingArea; }
  RECT GetHeadSizeRect() const override { return s.size; }
  int32_t GetFocusSensorPositionX() const override { return s.focusSensorX; }
  int32_t GetFocusSensorPositionY() const override { return s.focusSensorY; }
  int32_t GetFocusSensorToleranceX() const override { return s.toleranceX; }
  int32_t GetFocusSensorToleranceY() const override { return s.toleranceY; }
  int32_t GetBorderTolerance() const override { return s.borderTolerance; }

  int32_t CalculateSpeedUpDistance(int32_t) override { return s.speedUpDistance; }

  void InitHeadParamsForJob(EXPOSUREJOBSTRUCT& job) override {
    ++initCalls;
    PLATETYPEBLOCK& p = job.plateTypeBlock[s.head];
    if (s.usedLines != 0) p.usedDMDLines = s.usedLines;
    p.speed = s.speed;
    p.speedUpDistance = CalculateSpeedUpDistance(p.speed);
  }

  void SetSpeed(EXPOSUREJOBSTRUCT& job, int32_t speed) override {
    speedCalls.push_back(speed);
    if (speed == 0) return;
    PLATETYPEBLOCK& p = job.plateTypeBlock[s.head];
    if (p.imageHeight > 0)
      p.usedDMDLines = static_cast<uint16_t>(job.frameLines * (p.lightTime * speed) / p.imageHeight / 1000.0 + 0.5);
    p.speed = speed;
    p.speedUpDistance = CalculateSpeedUpDistance(speed);
  }

  Settings s;
  int initCalls = 0;
  std::vector<int32_t> speedCalls;
};
