#include "platform/DrivePacer.h"

#include "platform/Clock.h"
#include "platform/Waitable.h"

namespace platform {

int64_t DrivePacer::NowMs() { return GetClock().NowMs(); }

void DrivePacer::SleepMs(int64_t ms) {
  if (ms > 0) platform::SleepMs(ms, true);
}

DrivePacer& DrivePacer::Default() {
  static DrivePacer pacer;
  return pacer;
}

SteppingDrivePacer::SteppingDrivePacer(ManualClock& clock, int64_t realSliceMs)
    : clock_(clock), realSliceMs_(realSliceMs) {}

int64_t SteppingDrivePacer::NowMs() { return clock_.NowMs(); }

void SteppingDrivePacer::SleepMs(int64_t ms) {
  if (ms <= 0) return;
  platform::SleepMs(ms < realSliceMs_ ? ms : realSliceMs_, true);
  clock_.Advance(ms);
}

}  // namespace platform
