// DrivePacer: the time of a drive's command sequences: the pulses, the settle waits and
// the polls of homing and positioning. The default takes the process clock
// (platform::GetClock) and sleeps alertably, so an exit request of the driving thread
// ends a wait with platform::ThreadExit. SteppingDrivePacer moves a manual clock by
// each sleep instead, so a test runs a 60-second homing time-out in moments while the
// drive on the bus still gets real time to answer.
//
// Threads: any thread.
#pragma once
#include <cstdint>

namespace platform {
class ManualClock;
class Waitable;
}

class DrivePacer {
 public:
  virtual ~DrivePacer() = default;
  virtual int64_t NowMs();
  // The same time line in microseconds, for measurements a millisecond would spoil.
  // Follows the process clock; only the system clock has a finer grain than NowMs.
  virtual int64_t NowUs();
  virtual void SleepMs(int64_t ms);
  // Waits (alertably) at most ms for object; true when it was signalled (and consumed),
  // false on time-out or a failed wait. Queued calls that run inside the wait do not
  // end it early.
  virtual bool WaitMs(platform::Waitable& object, int64_t ms);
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
  // Looks at object for at most one real slice; unsignalled, the clock moves by ms.
  bool WaitMs(platform::Waitable& object, int64_t ms) override;

 private:
  platform::ManualClock& clock_;
  const int64_t realSliceMs_;
};
