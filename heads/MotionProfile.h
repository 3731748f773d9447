// MotionProfile: the jerk-limited seven-phase profile of one scroll move (rest -> V ->
// rest), fitted to the move's length, and the flag points at which the speed, and with it
// the laser power, crosses each power step during the ramps (dynamic laser power).
//
// Units: metres, seconds, metres per second; move ends are given in micrometres.
// Phases: 1 jerk up (+J1), 2 constant acceleration, 3 jerk down (-J1) to zero
// acceleration, 4 cruise, 5 jerk (-J2) into deceleration, 6 constant deceleration, 7 jerk
// (+J2) back to rest. Segment record i (0 to 6) starts phase i + 1; record 7 holds the
// final state. The base profile has no cruise and starts at 0; PlanMove fits a copy of it
// (the working profile) to a move by lengthening the cruise, or, for a shorter move,
// shortening the constant acceleration and then the jerk-up phase.
//
// Values that would make the profile undefined are refused and reported (2029 WARNING),
// keeping the previous ones: jerks, velocity and acceleration limits of 0 or below (or
// not finite; SetAccelerationLimits and the constructor take absolute values), and 0
// power steps. A constructor given such a value uses the head's defaults (1600, 1600,
// 1.0) for it.
//
// Pure computation, no locks: one owner thread (the head's consumer thread).
#pragma once
#include <array>
#include <cstdint>
#include "heads/CFlagPointList.h"

class MotionProfile {
 public:
  static constexpr int kRecords = 8;
  static constexpr double kNoEnd = 2147483647.0;
  static constexpr double kTolerance = 0.0005;  // metres, |distance - fitted length|
  static constexpr int kMaxIterations = 100;
  static constexpr double kFlagOffset = 0.001;  // seconds between a crossing and its strobe
  static constexpr uint8_t kDefaultPowerSteps = 255;
  static constexpr double kDefaultJerk = 1600.0;
  static constexpr double kDefaultVelocity = 1.0;

  // Flag point codes (laser commands in bits 0-3, strobe level in bits 4-5).
  static constexpr uint16_t kStrobeLow = 0x10;
  static constexpr uint16_t kStrobeHigh = 0x30;
  static constexpr uint16_t kSetMin = 0x31;
  static constexpr uint16_t kSetMax = 0x32;
  static constexpr uint16_t kIncrement = 0x33;
  static constexpr uint16_t kDecrement = 0x34;

  struct Segment {
    int32_t kind = 0;
    double time = 0.0;          // start of the following phase
    double jerk = 0.0;          // during the following phase
    double acceleration = 0.0;  // at its start
    double velocity = 0.0;      // at its start
    double startPosition = 0.0;
    double endPosition = 0.0;
  };
  using Profile = std::array<Segment, kRecords>;

  // Stores |J1|, |J2|, |V|, no limits, direction +1; computes the base profile and sets
  // 255 power steps.
  MotionProfile(double jerkUp, double jerkDown, double velocity);

  // Each recomputes the base profile (and sets 255 power steps again) unless refused;
  // false when refused.
  bool SetJerks(double jerkUp, double jerkDown);
  bool SetAccelerationLimits(double acceleration, double deceleration);
  bool SetVelocity(double velocity);
  // e = ceil(steps * max(|a1|, |a5|) * 0.002 / V) (1 to 255), f = ceil(steps / e),
  // velocity step V / f; both outputs optional. 0 steps: refused, false.
  bool SetPowerSteps(uint8_t steps, double* velocityStep = nullptr, uint8_t* velocitySteps = nullptr);

  // Fits the working profile to a move between two positions (micrometres); false only
  // when no fitting converged. A move in the negative direction runs from -high to -low
  // in the profile, its flag points at the real positions (high down to low).
  bool PlanMove(int32_t low, int32_t high, bool positive);
  // The state of the working profile at t (seconds from the start of the move). True.
  bool Evaluate(double t, double* position, double* velocity = nullptr, double* acceleration = nullptr) const;
  // The first point at or after the phase containing fromPosition where the speed is v;
  // false when v lies outside 0 to V, fromPosition beyond the end, or no phase has it.
  bool FindVelocity(double v, double fromPosition, double* position, double* time) const;
  // Rebuilds the flag points of the working profile (rising, then falling).
  CFlagPointList& BuildFlagPoints();

  const Profile& GetBaseProfile() const { return base_; }
  const Profile& GetWorkingProfile() const { return work_; }
  // Length and duration of the working profile.
  double GetDistance() const { return work_[7].startPosition - work_[0].startPosition; }
  double GetDuration() const { return work_[7].time - work_[0].time; }
  double GetJerkUp() const { return jerkUp_; }
  double GetJerkDown() const { return jerkDown_; }
  double GetVelocity() const { return velocity_; }
  double GetDirection() const { return direction_; }
  uint8_t GetPowerSteps() const { return powerSteps_; }
  uint8_t GetStepDivisor() const { return stepDivisor_; }
  uint8_t GetVelocitySteps() const { return velocitySteps_; }
  double GetVelocityStep() const { return velocityStep_; }
  const CFlagPointList& GetFlagPoints() const { return flagPoints_; }

 private:
  void ComputeBase();
  // Recomputes the durations of the working profile's phases from record k on.
  void Recompute(int k);
  double WorkingLength() const { return work_[7].startPosition - work_[0].startPosition; }
  bool FitByCruise(double distance);
  bool FitByAcceleration(double distance);
  bool FitByJerkUp(double distance);
  void Store(double time, uint16_t flags);
  void Store(double position, double velocity, double time, uint16_t flags);

  double jerkUp_ = kDefaultJerk;
  double jerkDown_ = kDefaultJerk;
  double accelerationLimit_ = -1.0;
  double decelerationLimit_ = -1.0;
  double velocity_ = kDefaultVelocity;
  double direction_ = 1.0;
  Profile base_{};
  Profile work_{};
  uint8_t powerSteps_ = kDefaultPowerSteps;
  uint8_t stepDivisor_ = 1;
  uint8_t velocitySteps_ = 1;
  double velocityStep_ = 0.0;
  CFlagPointList flagPoints_;
};
