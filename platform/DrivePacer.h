// DrivePacer: the time of a command sequence: the pulses, settle waits and polls of a
// drive's homing and positioning, and the same for every layer that paces a sequence
// (triggers, focus, strips, heads). Such code asks the pacer for the time and sleeps
// through it, never through the clock directly, so that a test can take its time.
//
// The default pacer reads the process clock (GetClock) and sleeps alertably, so an exit
// request of the pacing thread ends a sleep with ThreadExit. SteppingDrivePacer moves a
// ManualClock on by each sleep instead, sleeping at most a short real slice, so a test
// runs a 60-second homing time-out in moments while the drive on the bus still gets
// real time to answer. Under a ScaledClock the default's sleeps last 1 / factor of their
// length in real time.
//
// Threads: any thread; a SteppingDrivePacer shared by threads moves one clock for all.
#pragma once
#include <cstdint>

namespace platform {

class ManualClock;
class Waitable;

class DrivePacer {
 public:
  virtual ~DrivePacer() = default;
  // The pacer's time in milliseconds (the process clock's steady time).
  virtual int64_t NowMs();
  // The same time line in microseconds, for measurements a millisecond would spoil.
  // Follows the process clock (Clock::NowUs).
  virtual int64_t NowUs();
  // Sleeps ms of the pacer's time, alertably; nothing for ms <= 0.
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
  explicit SteppingDrivePacer(ManualClock& clock, int64_t realSliceMs = 1);
  int64_t NowMs() override;
  int64_t NowUs() override;
  void SleepMs(int64_t ms) override;
  // Looks at object for at most one real slice; unsignalled, the clock moves by ms.
  bool WaitMs(platform::Waitable& object, int64_t ms) override;

 private:
  ManualClock& clock_;
  const int64_t realSliceMs_;
};

}  // namespace platform
