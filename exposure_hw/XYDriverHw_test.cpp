// ORVIX_CONCURRENCY_TEST: the XY drive hardware over two axes with their positioning threads.
#include "exposure_hw/XYDriverHw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XYDriveTestSetup.h"
#include "tests/support/FakeSetPosJudge.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs f and hands back a copy of the Error it threw, or nothing when it returned, so a test can
// look at code and text. Exceptions of other types pass through and fail the test.
template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// Polls about every millisecond, because the axes finish on their own threads. The check after the
// deadline gives one last chance when the machine was slow.
template <class F>
bool Eventually(F&& condition, int64_t ms = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Gives each test one simulated pair of axes, a converter that adds 5 to X and 7 to Y, a judge to
// set, and short wait bounds. A test writes its own settings before it builds its XYDriverHw,
// since the constructor alone reads them.
class XYDriverHwTest : public ::testing::Test {
 protected:
  XYDriverHwTest() {
    // 200 ms keeps the timeout tests quick; the bounds are copied when the hardware object is
    // built.
    bounds.exposureMoveMs = bounds.yMoveMs = bounds.headMoveMs = bounds.slowHeadMoveMs = 200;
    // The arguments are head, log switch and active switch; nullopt leaves a value missing.
    WriteXYDriveSettings(0, 0, 1);
    WriteXYDriveSettings(1, 0, 1);
  }

  std::unique_ptr<XYDriverHw> MakeHw(SimAxes& a, int head = 0) {
    return std::make_unique<XYDriverHw>(head, a.axisX.get(), a.axisY.get(), &converter, &judge, bounds);
  }
  void Gate() {
    // Gated moves stay unfinished until CompleteMove, which gives a test a move that is surely
    // pending.
    axes.driveX.SetCompletion(MotorDriveSim::Completion::Gated);
    axes.driveY.SetCompletion(MotorDriveSim::Completion::Gated);
  }
  void CompleteBoth() {
    axes.driveX.CompleteMove();
    axes.driveY.CompleteMove();
  }
  static std::vector<int32_t> Position(XYDriverHw& hw, bool refresh = false) {
    int32_t out[2] = {};
    hw.GetPosition(out, refresh);
    return {out[0], out[1]};
  }

  TestEnvironment env;
  SimAxes axes{0};
  OffsetConverter converter{5, 7};
  FakeSetPosJudge judge;
  XYDriverHw::WaitBounds bounds;
};

// Follows the numbers of a strip through to the drives: x 500 becomes 505, and Y goes to 30000 + 7
// for direction 1 or 10000 + 7 for direction 2.
TEST_F(XYDriverHwTest, ExposureMoveConvertsAndGivesEachAxisItsSpeed) {
  struct Case {
    int32_t direction;
    double expectY;  // the end of an upward strip, the start of any other
  };
  for (const Case c : {Case{1, 30007}, Case{2, 10007}}) {
    SCOPED_TRACE(c.direction);
    SimAxes a(0);
    auto hw = MakeHw(a);
    ASSERT_TRUE(hw->SetPosition(10000, 30000, 500, 50000, c.direction, 0, false));
    ASSERT_TRUE(a.driveX.WaitForMoves(1, 5000));
    ASSERT_TRUE(a.driveY.WaitForMoves(1, 5000));
    const auto x = a.driveX.Moves()[0];
    const auto y = a.driveY.Moves()[0];
    EXPECT_EQ(x.position, 505);
    EXPECT_EQ(x.speed, -1);  // X at its own speed
    EXPECT_EQ(x.mode, 0);
    EXPECT_EQ(y.position, c.expectY);
    EXPECT_EQ(y.speed, 3000);  // 50000 um/s in the drive's unit
    EXPECT_EQ(y.mode, 0);
    // WaitForMoves only shows that the drives got their moves; the reached events may come later,
    // hence the polling.
    EXPECT_TRUE(Eventually([&] { return hw->IsPositionReached(); }));
    EXPECT_EQ(Position(*hw), (std::vector<int32_t>{505, static_cast<int32_t>(c.expectY)}));
    EXPECT_EQ(hw->GetLastFailureCode(), 0);
  }
}

// A refused move must leave the axes alone and record 425, and the same move must go through once
// the pending one is confirmed.
TEST_F(XYDriverHwTest, SecondExposureMoveWhileOneIsPendingIsRefused) {
  auto hw = MakeHw(axes);
  Gate();
  ASSERT_TRUE(hw->SetPosition(0, 1000, 100, 20000, 1, 0, false));
  EXPECT_FALSE(hw->IsPositionReached());
  EXPECT_FALSE(hw->SetPosition(1000, 2000, 200, 20000, 1, 0, false));
  const auto refused = TestEnvironment::ListEntries(425);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(refused[0].GetInfo(), "");
  EXPECT_EQ(hw->GetLastFailureCode(), 425);

  CompleteBoth();
  EXPECT_TRUE(Eventually([&] { return hw->IsPositionReached(); }));
  EXPECT_EQ(axes.driveX.MoveCount(), 1u);
  EXPECT_EQ(axes.driveY.MoveCount(), 1u);
  EXPECT_TRUE(hw->SetPosition(1000, 2000, 200, 20000, 1, 0, false));
  EXPECT_EQ(hw->GetLastFailureCode(), 0);
}

// The exposure moves and the head move run separate judge checks, so all three calls are tried
// against both refusals.
TEST_F(XYDriverHwTest, CollisionJudgeRefusesEveryKindOfMove) {
  auto hw = MakeHw(axes);
  struct Case {
    bool automationSafe;
    bool pinAllowed;
    const char* text;
  };
  for (const Case c : {Case{false, true, "Collision with automation possible."},
                       Case{true, false, "Collision with external bump possible."}}) {
    SCOPED_TRACE(c.text);
    ErrorList::Instance().Clear();
    judge.automationObjectsSafe = c.automationSafe;
    judge.pinMoveAllowed = c.pinAllowed;
    EXPECT_FALSE(hw->SetPosition(0, 1000, 100, 20000, 1, 0, false));
    EXPECT_FALSE(hw->SetPositionY(0, 1000, 100, 20000, 1, 0, false));
    POSITIONSTRUCT pos(100, 200);
    auto thrown = Thrown([&] { hw->SetHeadPosition(pos, false, false); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->GetCode(), 419);
    const auto reports = TestEnvironment::ListEntries(419);
    ASSERT_EQ(reports.size(), 3u);
    for (const Error& e : reports) EXPECT_EQ(e.GetInfo(), c.text);
    // Left by SetPositionY; the head move throws without storing a code.
    EXPECT_EQ(hw->GetLastFailureCode(), 419);
  }
  EXPECT_EQ(axes.driveX.MoveCount() + axes.driveY.MoveCount(), 0u);
  EXPECT_TRUE(judge.Log().Contains("SetPosJudge.CheckAutomationObjects(1)"));
  EXPECT_TRUE(judge.Log().Contains("SetPosJudge.CheckPinMove(0, 1)"));
}

// X has started when Y refuses its target: X stays pending, so its completion cannot be
// taken for the next move's.
TEST_F(XYDriverHwTest, AxisThatStartedBeforeTheOtherFailedStaysPending) {
  auto hw = MakeHw(axes);
  axes.driveX.SetCompletion(MotorDriveSim::Completion::Gated);
  // X starts first and is held by its gate, then Y throws for 400000 + 7. SetPosition turns that
  // Error into false and keeps its code, 1702.
  EXPECT_FALSE(hw->SetPosition(0, 400000, 100, 20000, 1, 0, false));  // Y beyond its max
  EXPECT_EQ(hw->GetLastFailureCode(), 1702);
  ASSERT_EQ(TestEnvironment::ListEntries(1702).size(), 1u);
  EXPECT_EQ(axes.driveY.MoveCount(), 0u);
  ASSERT_TRUE(axes.driveX.WaitForWaiter(5000));
  EXPECT_FALSE(hw->IsPositionReached());
  // This target is valid; it is refused only because X's event is still outstanding.
  EXPECT_FALSE(hw->SetPosition(0, 1000, 100, 20000, 1, 0, false));
  EXPECT_EQ(hw->GetLastFailureCode(), 425);

  axes.driveX.CompleteMove();
  EXPECT_TRUE(Eventually([&] { return hw->IsPositionReached(); }));
  EXPECT_TRUE(hw->SetPosition(0, 1000, 100, 20000, 1, 0, false));
}

// A timeout ends the caller's wait, not the move: the axes stay pending and a later WaitPosition
// can still see them arrive.
TEST_F(XYDriverHwTest, WaitingMoveThatDoesNotArriveFailsWithAReport) {
  auto hw = MakeHw(axes);
  Gate();
  const auto start = Clock::now();
  EXPECT_FALSE(hw->SetPosition(0, 1000, 100, 20000, 1, 0, true));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  const auto timeouts = TestEnvironment::ListEntries(424);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].GetInfo(), "SetPosition Timeout: At least one Motor timed out");
  EXPECT_EQ(hw->GetLastFailureCode(), 424);
  EXPECT_FALSE(hw->WaitPosition(20));
  CompleteBoth();
  EXPECT_TRUE(hw->WaitPosition(5000));
  EXPECT_TRUE(hw->IsPositionReached());
}

// The x of 500 starts nothing here: X gets no move and its position stays at the start value 0,
// while Y goes to 30007 at 20000 * 3 / 50 = 1200.
TEST_F(XYDriverHwTest, SetPositionYMovesOnlyY) {
  auto hw = MakeHw(axes);
  ASSERT_TRUE(hw->SetPositionY(10000, 30000, 500, 20000, 1, 3, true));
  EXPECT_EQ(axes.driveX.MoveCount(), 0u);
  ASSERT_EQ(axes.driveY.MoveCount(), 1u);
  EXPECT_EQ(axes.driveY.Moves()[0].position, 30007);
  EXPECT_EQ(axes.driveY.Moves()[0].speed, 1200);
  EXPECT_EQ(axes.driveY.Moves()[0].mode, 3);
  EXPECT_EQ(Position(*hw), (std::vector<int32_t>{0, 30007}));
}

TEST_F(XYDriverHwTest, HeadMovesCarryTheirTypeAndSpeeds) {
  struct Case {
    int head;
    bool manual;
    int32_t type;
  };
  for (const Case c : {Case{0, false, 2}, Case{1, false, 1}, Case{0, true, 3}}) {
    SCOPED_TRACE(std::to_string(c.head) + (c.manual ? " manual" : ""));
    SimAxes a(c.head);
    auto hw = MakeHw(a, c.head);
    POSITIONSTRUCT pos(100, 200);
    // Tells the two speed rules apart: with the exposure conversion, 1234 * 3 / 50 would arrive as
    // 74.
    pos.speedY = 1234;
    hw->SetHeadPosition(pos, c.manual, true);
    ASSERT_EQ(a.driveX.MoveCount(), 1u);
    ASSERT_EQ(a.driveY.MoveCount(), 1u);
    EXPECT_EQ(a.driveX.Moves()[0].position, 105);
    EXPECT_EQ(a.driveX.Moves()[0].speed, -1);
    EXPECT_EQ(a.driveX.Moves()[0].mode, c.type);
    EXPECT_EQ(a.driveY.Moves()[0].position, 207);
    EXPECT_EQ(a.driveY.Moves()[0].speed, 1234);  // head moves pass their speeds as they are
    EXPECT_EQ(a.driveY.Moves()[0].mode, c.type);
    EXPECT_EQ(Position(*hw), (std::vector<int32_t>{105, 207}));
    EXPECT_TRUE(hw->IsPositionReached());
  }
}

TEST_F(XYDriverHwTest, HeadMoveThatDoesNotArriveTimesOut) {
  auto hw = MakeHw(axes);
  Gate();
  POSITIONSTRUCT pos(100, 200);
  const auto start = Clock::now();
  auto timedOut = Thrown([&] { hw->SetHeadPosition(pos, false, true); });
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->GetCode(), 424);
  EXPECT_EQ(timedOut->GetInfo(), "SetPosition Timeout: At least one Motor timed out");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // The old move is still pending: the next one is refused after a note.
  auto refused = Thrown([&] { hw->SetHeadPosition(pos, false, false); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetCode(), 425);
  bool noted = false;
  for (const Error& e : TestEnvironment::ListEntries(2029))
    noted |= e.GetInfo() == "Waiting for old SetPosition to end (ExposureHead)" && e.GetLevel() == Error::DEBUG;
  EXPECT_TRUE(noted);

  // With an X speed the longer bound applies (here the short one is made long).
  CompleteBoth();
  ASSERT_TRUE(hw->WaitPosition(5000));
  bounds = {};
  bounds.headMoveMs = 60000;
  bounds.slowHeadMoveMs = 100;
  // A new object is needed for the new bounds to apply. The gates are still set, so the move times
  // out after 100 ms; a wait bounded by headMoveMs would take a minute.
  hw = MakeHw(axes);
  pos.speedX = 900;
  auto slow = Thrown([&] { hw->SetHeadPosition(pos, false, true); });
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->GetCode(), 424);
  EXPECT_EQ(axes.driveX.Moves().back().speed, 900);
}

// With the drive off, targets are converted and recorded as if reached at once, and neither axis
// is started.
TEST_F(XYDriverHwTest, SwitchedOffDriveOnlyRecordsTargets) {
  WriteXYDriveSettings(0, 0, 0);
  auto hw = MakeHw(axes);
  EXPECT_TRUE(hw->IsInactive());
  const auto off = TestEnvironment::ListEntries(1109);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].GetLevel(), Error::WARNING);
  EXPECT_EQ(off[0].GetInfo(), "FirstHead\\ xydriver turned off by registry");

  Gate();  // would block any real move
  EXPECT_TRUE(hw->SetPosition(10000, 30000, 500, 50000, 1, 0, true));
  EXPECT_TRUE(hw->SetPosition(30000, 40000, 900, 50000, 1, 0, false));  // never pending
  EXPECT_TRUE(hw->IsPositionReached());
  // The second move's target: 900 + 5 and 40000 + 7.
  EXPECT_EQ(Position(*hw), (std::vector<int32_t>{905, 40007}));
  // A refresh does not read the axes of a switched-off drive.
  EXPECT_EQ(Position(*hw, true), (std::vector<int32_t>{905, 40007}));
  POSITIONSTRUCT pos(1, 2);
  hw->SetHeadPosition(pos, true, true);
  EXPECT_EQ(Position(*hw), (std::vector<int32_t>{6, 9}));
  EXPECT_EQ(axes.driveX.MoveCount() + axes.driveY.MoveCount(), 0u);
}

// The missing value is thrown as a FATAL 1109 and caught in the constructor, which adds a 4760
// WARNING; the object is still built, but switched off.
TEST_F(XYDriverHwTest, MissingIsActiveSwitchesTheDriveOff) {
  WriteXYDriveSettings(0, 0, std::nullopt);
  auto hw = MakeHw(axes);
  EXPECT_TRUE(hw->IsInactive());
  const auto missing = TestEnvironment::ListEntries(1109);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(missing[0].GetInfo(), std::string(kRegistryRootKey) + "Heads\\FirstHead\\XYDrive\\IsActive[bool]");
  const auto caught = TestEnvironment::ListEntries(4760);
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(caught[0].GetLevel(), Error::WARNING);
  EXPECT_EQ(caught[0].GetInfo(), "FirstHead\\XYDriver()");
}

// Y is not calibrated at first, so its position of 4321 is not read and stays 0 until calibration
// and a refresh.
TEST_F(XYDriverHwTest, StartsAtTheCalibratedAxesPositions) {
  axes.driveX.SetCurrentPos(1234);
  axes.driveY.SetCurrentPos(4321);
  axes.driveY.SetCalibrated(false);
  auto hw = MakeHw(axes);
  EXPECT_EQ(Position(*hw), (std::vector<int32_t>{1234, 0}));
  int32_t target[2] = {};
  // The target must match the start position, or the first poll would overwrite the position with
  // it.
  hw->GetTarget(target);
  EXPECT_EQ(target[0], 1234);
  EXPECT_EQ(target[1], 0);
  axes.driveY.SetCalibrated(true);
  EXPECT_EQ(Position(*hw, true), (std::vector<int32_t>{1234, 4321}));
}

// Line numbers count moves only, so the Start exposure line has none. Exposure moves log two
// decimals in a width of seven, which puts a space before 505.00; head moves log whole numbers.
TEST_F(XYDriverHwTest, ActivityLogRecordsEveryMove) {
  WriteXYDriveSettings(0, 1, 1);
  auto hw = MakeHw(axes);
  ASSERT_TRUE(hw->IsLogging());
  EXPECT_TRUE(hw->LogStartExposure());
  ASSERT_TRUE(hw->SetPosition(10000, 30000, 500, 50000, 1, 0, true));
  ASSERT_TRUE(hw->SetPosition(30000, 30000, 600, 650000, 1, 7, true));
  POSITIONSTRUCT pos(100, 200);
  pos.speedY = 1234;
  hw->SetHeadPosition(pos, true, true);
  hw->SetHeadPosition(pos, false, true);
  // Destroys the object, and with it the log, before the file is read.
  hw.reset();
  EXPECT_EQ(TestEnvironment::ReadFile("logs/XYDrive_1st.log"),
            "\n01.01.2026 00:00:00  Line PhyPosX PhyPosY Speed\tType\n"
            "\n01.01.2026 00:00:00:\tStart exposure\n"
            "01.01.2026 00:00:00:\t0\t 505.00\t30007.00\t50000\tDOUBLEHEAD\n"
            "01.01.2026 00:00:00:\t1\t 605.00\t30007.00\t650000\t??\n"
            "01.01.2026 00:00:00:\t2\t105\t207\t1234\tMANUALMOTORDRIVE\n"
            "01.01.2026 00:00:00:\t3\t105\t207\t1234\t??\n");

  // The second head writes its own log; a missing switch is reported and written back.
  SimAxes second(1);
  WriteXYDriveSettings(1, std::nullopt, 1);
  auto hw2 = MakeHw(second, 1);
  EXPECT_FALSE(hw2->IsLogging());
  const std::string key = std::string(kRegistryRootKey) + "Heads\\SecondHead\\XYDrive\\";
  const auto missing = TestEnvironment::ListEntries(402);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].GetLevel(), Error::WARNING);
  EXPECT_EQ(missing[0].GetInfo(), key + "LogActivity[bool]");
  // Starts at 9 so that the 0 checked below must come from the registry.
  uint32_t stored = 9;
  RegistryAccess r;
  ASSERT_TRUE(r.ReadDword(key, "LogActivity[bool]", stored, false));
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(hw2->LogPath(), "logs/XYDrive_2nd.log");
  // LogPath names the file even with logging off, but the file itself is not created.
  EXPECT_FALSE(std::filesystem::exists("logs/XYDrive_2nd.log"));
}

// The command thread polls while the hardware manager's thread waits: each completion
// is taken once and both see the move end.
TEST_F(XYDriverHwTest, WaitingAndPollingTogetherLoseNoCompletion) {
  auto hw = MakeHw(axes);
  Gate();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Also checks the round before: a completion lost there would leave an axis pending and refuse
    // this move with 425.
    ASSERT_TRUE(hw->SetPosition(0, 1000 + round, 100 + round, 20000, 1, 0, false));
    std::atomic<bool> waited{false};
    std::atomic<bool> polled{false};
    std::thread waiter([&] { waited = hw->WaitPosition(5000); });
    std::thread poller([&] {
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (Clock::now() < deadline && !polled) polled = hw->IsPositionReached();
    });
    // Alternates which axis is completed first, so both orders are tried.
    if (round % 2 == 0) {
      axes.driveX.CompleteMove();
      axes.driveY.CompleteMove();
    } else {
      axes.driveY.CompleteMove();
      axes.driveX.CompleteMove();
    }
    waiter.join();
    poller.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(polled);
  }
  // The last round is 19: 100 + 19 + 5 = 124 and 1000 + 19 + 7 = 1026.
  EXPECT_EQ(Position(*hw), (std::vector<int32_t>{124, 1026}));
}

}  // namespace
