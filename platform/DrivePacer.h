// DrivePacer: the time of a drive's command sequences: the pulses, the settle waits and
// the polls of homing and positioning. The default takes the process clock
// (platform::GetClock) and sleeps alertably, so an exit request of the driving thread
// ends a wait with platform::ThreadExit. SteppingDrivePacer moves a manual clock by
// each sleep instead, so a test runs a 60-second homing time-out in moments while the
// drive on the bus still gets real time to answer. Under a ScaledClock the default's
// sleeps last 1 / factor of their length in real time.
//
// Threads: any thread.
#pragma once
#include <cstdint>

namespace platform {
class ManualClock;
}

class DrivePacer {
 public:
  virtual ~DrivePacer() = default;
  virtual int64_t NowMs();
  // The same time line in microseconds, for measurements a millisecond would spoil.
  // Follows the process clock (Clock::NowUs).
  virtual int64_t NowUs();
  virtual void SleepMs(int64_t ms);
  // The process's default pacer.
  static DrivePacer& Default();
};

class SteppingDrivePacer final : public DrivePacer {
 public:
  // realSliceMs: the real time each sleep takes at most, for the bus's answers.
  explicit SteppingDrivePacer(platform::ManualClock& clock, int64_t realSliceMs = 1);
  int64_t NowMs() override;
  int64_t NowUs() override;
  void SleepMs(int64_t ms) override;

 private:
  platform::ManualClock& clock_;
  const int64_t realSliceMs_;
};
