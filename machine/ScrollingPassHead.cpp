#include "machine/ScrollingPassHead.h"

#include "exposure_hw/LinearMotor.h"
#include "fieldio/TempSensorInterface.h"
#include "fieldio/TemperatureSensor.h"
#include "heads/HeadPositions.h"
#include "heads/LightSource.h"
#include "heads/ScrollingExposureHead.h"
#include "machine/StripProduction.h"

namespace {
// EndExposure's selection of one head: 8 the first only, 9 the second only.
constexpr int32_t kFirstHeadOnly = 8;
constexpr int32_t kSecondHeadOnly = 9;
}  // namespace

ScrollingPassHead::ScrollingPassHead(ScrollingExposureHead& head, StripProduction& strips)
    : head_(head), strips_(strips) {}

void ScrollingPassHead::DoPreCondition(EXPOSUREJOBSTRUCT& job) {
  head_.ResetErrorCode();
  head_.DoPreCondition(job, strips_.ImageFifo(head_.GetHead()));
  prepared_ = true;
}

void ScrollingPassHead::WaitPreCondition() { head_.WaitForPreConditionThread(); }

// The head sets ready through its published name "EXPOSUREREADY<head>".
void ScrollingPassHead::StartExposure(platform::Event&) {
  prepared_ = false;
  head_.StartExposure();
}

void ScrollingPassHead::CancelExposure() {
  // The hardware's wait for the start ends on the cancel itself. A prepared head is not
  // started: its start would wait for the drive's position and stay pending for the
  // hardware's next exposure.
  prepared_ = false;
  head_.SignalWakeUp();
}

void ScrollingPassHead::FinishExposure() { head_.FinishExposure(); }

void ScrollingPassHead::EndExposure() {
  prepared_ = false;
  head_.EndExposure(head_.GetHead() == 1 ? kSecondHeadOnly : kFirstHeadOnly);
  head_.CloseShutter(1, 0);
  head_.WaitForEndExposure();
}

int32_t ScrollingPassHead::GetExposureResult() { return head_.GetErrorCode(); }

float ScrollingPassHead::GetDmdTemperature() { return head_.GetDMDTemp(); }

float ScrollingPassHead::GetLampTemperature() { return head_.GetLampTemp(); }

void ScrollingPassHead::GetTravelCounters(int64_t& x, int64_t& y) {
  x = static_cast<int64_t>(head_.GetAxisX().GetDistance());
  y = static_cast<int64_t>(head_.GetAxisY().GetDistance());
}

int32_t ScrollingPassHead::GetNestX() {
  int32_t x = 0;
  int32_t y = 0;
  head_.GetCoordinates(HeadPositions::kNest, x, y);
  return x;
}

void ScrollingPassHead::CancelTestPicture() { head_.CancelTestPicture(); }

uint32_t ScrollingPassHead::GetExposureFeedRate() { return head_.GetExposureFeedRate(); }
