// ScrollingPassHead: one scrolling head as the exposure thread drives it in a pass. The
// head's job runs in the head's own order: error code reset, pre-condition with the
// head's image FIFO of the pass, its pre-condition thread, start, the wait for
// "EXPOSUREREADY<head>" (the machine's, set by the head), the finish of its watch, and
// after the pass its end of exposure with the shutter closed.
//
// Threads: the machine's exposure thread.
#pragma once
#include "machine/ExposureSeams.h"

class ScrollingExposureHead;
class StripProduction;

class ScrollingPassHead : public ExposurePassHead {
 public:
  // REQUIRES: head and strips outlive this object.
  ScrollingPassHead(ScrollingExposureHead& head, StripProduction& strips);

  void DoPreCondition(EXPOSUREJOBSTRUCT& job) override;
  void WaitPreCondition() override;
  void StartExposure(platform::Event& ready) override;
  void CancelExposure() override;
  void FinishExposure() override;
  void EndExposure() override;
  int32_t GetExposureResult() override;
  float GetDmdTemperature() override;
  float GetLampTemperature() override;
  void GetTravelCounters(int64_t& x, int64_t& y) override;
  // The head keeps no per-job statistics: 0.
  int64_t GetStatisticsValue() override { return 0; }
  int32_t GetNestX() override;
  void CancelTestPicture() override;
  uint32_t GetExposureFeedRate() override;

 private:
  ScrollingExposureHead& head_;
  StripProduction& strips_;
  bool prepared_ = false;  // pre-conditioned and not started yet
};
