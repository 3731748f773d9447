#include "heads/MotionProfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/TestEnvironment.h"

namespace {

constexpr double kTime = 1e-9;

// The head's laser-ramp profile: J1 = J2 = 1600 m/s^3, V = 1 m/s.
MotionProfile HeadProfile() { return MotionProfile(1600, 1600, 1.0); }

std::vector<uint16_t> Flags(const CFlagPointList& list) {
  std::vector<uint16_t> flags;
  for (const SFlagPoint& p : list) flags.push_back(p.flags);
  return flags;
}

TEST(MotionProfileTest, TheBaseProfileOfTheHeadReachesVIn25msPerJerkPhase) {
  MotionProfile profile = HeadProfile();
  const MotionProfile::Profile& b = profile.GetBaseProfile();
  const double phase[7] = {0.025, 0.0, 0.025, 0.0, 0.025, 0.0, 0.025};
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(b[i + 1].time - b[i].time, phase[i], kTime) << "phase " << i + 1;
  EXPECT_NEAR(b[3].velocity, 1.0, 1e-12);
  EXPECT_NEAR(b[3].startPosition, 0.025, 1e-12);
  EXPECT_NEAR(b[7].startPosition, 0.05, 1e-12);
  EXPECT_NEAR(b[7].time, 0.1, kTime);
  EXPECT_NEAR(b[7].velocity, 0.0, 1e-12);
  EXPECT_NEAR(b[7].acceleration, 0.0, 1e-12);
  EXPECT_EQ(b[7].endPosition, MotionProfile::kNoEnd);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(b[i].endPosition, b[i + 1].startPosition);
}

TEST(MotionProfileTest, AnAccelerationLimitAddsAConstantAccelerationPhase) {
  MotionProfile profile = HeadProfile();
  ASSERT_TRUE(profile.SetAccelerationLimits(-20, 20));  // absolute values taken
  const MotionProfile::Profile& b = profile.GetBaseProfile();
  EXPECT_NEAR(b[1].time, 20.0 / 1600, kTime);
  EXPECT_NEAR(b[1].acceleration, 20.0, 1e-9);
  EXPECT_GT(b[2].time - b[1].time, 0.0);  // constant acceleration
  EXPECT_NEAR(b[3].velocity, 1.0, 1e-12);
  EXPECT_NEAR(b[5].acceleration, -20.0, 1e-9);
  EXPECT_GT(b[6].time - b[5].time, 0.0);
  EXPECT_NEAR(b[7].velocity, 0.0, 1e-12);
}

TEST(MotionProfileTest, PowerStepsFollowTheSteepestAcceleration) {
  MotionProfile profile = HeadProfile();  // steepest acceleration 40 m/s^2
  double step = 0.0;
  uint8_t steps = 0;
  ASSERT_TRUE(profile.SetPowerSteps(255, &step, &steps));
  EXPECT_EQ(profile.GetStepDivisor(), 21);
  EXPECT_EQ(steps, 13);
  EXPECT_DOUBLE_EQ(step, 1.0 / 13);
  ASSERT_TRUE(profile.SetPowerSteps(1));
  EXPECT_EQ(profile.GetStepDivisor(), 1);
  EXPECT_EQ(profile.GetVelocitySteps(), 1);
  // Changing a setting sets 255 steps again.
  ASSERT_TRUE(profile.SetVelocity(1.0));
  EXPECT_EQ(profile.GetPowerSteps(), 255);
  EXPECT_EQ(profile.GetVelocitySteps(), 13);
}

TEST(MotionProfileTest, ALongMoveCruisesTheRest) {
  MotionProfile profile = HeadProfile();
  ASSERT_TRUE(profile.PlanMove(0, 100000, true));
  const MotionProfile::Profile& w = profile.GetWorkingProfile();
  EXPECT_NEAR(w[3].endPosition - w[3].startPosition, 0.05, MotionProfile::kTolerance);
  EXPECT_NEAR(w[4].time - w[3].time, 0.05, 1e-6);
  EXPECT_NEAR(w[3].velocity, 1.0, 1e-12);
  EXPECT_NEAR(profile.GetDistance(), 0.1, MotionProfile::kTolerance);
}

TEST(MotionProfileTest, AMoveInTheNegativeDirectionHasTheSameTimes) {
  MotionProfile forward = HeadProfile();
  MotionProfile backward = HeadProfile();
  ASSERT_TRUE(forward.PlanMove(1000, 101000, true));
  ASSERT_TRUE(backward.PlanMove(1000, 101000, false));
  const MotionProfile::Profile& f = forward.GetWorkingProfile();
  const MotionProfile::Profile& b = backward.GetWorkingProfile();
  for (int i = 0; i < MotionProfile::kRecords; ++i) EXPECT_NEAR(f[i].time, b[i].time, kTime) << i;
  // The profile of the backward move runs from -0.101 to -0.001 ...
  EXPECT_NEAR(b[0].startPosition, -0.101, 1e-12);
  EXPECT_NEAR(b[7].startPosition, -0.001, MotionProfile::kTolerance);
  EXPECT_NEAR(f[0].startPosition, 0.001, 1e-12);
  // ... and its flag points carry the sign: the real axis position, high down to low.
  const CFlagPointList forwardFlags = forward.BuildFlagPoints();
  const CFlagPointList& backwardFlags = backward.BuildFlagPoints();
  ASSERT_EQ(forwardFlags.size(), backwardFlags.size());
  ASSERT_FALSE(forwardFlags.empty());
  for (size_t i = 0; i < forwardFlags.size(); ++i) {
    double profilePosition = 0.0;
    backward.Evaluate(backwardFlags[i].time, &profilePosition);
    EXPECT_LT(profilePosition, 0.0);
    EXPECT_NEAR(backwardFlags[i].position, -profilePosition, 1e-12);
    EXPECT_NEAR(backwardFlags[i].position, 0.102 - forwardFlags[i].position, 1e-9) << i;
    EXPECT_NEAR(backwardFlags[i].time, forwardFlags[i].time, kTime);
    EXPECT_EQ(backwardFlags[i].flags, forwardFlags[i].flags);
  }
}

// Position and velocity at the end of phase i, computed from record i alone.
void PhaseEnd(const MotionProfile::Segment& r, double duration, double& s, double& v) {
  s = r.startPosition + r.velocity * duration + r.acceleration * duration * duration / 2 +
      r.jerk * duration * duration * duration / 6;
  v = r.velocity + r.acceleration * duration + r.jerk * duration * duration / 2;
}

TEST(MotionProfileTest, EveryFittedMoveIsContinuousAndHasRisingFlags) {
  for (double metres : {0.01, 0.05, 0.1, 1.0}) {
    SCOPED_TRACE(std::to_string(metres) + " m");
    MotionProfile profile = HeadProfile();
    ASSERT_TRUE(profile.PlanMove(0, static_cast<int32_t>(metres * 1e6), true));
    EXPECT_LT(std::fabs(metres - profile.GetDistance()), MotionProfile::kTolerance);
    const MotionProfile::Profile& w = profile.GetWorkingProfile();
    for (int i = 0; i < MotionProfile::kRecords - 1; ++i) {
      const double duration = w[i + 1].time - w[i].time;
      EXPECT_GE(duration, 0.0) << "phase " << i + 1;
      double s = 0.0, v = 0.0;
      PhaseEnd(w[i], duration, s, v);
      EXPECT_NEAR(s, w[i + 1].startPosition, 1e-12) << "position at record " << i + 1;
      EXPECT_NEAR(v, w[i + 1].velocity, 1e-12) << "velocity at record " << i + 1;
      EXPECT_NEAR(w[i].endPosition, w[i + 1].startPosition, 1e-12);
    }
    EXPECT_NEAR(w[7].velocity, 0.0, 1e-9);

    const CFlagPointList& flags = profile.BuildFlagPoints();
    ASSERT_GE(flags.size(), 4u);
    for (size_t i = 1; i < flags.size(); ++i) EXPECT_GT(flags[i].time, flags[i - 1].time) << "flag " << i;
    for (const SFlagPoint& p : flags) {
      EXPECT_TRUE(std::isfinite(p.position) && std::isfinite(p.velocity) && std::isfinite(p.time));
      EXPECT_GE(p.position, -1e-9);
      EXPECT_LE(p.position, metres + MotionProfile::kTolerance);
    }
    const std::vector<uint16_t> f = Flags(flags);
    EXPECT_EQ(f.front(), MotionProfile::kIncrement);
    EXPECT_EQ(f[1], MotionProfile::kStrobeLow);
    EXPECT_EQ(f[f.size() - 3], MotionProfile::kSetMin);
    EXPECT_EQ(f.back(), MotionProfile::kIncrement);
    EXPECT_EQ(std::count(f.begin(), f.end(), MotionProfile::kDecrement), 1);
  }
}

TEST(MotionProfileTest, AFullScrollGivesTheWholeFlagSequence) {
  MotionProfile profile = HeadProfile();
  ASSERT_TRUE(profile.PlanMove(0, 1000000, true));
  const std::vector<uint16_t> f = Flags(profile.BuildFlagPoints());
  // Rising: 0x33 before the first of 13 crossings, each followed by its strobe; the
  // one before the top step says "set max", the last one "decrement" at cruise speed.
  std::vector<uint16_t> expected = {0x33};
  for (int k = 0; k < 13; ++k) {
    expected.push_back(0x10);
    expected.push_back(k == 11 ? 0x32 : k == 12 ? 0x34 : 0x30);
  }
  // Falling: 12 crossings, the last but one "set min", the last down to zero 0x33.
  for (int k = 0; k < 12; ++k) {
    expected.push_back(0x10);
    expected.push_back(k == 10 ? 0x31 : k == 11 ? 0x33 : 0x30);
  }
  EXPECT_EQ(f, expected);

  const CFlagPointList& list = profile.GetFlagPoints();
  // Crossings lie at the power-step levels, each strobe 1 ms after its crossing.
  const double step = profile.GetVelocityStep();
  EXPECT_NEAR(list[1].velocity, step / 2, 1e-12);
  EXPECT_NEAR(list[3].velocity, 1.5 * step, 1e-12);
  EXPECT_NEAR(list[2].time - list[1].time, 0.001, kTime);
  EXPECT_NEAR(list[1].time - list[0].time, 0.001, kTime);
  for (const SFlagPoint& p : list) {
    double v = 0.0;
    profile.Evaluate(p.time, nullptr, &v);
    EXPECT_NEAR(p.velocity, v, 1e-9);
  }
}

TEST(MotionProfileTest, AShortMoveTopsOutBelowV) {
  MotionProfile profile = HeadProfile();
  ASSERT_TRUE(profile.PlanMove(0, 10000, true));
  const double top = profile.GetWorkingProfile()[3].velocity;
  EXPECT_LT(top, 0.5);
  EXPECT_GT(top, 0.0);
  const CFlagPointList& list = profile.BuildFlagPoints();
  ASSERT_FALSE(list.empty());
  double highest = 0.0;
  size_t decrement = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    highest = std::max(highest, list[i].velocity);
    if (list[i].flags == MotionProfile::kDecrement) decrement = i;
    EXPECT_NE(list[i].flags, MotionProfile::kSetMax);  // far from V
  }
  EXPECT_LE(highest, top + 1e-9);
  // The strobe at the top is the last rising point.
  EXPECT_EQ(list[decrement - 1].flags, MotionProfile::kStrobeLow);
  EXPECT_GT(list[decrement + 1].time, list[decrement].time);
}

TEST(MotionProfileTest, FindVelocityRefusesWhatTheProfileDoesNotHave) {
  MotionProfile profile = HeadProfile();
  ASSERT_TRUE(profile.PlanMove(0, 100000, true));
  double position = 0.0, time = 0.0;
  EXPECT_FALSE(profile.FindVelocity(1.01, 0.0, &position, &time));
  EXPECT_FALSE(profile.FindVelocity(-0.1, 0.0, &position, &time));
  EXPECT_FALSE(profile.FindVelocity(0.5, 0.2, &position, &time));  // beyond the end
  ASSERT_TRUE(profile.FindVelocity(0.5, 0.0, &position, &time));
  EXPECT_NEAR(time, 0.025, kTime);
  EXPECT_NEAR(position, 1600 * 0.025 * 0.025 * 0.025 / 6, 1e-12);
  // At cruise speed from inside the cruise: where the search starts.
  ASSERT_TRUE(profile.FindVelocity(1.0, 0.05, &position, &time));
  EXPECT_NEAR(position, 0.05, 1e-12);
  EXPECT_NEAR(time, 0.05 + 0.025, 1e-9);
  // Falling from the end of the cruise.
  const double cruiseEnd = profile.GetWorkingProfile()[4].startPosition;
  ASSERT_TRUE(profile.FindVelocity(0.5, cruiseEnd, &position, &time));
  EXPECT_NEAR(time, 0.1 + 0.025, 1e-6);
  double v = 0.0;
  profile.Evaluate(time, nullptr, &v);
  EXPECT_NEAR(v, 0.5, 1e-9);
}

TEST(MotionProfileTest, ValuesThatWouldBreakTheProfileAreRefused) {
  TestEnvironment env;
  MotionProfile profile = HeadProfile();
  ASSERT_TRUE(profile.PlanMove(0, 100000, true));
  struct Case {
    const char* what;
    bool (*apply)(MotionProfile&);
  };
  const Case cases[] = {
      {"negative jerk", [](MotionProfile& p) { return p.SetJerks(-1600, 1600); }},
      {"zero jerk", [](MotionProfile& p) { return p.SetJerks(1600, 0); }},
      {"NaN jerk", [](MotionProfile& p) { return p.SetJerks(std::nan(""), 1600); }},
      {"zero velocity", [](MotionProfile& p) { return p.SetVelocity(0); }},
      {"negative velocity", [](MotionProfile& p) { return p.SetVelocity(-1); }},
      {"zero acceleration limit", [](MotionProfile& p) { return p.SetAccelerationLimits(0, 20); }},
      {"zero power steps", [](MotionProfile& p) { return p.SetPowerSteps(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t reports = TestEnvironment::ListEntries(2029).size();
    EXPECT_FALSE(c.apply(profile));
    EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), reports + 1);
    EXPECT_EQ(profile.GetJerkUp(), 1600);
    EXPECT_EQ(profile.GetJerkDown(), 1600);
    EXPECT_EQ(profile.GetVelocity(), 1.0);
    EXPECT_EQ(profile.GetVelocitySteps(), 13);
    EXPECT_NEAR(profile.GetBaseProfile()[7].time, 0.1, kTime);
    ASSERT_TRUE(profile.PlanMove(0, 100000, true));
    for (const SFlagPoint& p : profile.BuildFlagPoints()) ASSERT_TRUE(std::isfinite(p.position));
  }
  // A constructor given nothing usable keeps the head's defaults.
  MotionProfile fallback(0, std::nan(""), 0);
  EXPECT_EQ(fallback.GetJerkUp(), 1600);
  EXPECT_EQ(fallback.GetJerkDown(), 1600);
  EXPECT_EQ(fallback.GetVelocity(), 1.0);
}

TEST(MotionProfileTest, AMoveOfNoLengthStillFits) {
  MotionProfile profile = HeadProfile();
  EXPECT_TRUE(profile.PlanMove(5000, 5000, true));
  EXPECT_LT(profile.GetDistance(), MotionProfile::kTolerance);
  for (const SFlagPoint& p : profile.BuildFlagPoints()) EXPECT_TRUE(std::isfinite(p.position));
}

TEST(FlagPointListTest, SerialisesCountThenElementsAndRefusesBrokenData) {
  TestEnvironment env;
  MotionProfile profile = HeadProfile();
  ASSERT_TRUE(profile.PlanMove(0, 1000000, true));
  const CFlagPointList& built = profile.BuildFlagPoints();
  std::vector<uint8_t> bytes;
  built.Serialize(bytes);
  ASSERT_EQ(bytes.size(), 4 + built.size() * CFlagPointList::kElementBytes);
  EXPECT_EQ(bytes[0], built.size());
  EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);

  CFlagPointList copy;
  ASSERT_TRUE(copy.Deserialize(bytes.data(), bytes.size()));
  EXPECT_EQ(static_cast<const std::vector<SFlagPoint>&>(copy), static_cast<const std::vector<SFlagPoint>&>(built));

  std::vector<uint8_t> empty;
  CFlagPointList().Serialize(empty);
  EXPECT_EQ(empty, (std::vector<uint8_t>{0, 0, 0, 0}));

  // Cut short, one byte too many, a count that does not match: refused, list kept.
  std::vector<std::vector<uint8_t>> broken = {
      {bytes.begin(), bytes.end() - 1}, bytes, {bytes.begin(), bytes.begin() + 3}, bytes};
  broken[1].push_back(0);
  broken[3][0] = static_cast<uint8_t>(broken[3][0] + 1);
  for (const auto& data : broken) {
    const size_t reports = TestEnvironment::ListEntries(2029).size();
    EXPECT_FALSE(copy.Deserialize(data.data(), data.size()));
    EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), reports + 1);
    EXPECT_EQ(copy.size(), built.size());
  }
}

}  // namespace
