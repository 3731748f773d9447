/*
 * Computes the speed curve of a move as a chain of states, each holding the jerk that leads to the
 * next, and derives timed flag points from it. The constructor and an accepted setter end in
 * ComputeBase, which rebuilds base_, copies it over work_ and restores the default power steps.
 * PlanMove then stretches or shrinks work_ to the move's length. Evaluate and FindVelocity read
 * work_, and BuildFlagPoints samples it through them. The order therefore matters: limits, jerks
 * and velocity first, then SetPowerSteps, PlanMove and BuildFlagPoints, because a later setter
 * discards the fitted move and the chosen step count.
 */
#include "heads/MotionProfile.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/Error.h"
#include "platform/StringFormat.h"

namespace {

// A value that every profile computation can divide by or take the root of.
bool Usable(double value) { return std::isfinite(value) && value > 0.0; }

void Refuse(const std::string& what) {
  Error(Error::WARNING, 2029, -1, "MotionProfile: %s refused; the previous values stay.", what.c_str());
}

}  // namespace

MotionProfile::MotionProfile(double jerkUp, double jerkDown, double velocity) {
  // Each unusable value is reported and the default of its member stays.
  auto take = [](double value, double& member, const char* what) {
    // The sign is dropped before the test, so -1600 is taken as 1600, while 0, NaN and infinity
    // leave the member's default in place.
    if (Usable(std::fabs(value)))
      member = std::fabs(value);
    else
      Refuse(platform::StringPrintf("%s %g", what, value));
  };
  take(jerkUp, jerkUp_, "jerk up");
  take(jerkDown, jerkDown_, "jerk down");
  take(velocity, velocity_, "velocity");
  ComputeBase();
}

// Negative jerks are refused here, unlike in the constructor. Both values are checked before
// either is stored, so a refusal never leaves a mixed pair.
bool MotionProfile::SetJerks(double jerkUp, double jerkDown) {
  if (!Usable(jerkUp) || !Usable(jerkDown)) {
    Refuse(platform::StringPrintf("jerks %g, %g", jerkUp, jerkDown));
    return false;
  }
  jerkUp_ = jerkUp;
  jerkDown_ = jerkDown;
  ComputeBase();
  return true;
}

// Signs are ignored, so -1 means a limit of 1 here, although -1 in the members means no limit.
// Once set, a limit can be replaced but not removed through this method.
bool MotionProfile::SetAccelerationLimits(double acceleration, double deceleration) {
  const double a = std::fabs(acceleration), d = std::fabs(deceleration);
  if (!Usable(a) || !Usable(d)) {
    Refuse(platform::StringPrintf("acceleration limits %g, %g", acceleration, deceleration));
    return false;
  }
  accelerationLimit_ = a;
  decelerationLimit_ = d;
  ComputeBase();
  return true;
}

bool MotionProfile::SetVelocity(double velocity) {
  if (!Usable(velocity)) {
    Refuse(platform::StringPrintf("velocity %g", velocity));
    return false;
  }
  velocity_ = velocity;
  ComputeBase();
  return true;
}

bool MotionProfile::SetPowerSteps(uint8_t steps, double* velocityStep, uint8_t* velocitySteps) {
  if (steps == 0) {
    Refuse("0 power steps");
    return false;
  }
  powerSteps_ = steps;
  // Reads the peak accelerations of base_, so the base profile must be complete before this runs.
  const double steepest = std::max(std::fabs(base_[1].acceleration), std::fabs(base_[5].acceleration));
  // Groups power steps so that one velocity step lasts about 0.002 s at the steepest point, room
  // for a crossing and its strobe. With the defaults, 255 * 40 * 0.002 / 1 = 20.4 gives a divisor
  // of 21, then 255 / 21 gives 13 velocity steps of 1/13 m/s.
  const double e = std::ceil(steps * steepest * 0.002 / velocity_);
  stepDivisor_ = static_cast<uint8_t>(std::clamp(e, 1.0, 255.0));
  velocitySteps_ = static_cast<uint8_t>(std::ceil(static_cast<double>(steps) / stepDivisor_));
  velocityStep_ = velocity_ / velocitySteps_;
  if (velocityStep != nullptr) *velocityStep = velocityStep_;
  if (velocitySteps != nullptr) *velocitySteps = velocitySteps_;
  return true;
}

void MotionProfile::ComputeBase() {
  const double j1 = jerkUp_, j2 = jerkDown_, v = velocity_;
  Profile& b = base_;
  for (int i = 0; i < kRecords; ++i) b[i] = Segment{i};

  // Phase 1 ends at half the target speed, since j1 * t1^2 / 2 = v / 2. With 1600 and 1 that is
  // 0.025 s, reaching 40 m/s^2 and 0.5 m/s. An acceleration limit of 20 cuts it to 0.0125 s.
  double t1 = std::sqrt(v / j1);
  if (accelerationLimit_ > 0.0) t1 = std::min(t1, accelerationLimit_ / j1);
  b[0].jerk = j1;
  b[1].time = t1;
  b[1].acceleration = j1 * t1;
  b[1].velocity = j1 * t1 * t1 / 2;
  b[1].startPosition = j1 * t1 * t1 * t1 / 6;

  const double a1 = b[1].acceleration, u1 = b[1].velocity, s1 = b[1].startPosition;
  // Phase 3 gains as much speed as phase 1, so phase 2 supplies only the remainder. With a limit
  // of 20, u1 is 0.125 and t2 is (1 - 0.25) / 20 = 0.0375 s; without a limit the phase has no
  // duration.
  const double t2 = v / 2 > u1 ? (v - 2 * u1) / a1 : 0.0;
  b[2].jerk = -j1;
  b[2].time = t1 + t2;
  b[2].acceleration = a1;
  b[2].velocity = u1 + a1 * t2;
  b[2].startPosition = s1 + u1 * t2 + a1 * t2 * t2 / 2;

  const double u2 = b[2].velocity, s2 = b[2].startPosition;
  const double t3 = a1 / j1;
  b[3].time = b[2].time + t3;
  b[3].acceleration = a1 - j1 * t3;
  b[3].velocity = u2 + a1 * t3 - j1 * t3 * t3 / 2;
  b[3].startPosition = s2 + u2 * t3 + a1 * t3 * t3 / 2 - j1 * t3 * t3 * t3 / 6;

  // Cruise has zero length in the base profile, so deceleration starts from the same time,
  // position and speed.
  b[4] = b[3];
  b[4].kind = 4;
  b[4].jerk = -j2;

  const double u4 = b[4].velocity, s4 = b[4].startPosition;
  // Mirrors the rising half: phase 5 sheds half the speed unless the deceleration limit ends it
  // sooner, and phase 6 takes what phases 5 and 7 leave.
  double t5 = std::sqrt(u4 / j2);
  if (decelerationLimit_ > 0.0) t5 = std::min(t5, decelerationLimit_ / j2);
  b[5].time = b[4].time + t5;
  b[5].acceleration = -j2 * t5;
  b[5].velocity = u4 - j2 * t5 * t5 / 2;
  b[5].startPosition = s4 + u4 * t5 - j2 * t5 * t5 * t5 / 6;

  const double a5 = b[5].acceleration, u5 = b[5].velocity, s5 = b[5].startPosition;
  const double t6 = u5 > v / 2 ? (v - 2 * u5) / a5 : 0.0;
  b[6].jerk = j2;
  b[6].time = b[5].time + t6;
  b[6].acceleration = a5;
  b[6].velocity = u5 + a5 * t6;
  b[6].startPosition = s5 + u5 * t6 + a5 * t6 * t6 / 2;

  const double u6 = b[6].velocity, s6 = b[6].startPosition;
  const double t7 = -a5 / j2;
  b[7].time = b[6].time + t7;
  b[7].acceleration = a5 + j2 * t7;
  b[7].velocity = u6 + a5 * t7 + j2 * t7 * t7 / 2;
  b[7].startPosition = s6 + u6 * t7 + a5 * t7 * t7 / 2 + j2 * t7 * t7 * t7 / 6;

  for (int i = 0; i < kRecords - 1; ++i) b[i].endPosition = b[i + 1].startPosition;
  b[7].endPosition = kNoEnd;
  // The working profile and step count must follow the new base; step sizes derived from the old
  // accelerations would no longer match.
  work_ = base_;
  SetPowerSteps(kDefaultPowerSteps);
}

// Walks forward from record k, deriving each phase's duration and then the next record's state.
// Phases 1, 2 and 4 take their duration from their length, so callers edit endPosition to stretch
// them; the other phases follow from the speed and acceleration they start with.
void MotionProfile::Recompute(int k) {
  for (int i = k; i < kRecords - 1; ++i) {
    Segment& r = work_[i];
    Segment& next = work_[i + 1];
    const double length = r.endPosition - r.startPosition;
    double d = 0.0;
    switch (r.kind) {
      case 0:
        // Starting from rest, the length is jerk * d^3 / 6. For 0.0041667 m at 1600 this gives
        // back 0.025 s.
        d = length > 0.0 ? std::cbrt(6 * length / r.jerk) : 0.0;
        break;
      case 1:
        if (length <= 0.0) {
          d = 0.0;
        } else if (r.acceleration != 0.0) {
          const double q = r.velocity / r.acceleration;
          // Positive root of length = velocity * d + acceleration * d^2 / 2.
          d = std::sqrt(q * q + 2 * length / r.acceleration) - q;
        } else {
          d = r.velocity > 0.0 ? length / r.velocity : 0.0;
        }
        break;
      case 3:
        d = r.velocity > 0.0 && length > 0.0 ? length / r.velocity : 0.0;
        break;
      case 4:
        d = std::sqrt(std::max(0.0, -r.velocity / r.jerk));
        if (decelerationLimit_ > 0.0) d = std::min(d, decelerationLimit_ / jerkDown_);
        break;
      case 5:
        // Uses the speed at the start of phase 5 instead of velocity_, because a shortened move
        // may never reach the target speed.
        d = r.acceleration != 0.0 ? std::max(0.0, (work_[4].velocity - 2 * r.velocity) / r.acceleration) : 0.0;
        break;
      default:  // 2 and 6: the jerk takes the acceleration back to zero
        d = std::max(0.0, -r.acceleration / r.jerk);
        break;
    }
    const double end = r.startPosition + r.velocity * d + r.acceleration * d * d / 2 + r.jerk * d * d * d / 6;
    next.time = r.time + d;
    next.acceleration = r.acceleration + r.jerk * d;
    next.velocity = r.velocity + r.acceleration * d + r.jerk * d * d / 2;
    const double shift = end - next.startPosition;
    next.startPosition = end;
    // Moving the end along with the start keeps the next phase's length. Record 7 is left out so
    // that its end stays kNoEnd.
    if (i + 1 < kRecords - 1) next.endPosition += shift;
    r.endPosition = end;
  }
}

bool MotionProfile::FitByCruise(double distance) {
  if (distance < WorkingLength()) return false;
  // Extra distance goes entirely into the cruise, leaving both ramps unchanged. The default base
  // profile is 0.05 m long, so a 0.06 m move cruises for 0.01 m, or 0.01 s at 1 m/s.
  work_[3].endPosition = work_[3].startPosition + (distance - WorkingLength());
  Recompute(3);
  for (int i = 0; i < kMaxIterations; ++i) {
    const double error = distance - WorkingLength();
    if (std::fabs(error) < kTolerance) return true;
    work_[3].endPosition += error;
    Recompute(3);
  }
  return false;
}

bool MotionProfile::FitByAcceleration(double distance) {
  // Tries the shortest form first, with no constant acceleration. If even that is too long, only a
  // shorter jerk-up phase can help.
  work_[1].endPosition = work_[1].startPosition;
  Recompute(1);
  if (WorkingLength() > distance) return false;
  for (int i = 0; i < kMaxIterations; ++i) {
    const double error = distance - WorkingLength();
    if (std::fabs(error) < kTolerance) return true;
    // A longer phase 2 also raises the peak speed and so lengthens the later phases. Adding only
    // half the error allows for that extra growth.
    work_[1].endPosition += error / 2;
    Recompute(1);
  }
  return false;
}

bool MotionProfile::FitByJerkUp(double distance) {
  const double baseLength = base_[0].endPosition - base_[0].startPosition;
  auto setLength = [&](double length) {
    // The floor keeps phase 1 from vanishing or turning negative, and the ceiling stops it from
    // exceeding the base phase.
    work_[0].endPosition = work_[0].startPosition + std::clamp(length, 1e-6, baseLength);
    Recompute(0);
  };
  work_ = base_;
  work_[1].endPosition = work_[1].startPosition;
  Recompute(1);
  setLength(baseLength + (distance - WorkingLength()) / 4);
  for (int i = 0; i < kMaxIterations; ++i) {
    const double error = distance - WorkingLength();
    if (std::fabs(error) < kTolerance) return true;
    // With equal jerks and no constant acceleration or deceleration, the whole move is 12 times as
    // long as phase 1. A correction of error / 8 thus changes the total by 1.5 times the error,
    // which flips its sign and halves it on each pass.
    setLength(work_[0].endPosition - work_[0].startPosition + error / 8);
  }
  return false;
}

bool MotionProfile::PlanMove(int32_t low, int32_t high, bool positive) {
  direction_ = positive ? 1.0 : -1.0;
  // Converting to double before negating avoids overflow for the lowest int32_t. For low 10000,
  // high 70000 and negative direction, the profile runs from -0.07 to -0.01 m.
  const double first = (positive ? static_cast<double>(low) : -static_cast<double>(high)) / 1e6;
  const double second = (positive ? static_cast<double>(high) : -static_cast<double>(low)) / 1e6;
  const double distance = std::fabs(second - first);

  work_ = base_;
  bool fitted = FitByCruise(distance);
  if (!fitted) {
    // The cruise attempt may have altered work_, so the next one starts from a fresh copy.
    work_ = base_;
    fitted = FitByAcceleration(distance);
  }
  if (!fitted) fitted = FitByJerkUp(distance);

  // Fitting works from position 0, and the real start is added afterwards. This also happens when
  // no fit converged, so work_ then holds the last attempt.
  for (int i = 0; i < kRecords; ++i) {
    work_[i].startPosition += first;
    if (i < kRecords - 1) work_[i].endPosition += first;
  }
  return fitted;
}

bool MotionProfile::Evaluate(double t, double* position, double* velocity, double* acceleration) const {
  int i = kRecords - 1;
  if (t < work_[0].time) {
    i = 0;
  } else {
    for (int k = 0; k < kRecords - 1; ++k) {
      // The half-open interval skips phases of zero duration. Times at or past the end keep the
      // preset last record.
      if (work_[k].time <= t && t < work_[k + 1].time) {
        i = k;
        break;
      }
    }
  }
  const Segment& r = work_[i];
  const double tau = t - r.time;
  if (position != nullptr)
    *position = r.startPosition + r.velocity * tau + r.acceleration * tau * tau / 2 + r.jerk * tau * tau * tau / 6;
  if (velocity != nullptr) *velocity = r.velocity + r.acceleration * tau + r.jerk * tau * tau / 2;
  if (acceleration != nullptr) *acceleration = r.acceleration + r.jerk * tau;
  return true;
}

bool MotionProfile::FindVelocity(double v, double fromPosition, double* position, double* time) const {
  // The negated range test also rejects a NaN speed.
  if (fromPosition > work_[7].startPosition || !(v >= 0.0 && v <= velocity_)) return false;
  int first = -1;
  for (int i = 0; i < kRecords - 1; ++i) {
    if (work_[i].startPosition <= fromPosition && fromPosition < work_[i].endPosition) {
      first = i;
      break;
    }
  }
  if (first < 0) return false;

  for (int i = first; i < kRecords - 1; ++i) {
    const Segment& r = work_[i];
    const Segment& next = work_[i + 1];
    double tau = -1.0;
    if (i == 3) {
      // Every later phase is slower than the cruise, so a higher speed cannot follow.
      if (v > r.velocity) return false;
      if (v < r.velocity) continue;
      tau = (std::max(fromPosition, r.startPosition) - r.startPosition) / v;
    } else {
      const bool rising = i < 3;
      // The speed has already been passed in this direction. A search begun on the rising ramp
      // therefore fails here and does not go on to the falling ramp.
      if (rising ? v < r.velocity : v > r.velocity) return false;
      if (rising ? v > next.velocity : v < next.velocity) continue;
      if (r.jerk != 0.0) {
        // v = u + a*tau + j*tau^2/2: the larger root in phases 1 and 5, the smaller in 3 and 7.
        const double discriminant = std::max(0.0, r.acceleration * r.acceleration - 2 * r.jerk * (r.velocity - v));
        const double root = std::sqrt(discriminant);
        const double a = (-r.acceleration - root) / r.jerk, b = (-r.acceleration + root) / r.jerk;
        // In phases 3 and 7 the larger root lies beyond the point where acceleration reaches zero,
        // outside the phase. In phase 1, v = 0.125 at jerk 1600 gives roots of -0.0125 and 0.0125
        // s, and only the positive one counts.
        tau = (i == 0 || i == 4) ? std::max(a, b) : std::min(a, b);
      } else if (r.acceleration != 0.0) {
        tau = (v - r.velocity) / r.acceleration;
      } else if (v == r.velocity) {
        tau = 0.0;
      }
    }
    // A crossing exactly at the end of a phase is left to the next one.
    if (tau >= 0.0 && r.time + tau < next.time) {
      if (position != nullptr)
        *position = r.startPosition + r.velocity * tau + r.acceleration * tau * tau / 2 + r.jerk * tau * tau * tau / 6;
      if (time != nullptr) *time = r.time + tau;
      return true;
    }
  }
  return false;
}

// Multiplying by direction_ turns the mirrored coordinates of a negative move back into real
// positions.
void MotionProfile::Store(double position, double velocity, double time, uint16_t flags) {
  flagPoints_.push_back(SFlagPoint{position * direction_, velocity, time, flags});
}

void MotionProfile::Store(double time, uint16_t flags) {
  double position = 0.0, velocity = 0.0;
  Evaluate(time, &position, &velocity);
  Store(position, velocity, time, flags);
}

CFlagPointList& MotionProfile::BuildFlagPoints() {
  flagPoints_.clear();
  const double step = velocityStep_;
  const double cruise = work_[3].velocity;
  const double cruiseStart = work_[3].time;

  // Crossings sit midway between velocity steps. With a step of 1/13 the rising levels are 0.5/13,
  // 1.5/13 and so on up to 12.5/13.
  double level = step / 2;
  double lastLevel = level;
  double search = work_[0].startPosition;
  bool searching = true;
  for (double c = level; searching && c <= cruise;) {
    c = std::min(c, cruise);
    double position = 0.0, time = 0.0;
    if (!FindVelocity(c, search, &position, &time)) break;
    level = c;
    double velocity = c;
    // Close to the cruise, the time is set from the previous point instead of the crossing, and
    // position and speed are read again to match it.
    if (!flagPoints_.empty() && flagPoints_.back().time + kFlagOffset > cruiseStart) {
      time = flagPoints_.back().time + kFlagOffset;
      Evaluate(time, &position, &velocity);
    }
    if (level < step) {
      // The first crossing needs room for the point before it.
      while (time <= kFlagOffset) {
        // Raising the level by tenths of a step moves the crossing later, until the point
        // kFlagOffset before it falls after time 0.
        level += step / 10;
        if (!FindVelocity(level, search, &position, &time)) {
          searching = false;
          break;
        }
        velocity = level;
      }
      if (!searching) break;
      Store(time - kFlagOffset, kIncrement);
    }
    Store(position, velocity, time, kStrobeLow);
    const double next = level + step;
    uint16_t flags = velocity_ - step / 2 < next + step ? kSetMax : kStrobeHigh;
    // Keeps the strobe bits and replaces the command on the last rising crossing, so 0x30 or 0x32
    // becomes 0x34, the value of kDecrement, ready for the falling ramp.
    if (next >= cruise) flags = static_cast<uint16_t>((flags & 0xF0) | 0x4);
    Store(time + kFlagOffset, flags);
    search = position;
    lastLevel = level;
    c = next;
  }

  search = work_[4].startPosition;
  // Starts one step below the last rising level, so that the top level is not stored twice: after
  // 12.5/13 comes 11.5/13.
  for (double c = lastLevel - step; c >= 0.0;) {
    // Rounding may leave the final speed slightly above zero, and a lower level would never be
    // found.
    c = std::max(c, work_[7].velocity);
    double position = 0.0, time = 0.0;
    if (!FindVelocity(c, search, &position, &time)) break;
    Store(position, c, time, kStrobeLow);
    const double next = c - step;
    uint16_t flags = next <= step ? kSetMin : kStrobeHigh;
    if (next <= 0.0) flags = static_cast<uint16_t>((flags & 0xF0) | 0x3);
    Store(time + kFlagOffset, flags);
    search = position;
    c = next;
  }
  return flagPoints_;
}
