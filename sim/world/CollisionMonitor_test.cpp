// The collision monitor on the simulated world: two heads' drives moved by script into
// each other, past each other, side by side and apart, and teleported; the monitor sees
// exactly the intersections of the two head rectangles (in head coordinates) and the
// moments the first head's top is above the second's, also when a whole pass falls
// inside one step of the world.
#include "tests/support/CollisionMonitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/support/DrivenWorld.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TriggerCardHost.h"
#include "trigger_focus/triggercard/Tr8CardCommands.h"

namespace {

using collision::Body;
using collision::CollisionMonitor;
using collision::Sighting;
using sim::world::SimWorld;
using testworld::DrivenWorld;
using testworld::AxisSpeed;

// 40 mm wide, 60 mm tall heads; the second head's Y origin lies 5 mm up its drive.
constexpr Body kFirst{ObjectRect{-20000, 30000, 20000, -30000}, 0.0, 0.0};
constexpr Body kSecond{ObjectRect{-20000, 30000, 20000, -30000}, 0.0, 5000.0};
constexpr double kSecondOriginY = 5000.0;

// Two heads, each card reset with its servo clearances high, so the drives move.
class CollisionMonitorTest : public ::testing::Test {
 protected:
  CollisionMonitorTest() : world(testworld::WorldOf(SimWorld::Cards::Tr8, 2)) {
    for (int h : {0, 1}) {
      cards.push_back(std::make_unique<Tr8CardCommands>(false, false, false, 15, &world.Pacer()));
      EXPECT_EQ(cards.back()->Open(h), 0);
      testhost::ResetTr8FormatCard(*cards.back(), 2, -2, testworld::kIdleOutputs);
    }
  }
  // Head coordinates to the second head's drive.
  static int32_t SecondY(int32_t headY) { return headY + static_cast<int32_t>(kSecondOriginY); }

  DrivenWorld world;
  std::vector<std::unique_ptr<Tr8CardCommands>> cards;
};

TEST_F(CollisionMonitorTest, ScriptedMovesShowExactlyTheirCollisions) {
  struct Case {
    const char* what;
    int32_t firstTo;    // the first head drives up from Y 0 (head coordinates) to here
    int32_t secondX;    // the second head stands here (X), at Y 100 mm (head coordinates)
    int32_t speed;      // um/s of the first head's move
    int64_t stepUs;     // the world's steps
    size_t intersections, above;
    double intersectFromUs;  // when the first sighting began (< 0: none)
  };
  // The first head's top meets the second's bottom (70 mm) at Y 40 mm; its bottom leaves
  // the second's top (130 mm) at 160 mm; its top passes the second's at 100 mm.
  const Case cases[] = {
      {"driven into each other", 80000, 0, 50000, 1000, 1, 0, 800'000.0},
      {"driven past each other", 200000, 0, 50000, 1000, 1, 1, 800'000.0},
      {"touching only", 40000, 0, 50000, 1000, 0, 0, -1.0},
      {"kept apart side by side", 200000, 40000, 50000, 1000, 0, 1, -1.0},
      {"overlapping side by side", 200000, 39999, 50000, 1000, 1, 1, 800'000.0},
      {"past each other inside one step", 300000, 0, 1'000'000, 2'000'000, 1, 1, 40'000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.DriveX(0).SetCurrentPos(0);
    world.DriveY(0).SetCurrentPos(0);
    world.DriveX(1).SetCurrentPos(c.secondX);
    world.DriveY(1).SetCurrentPos(SecondY(100000));
    world.Advance(1000);
    CollisionMonitor monitor(world, kFirst, kSecond);
    const int64_t start = world.NowUs();
    world.DriveY(0).SetPosition(c.firstTo, AxisSpeed(c.speed), 0);
    const int64_t moveUs = static_cast<int64_t>(c.firstTo) * 1'000'000 / c.speed;
    world.AdvanceInSteps(moveUs + 10'000, c.stepUs);
    ASSERT_EQ(world.DriveY(0).GetCurrentPos(), c.firstTo);

    EXPECT_GE(monitor.Samples(), 2u);
    EXPECT_EQ(monitor.Count(Sighting::Kind::Intersection), c.intersections) << monitor.Findings();
    EXPECT_EQ(monitor.Count(Sighting::Kind::FirstAboveSecond), c.above) << monitor.Findings();
    EXPECT_EQ(monitor.Findings().empty(), c.intersections + c.above == 0);
    for (const Sighting& s : monitor.Sightings()) {
      if (s.kind != Sighting::Kind::Intersection) continue;
      EXPECT_NEAR(s.fromUs - static_cast<double>(start), c.intersectFromUs, 2.0);
      // Where it began, the first head's top had just passed the second's bottom.
      EXPECT_EQ(s.first.top, s.second.bottom);
      EXPECT_EQ(s.second.left, c.secondX - 20000);
      if (c.firstTo > 160000) {
        EXPECT_NEAR(s.toUs - static_cast<double>(start), 160000.0 * 1e6 / c.speed, 2.0) << "left behind it";
      }
    }
    for (const Sighting& s : monitor.Sightings()) {
      if (s.kind != Sighting::Kind::FirstAboveSecond) continue;
      EXPECT_NEAR(s.fromUs - static_cast<double>(start), 100000.0 * 1e6 / c.speed, 2.0);
      EXPECT_EQ(s.first.top, s.second.top);
    }
  }
}

// Both heads move together, and then the second head comes down onto the first: one
// sighting, from the moment they meet until the test ends, however the steps fall.
TEST_F(CollisionMonitorTest, HeadsMovingTogetherStayApartUntilOneComesDownOnTheOther) {
  world.DriveY(1).SetCurrentPos(SecondY(100000));
  world.Advance(1000);
  CollisionMonitor monitor(world, kFirst, kSecond);
  world.DriveY(0).SetPosition(50000, AxisSpeed(50000), 0);
  world.DriveY(1).SetPosition(SecondY(150000), AxisSpeed(50000), 0);
  world.AdvanceInSteps(1'100'000, 700);
  EXPECT_EQ(monitor.Findings(), "");
  EXPECT_NEAR(monitor.SmallestGapY(), 40000.0, 1e-6);

  const int64_t start = world.NowUs();
  world.DriveY(1).SetPosition(SecondY(100000), AxisSpeed(50000), 0);  // 1 s, meets at 0.8 s
  world.AdvanceInSteps(1'500'000, 333);
  const std::vector<Sighting> seen = monitor.Sightings();
  ASSERT_EQ(seen.size(), 1u) << monitor.Findings();
  EXPECT_EQ(seen[0].kind, Sighting::Kind::Intersection);
  EXPECT_NEAR(seen[0].fromUs - static_cast<double>(start), 800'000.0, 2.0);
  EXPECT_DOUBLE_EQ(seen[0].toUs, static_cast<double>(world.NowUs())) << "one sighting across every step";
  EXPECT_NEAR(monitor.SmallestGapY(), -10000.0, 1e-6);
}

// A head set somewhere from outside (no move) is checked where it stands; the monitor
// detached with its destruction sees nothing more.
TEST_F(CollisionMonitorTest, AHeadSetIntoTheOtherIsSeenAtOnce) {
  world.DriveY(1).SetCurrentPos(SecondY(100000));
  world.Advance(1000);
  {
    CollisionMonitor monitor(world, kFirst, kSecond);
    world.Advance(1000);
    world.DriveY(0).SetCurrentPos(100000);
    world.Advance(1000);
    world.DriveY(0).SetCurrentPos(0);
    world.Advance(1000);
    const std::vector<Sighting> seen = monitor.Sightings();
    ASSERT_EQ(seen.size(), 1u) << monitor.Findings();
    EXPECT_EQ(seen[0].kind, Sighting::Kind::Intersection);
    EXPECT_EQ(seen[0].first, (RECT{-20000, 130000, 20000, 70000}));
    EXPECT_EQ(seen[0].second, (RECT{-20000, 130000, 20000, 70000}));
  }
  world.DriveY(0).SetCurrentPos(100000);
  world.Advance(1000);  // nobody watches: the world must not call a monitor that is gone
}

}  // namespace
