/*
 * Two ways to pass a sequence's time: the base pacer reads the process clock and waits the asked
 * length, while the stepping one waits at most a short real slice and then advances its manual
 * clock by the full length. Both wait alertably through the platform calls.
 */
#include "platform/DrivePacer.h"

#include "platform/Clock.h"
#include "platform/Waitable.h"

namespace platform {

int64_t DrivePacer::NowMs() { return GetClock().NowMs(); }

int64_t DrivePacer::NowUs() { return platform::GetClock().NowUs(); }

void DrivePacer::SleepMs(int64_t ms) {
  if (ms > 0) platform::SleepMs(ms, true);
}

bool DrivePacer::WaitMs(platform::Waitable& object, int64_t ms) {
  // The end is fixed once, so a wait resumed after an alert gets only what is left: 100 ms alerted
  // after 30 goes on for 70.
  const int64_t end = NowMs() + (ms > 0 ? ms : 0);
  for (;;) {
    const int64_t left = end - NowMs();
    const platform::WaitResult r = platform::WaitOne(object, left > 0 ? left : 0, true);
    if (r.status == platform::WaitStatus::Object) return true;
    if (r.status != platform::WaitStatus::Alerted || left <= 0) return false;
  }
}

DrivePacer& DrivePacer::Default() {
  static DrivePacer pacer;
  return pacer;
}

SteppingDrivePacer::SteppingDrivePacer(ManualClock& clock, int64_t realSliceMs)
    : clock_(clock), realSliceMs_(realSliceMs) {}

int64_t SteppingDrivePacer::NowMs() { return clock_.NowMs(); }

int64_t SteppingDrivePacer::NowUs() { return clock_.NowUs(); }

void SteppingDrivePacer::SleepMs(int64_t ms) {
  if (ms <= 0) return;
  platform::SleepMs(ms < realSliceMs_ ? ms : realSliceMs_, true);
  clock_.Advance(ms);
}

bool SteppingDrivePacer::WaitMs(platform::Waitable& object, int64_t ms) {
  const int64_t slice = ms < realSliceMs_ ? (ms > 0 ? ms : 0) : realSliceMs_;
  if (platform::WaitOne(object, slice, true).status == platform::WaitStatus::Object) return true;
  if (ms > 0) clock_.Advance(ms);
  return false;
}

}  // namespace platform
