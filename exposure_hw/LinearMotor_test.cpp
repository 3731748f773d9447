// ORVIX_CONCURRENCY_TEST: the linear motor axis and its positioning thread.
#include "exposure_hw/LinearMotor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XYDriveTestSetup.h"
#include "platform/Waitable.h"
#include "tests/support/MotorDriveSim.h"
#include "tests/support/FakeMachine.h"

namespace {

const std::string kPath = "Heads\\FirstHead\\";
const std::string kArea = std::string(kRegistryRootKey) + "Area\\Heads\\FirstHead\\";

template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

bool Reached(const platform::Event* event, int64_t ms = 5000) {
  return event != nullptr &&
         platform::WaitOne(*const_cast<platform::Event*>(event), ms, false).status == platform::WaitStatus::Object;
}

// Polls the error list until an entry with the code is there (bounded).
bool WaitForListEntry(int32_t code, int64_t ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!TestEnvironment::ListEntries(code).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class LinearMotorTest : public ::testing::Test {
 protected:
  std::unique_ptr<LinearMotor> MakeAxis(const std::string& axis = "MotorX", AxisSettings settings = {},
                                        MachinePort<ExposureStatusLog> statusLog = {}) {
    WriteAxisSettings(kPath, axis, settings);
    return std::make_unique<LinearMotor>(&drive, axis, kPath, statusLog);
  }

  TestEnvironment env;
  MotorDriveSim drive;
};

TEST_F(LinearMotorTest, LimitsIncludeTheRelocationAndItsOffset) {
  AxisSettings s;
  s.max = "300000";
  s.min = "-500";
  s.relocation = "1000";
  s.relocationOffset = "-200";
  auto axis = MakeAxis("MotorX", s);
  EXPECT_EQ(axis->GetMax(), 300800);
  EXPECT_EQ(axis->GetMin(), 300);
  EXPECT_EQ(axis->GetName(), "Heads\\FirstHead\\MotorX");
  EXPECT_EQ(axis->GetMovementTimeout(), 30000u);
  // The construction resets the drive and switches its power off.
  EXPECT_EQ(drive.ResetCount(), 1);
  EXPECT_EQ(drive.PowerCalls(), std::vector<bool>{false});
}

TEST_F(LinearMotorTest, TargetsBeyondTheLimitsAreRefusedAndNothingMoves) {
  AxisSettings s;
  s.max = "300000";
  s.min = "0";
  s.relocation = "1000";
  s.relocationOffset = "-200";
  auto axis = MakeAxis("MotorX", s);
  axis->SetPower(true);

  auto above = Thrown([&] { axis->SetPosAsync(300801, 0, 2); });
  ASSERT_TRUE(above);
  EXPECT_EQ(above->GetCode(), 1702);
  EXPECT_EQ(above->GetInfo(), "Heads\\FirstHead\\MotorX: pos: 300801 > 300800:max");
  auto below = Thrown([&] { axis->SetPosAsync(799, 0, 2); });
  ASSERT_TRUE(below);
  EXPECT_EQ(below->GetCode(), 1703);
  EXPECT_EQ(below->GetInfo(), "Heads\\FirstHead\\MotorX: pos: 799 < 800:min");
  auto notANumber = Thrown([&] { axis->SetPosAsync(std::nan(""), 0, 2); });
  ASSERT_TRUE(notANumber);
  EXPECT_EQ(notANumber->GetCode(), 1702);

  // The limit itself is a valid target, and it is the only move the drive saw.
  EXPECT_TRUE(Reached(axis->SetPosAsync(300800, 0, 2)));
  const auto moves = drive.Moves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].position, 300800);
}

TEST_F(LinearMotorTest, MissingSettingsAreConfigurationFaults) {
  struct Case {
    const char* what;
    AxisSettings settings;
    int32_t code;
    std::string info;
  };
  std::vector<Case> cases;
  {
    AxisSettings s;
    s.max.reset();
    cases.push_back({"Max", s, 1710, kArea + "MotorY\\Max[um]"});
  }
  {
    AxisSettings s;
    s.min.reset();
    cases.push_back({"Min", s, 1710, kArea + "MotorY\\Min[um]"});
  }
  {
    AxisSettings s;
    s.relocation.reset();
    cases.push_back({"Relocation", s, 1710, kArea + "Relocation\\Y[um]"});
  }
  {
    AxisSettings s;
    s.relocationOffset.reset();
    cases.push_back({"RelocationOffset", s, 1710, kArea + "RelocationOffset\\Y[um]"});
  }
  {
    AxisSettings s;
    s.distance.reset();
    cases.push_back({"odometer", s, 4201, kArea + "MotorY\\Distance[um]"});
  }
  const int threadsBefore = platform::Thread::LiveCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto error = Thrown([&] { MakeAxis("MotorY", c.settings); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), c.code);
    EXPECT_EQ(error->GetInfo(), c.info);
    EXPECT_EQ(platform::Thread::LiveCount(), threadsBefore);  // no thread left behind
  }
  auto reuse = Thrown([&] { MakeAxis("MotorZ"); });
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->GetCode(), 10000);
  EXPECT_EQ(reuse->GetInfo(), "LinearMotor reuse");
}

TEST_F(LinearMotorTest, MovementTimeoutIsWrittenBackOrCorrected) {
  auto axis = MakeAxis("MotorX");
  uint32_t stored = 0;
  RegistryAccess r;
  ASSERT_TRUE(r.ReadDword(kArea + "MotorX\\", "MovementTimeout[ms]", stored, false));
  EXPECT_EQ(stored, 30000u);
  const auto notes = TestEnvironment::ListEntries(1710);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].GetLevel(), Error::DEBUG);
  EXPECT_EQ(notes[0].GetInfo(), kArea + "MotorX\\MovementTimeout[ms]");
  axis.reset();

  AxisSettings s;
  s.movementTimeoutMs = 500;  // below the minimum of 10000
  axis = MakeAxis("MotorX", s);
  EXPECT_EQ(axis->GetMovementTimeout(), 10000u);
}

TEST_F(LinearMotorTest, RefusedMovesLeaveTheDriveAlone) {
  struct Case {
    const char* what;
    bool calibrated;
    bool power;
    int32_t driveError;
    int32_t code;
    std::string info;
  };
  const Case cases[] = {
      {"not calibrated", false, true, 0, 1708, "Heads\\FirstHead\\MotorX  SetPosAsync"},
      {"not powered", true, false, 0, 1709, "Heads\\FirstHead\\MotorX  SetPosAsync"},
      {"drive error", true, true, 42, 1705, "Heads\\FirstHead\\MotorX SetPosAsync: Motor Error 0x2a: drive error 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drive.SetCalibrated(c.calibrated);
    drive.SetCalibrationWorks(false);
    auto axis = MakeAxis("MotorX");
    if (c.power) axis->SetPower(true);
    drive.SetErrorCode(c.driveError);
    auto error = Thrown([&] { axis->SetPosAsync(1000, 0, 2); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), c.code);
    EXPECT_EQ(error->GetInfo(), c.info);
    EXPECT_EQ(drive.MoveCount(), 0u);
    int32_t code = -1;
    EXPECT_EQ(axis->GetErrorCode(&code), c.driveError);
    EXPECT_EQ(code, c.driveError);
    drive.SetErrorCode(0);
  }
  // Error code 1 is only a notice of the drive: the move goes.
  drive.SetCalibrated(true);
  auto axis = MakeAxis("MotorX");
  axis->SetPower(true);
  drive.SetErrorCode(1);
  EXPECT_TRUE(Reached(axis->SetPosAsync(1000, 0, 2)));
}

TEST_F(LinearMotorTest, InactiveDriveIsReachedAtOnceWithoutAMove) {
  auto axis = MakeAxis("MotorX");
  drive.SetActive(false);
  drive.SetCalibrated(false);  // not even asked
  platform::Event* reached = axis->SetPosAsync(5000, 100, 3);
  ASSERT_NE(reached, nullptr);
  EXPECT_TRUE(reached->IsSet());
  EXPECT_EQ(drive.MoveCount(), 0u);
}

TEST_F(LinearMotorTest, MovesReachTheDriveAndCountTheDistance) {
  AxisSettings s;
  s.distance = "100";
  auto axis = MakeAxis("MotorY", s);
  axis->SetPower(true);
  EXPECT_TRUE(Reached(axis->SetPosAsync(1000, 500, 2)));
  EXPECT_TRUE(Reached(axis->SetPosAsync(400, 0, 1)));
  const auto moves = drive.Moves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].position, 1000);
  EXPECT_EQ(moves[0].speed, 500);
  EXPECT_EQ(moves[0].mode, 2);
  EXPECT_EQ(moves[1].position, 400);
  EXPECT_EQ(moves[1].speed, -1);  // speed 0: the drive's own speed
  EXPECT_EQ(moves[1].mode, 1);
  EXPECT_EQ(drive.WaitTimeouts(), (std::vector<int32_t>{30000, 30000}));
  EXPECT_EQ(axis->GetLastPos(), 400);
  EXPECT_EQ(axis->GetDistance(), 100u + 1000u + 600u);

  // Switching off saves the distance.
  axis->SetPower(false);
  RegistryAccess r;
  std::string text;
  ASSERT_TRUE(r.ReadString(kArea + "MotorY\\", "Distance[um]", text, false));
  EXPECT_EQ(text, "1700");
}

TEST_F(LinearMotorTest, PowerOnCalibratesAnUncalibratedAxisFirst) {
  drive.SetCalibrated(false);
  auto axis = MakeAxis("MotorX");
  EXPECT_FALSE(axis->IsCalibrated());
  auto error = Thrown([&] {
    int32_t pos = 0;
    axis->GetPos(&pos);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 1708);
  EXPECT_EQ(error->GetInfo(), "Heads\\FirstHead\\MotorX  GetPos");

  axis->SetPower(true);
  EXPECT_EQ(drive.CalibrateCount(), 1);
  EXPECT_TRUE(axis->IsCalibrated());
  EXPECT_TRUE(axis->IsPowered());
  drive.SetCurrentPos(777);
  int32_t pos = 0;
  EXPECT_TRUE(axis->GetPos(&pos));
  EXPECT_EQ(pos, 777);
  EXPECT_EQ(axis->GetLastPos(), 777);
}

TEST_F(LinearMotorTest, MoveThatNeverCompletesTimesOutAndTheNextMoveGoes) {
  FakeMachine machine;
  AxisSettings s;
  s.movementTimeoutMs = 12000;
  auto axis = MakeAxis("MotorX", s, machine.Ports().statusLog);
  axis->SetPower(true);
  drive.SetCompletion(MotorDriveSim::Completion::Never);
  platform::Event* reached = axis->SetPosAsync(2000, 0, 2);
  ASSERT_TRUE(machine.Log().WaitFor("Machine.LogExposureStatus"));

  const auto timeouts = TestEnvironment::ListEntries(1707);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].GetInfo(), "Heads\\FirstHead\\MotorX: SetThread");
  EXPECT_EQ(timeouts[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(drive.WaitTimeouts(), std::vector<int32_t>{12000});
  EXPECT_FALSE(reached->IsSet());
  EXPECT_EQ(axis->GetDistance(), 0u);
  EXPECT_FALSE(axis->IsThreadStopped());

  drive.SetCompletion(MotorDriveSim::Completion::Immediate);
  EXPECT_TRUE(Reached(axis->SetPosAsync(3000, 0, 2)));
  EXPECT_EQ(axis->GetLastPos(), 3000);
}

TEST_F(LinearMotorTest, PowerLostBeforeAQueuedMoveFailsThatMoveAndTheAxisGoesOn) {
  auto axis = MakeAxis("MotorX");
  axis->SetPower(true);
  drive.SetCompletion(MotorDriveSim::Completion::Gated);
  axis->SetPosAsync(1000, 0, 2);
  ASSERT_TRUE(drive.WaitForWaiter(5000));
  platform::Event* queued = axis->SetPosAsync(2000, 0, 2);  // queued behind the running move
  axis->SetPower(false);
  drive.CompleteMove();
  ASSERT_TRUE(WaitForListEntry(1709));
  // The queued move's waiter learns at once that it failed; the drive never got it.
  ASSERT_EQ(platform::WaitOne(*queued, 5000, true).status, platform::WaitStatus::Object);
  EXPECT_TRUE(axis->LastMoveFailed());
  EXPECT_EQ(drive.Moves().size(), 1u);
  EXPECT_FALSE(axis->IsThreadStopped());
  for (const Error& e : TestEnvironment::ListEntries(2029))
    EXPECT_NE(e.GetInfo(), "Leaving \"LinearMotor::SetPositionThreadRoutine\" after Application error");

  // Power back: the next move runs on the same thread.
  axis->SetPower(true);
  drive.SetCompletion(MotorDriveSim::Completion::Immediate);
  EXPECT_TRUE(Reached(axis->SetPosAsync(3000, 0, 2)));
  EXPECT_FALSE(axis->LastMoveFailed());
  EXPECT_EQ(axis->GetLastPos(), 3000);
}

TEST_F(LinearMotorTest, ResetClearsAnUnconfirmedCompletion) {
  auto axis = MakeAxis("MotorX");
  axis->SetPower(true);
  platform::Event* reached = axis->SetPosAsync(1000, 0, 2);
  ASSERT_TRUE(drive.WaitForMoves(1, 5000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!reached->IsSet() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(reached->IsSet());
  axis->Reset();
  EXPECT_FALSE(reached->IsSet());
  EXPECT_EQ(drive.ResetCount(), 2);
}

TEST_F(LinearMotorTest, DestructorSwitchesOffAndSavesTheDistance) {
  const int threadsBefore = platform::Thread::LiveCount();
  auto axis = MakeAxis("MotorX");
  axis->SetPower(true);
  EXPECT_TRUE(Reached(axis->SetPosAsync(2500, 0, 2)));
  axis.reset();
  EXPECT_EQ(platform::Thread::LiveCount(), threadsBefore);
  EXPECT_EQ(drive.PowerCalls(), (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(TestEnvironment::ListEntries(1716).empty());
  RegistryAccess r;
  std::string text;
  ASSERT_TRUE(r.ReadString(kArea + "MotorX\\", "Distance[um]", text, false));
  EXPECT_EQ(text, "2500");
}

// The positioning thread is inside the drive's wait: the destructor does not free what
// it uses, it waits for the move to end.
TEST_F(LinearMotorTest, DestructorJoinsAThreadThatIsInAMove) {
  const int threadsBefore = platform::Thread::LiveCount();
  auto axis = MakeAxis("MotorX");
  axis->SetPower(true);
  drive.SetCompletion(MotorDriveSim::Completion::Gated);
  axis->SetPosAsync(1000, 0, 2);
  ASSERT_TRUE(drive.WaitForWaiter(5000));

  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    axis.reset();
    destroyed = true;
  });
  ASSERT_TRUE(WaitForListEntry(1716, 5000));  // the first bound has passed
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(TestEnvironment::ListEntries(1716)[0].GetLevel(), Error::DEBUG);
  drive.CompleteMove();
  owner.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(platform::Thread::LiveCount(), threadsBefore);
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
}

}  // namespace
