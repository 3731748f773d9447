#include "platform/DrivePacer.h"

#include "platform/Clock.h"
#include "platform/Waitable.h"

int64_t DrivePacer::NowMs() { return platform::GetClock().NowMs(); }

int64_t DrivePacer::NowUs() { return platform::GetClock().NowUs(); }

void DrivePacer::SleepMs(int64_t ms) {
  if (ms > 0) platform::SleepMs(ms, true);
}

DrivePacer& DrivePacer::Default() {
  static DrivePacer pacer;
  return pacer;
}

SteppingDrivePacer::SteppingDrivePacer(platform::ManualClock& clock, int64_t realSliceMs)
    : clock_(clock), realSliceMs_(realSliceMs) {}

int64_t SteppingDrivePacer::NowMs() { return clock_.NowMs(); }

int64_t SteppingDrivePacer::NowUs() { return clock_.NowUs(); }

void SteppingDrivePacer::SleepMs(int64_t ms) {
  if (ms <= 0) return;
  platform::SleepMs(ms < realSliceMs_ ? ms : realSliceMs_, true);
  clock_.Advance(ms);
}
