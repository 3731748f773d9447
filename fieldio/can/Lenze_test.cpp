// The Lenze ECS drive: LenzeCANModule against the simulated drive on the virtual bus,
// and LenzeSimModule on the manual clock.
// ORVIX_CONCURRENCY_TEST: the bus's receive thread and the simulated nodes' threads.
#include <gtest/gtest.h>

#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/CanFieldBus.h"
#include "tests/support/CanTestBench.h"
#include "fieldio/IOEngine.h"
#include "fieldio/can/LenzeCANModule.h"
#include "fieldio/can/LenzeSimModule.h"
#include "sim/can/LenzeECSDriveSim.h"

namespace {

constexpr int kNode = 8;
// The CANopen default identifier of a node's first receive PDO, 0x200 plus the node number: 0x200
// + 8.
constexpr uint32_t kControlPdo = 0x208;

class LenzeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_.ConfigureBus();
    bench_.ConfigureNode(kNode);
    // The simulated drive runs before the manager is initialised, so it is there to answer from
    // the manager's first frame on.
    drive_.Start();
    ASSERT_TRUE(manager_.Init());
    engine_ = std::make_unique<IOEngine>(FieldBuses{nullptr, std::make_shared<CanFieldBus>(manager_)});
    // The drive changes state on another thread, so the test waits for it instead of checking
    // once.
    ASSERT_TRUE(CanTestBench::WaitFor([&] { return drive_.NmtState() == nmt::kStateOperational; }));
  }
  std::unique_ptr<LenzeCANModule> Module() {
    auto m = std::make_unique<LenzeCANModule>(engine_.get(), kNode, manager_);
    // Throws away the frames of the construction, so that a test's own call to Frames sees only
    // what the test caused.
    bench_.Frames();
    return m;
  }

  // Order matters: the drive is attached to the bench in its initialiser, and destruction runs
  // backwards, engine and manager before the drive and the bench.
  CanTestBench bench_{"lenze-test"};
  sim::LenzeECSDriveSim drive_{bench_.Attach("lenze"), kNode};
  CanBusManager manager_;
  std::unique_ptr<IOEngine> engine_;
};

TEST_F(LenzeTest, StartProfileSendsTheControlBitsInOrderWithASyncAfterEach) {
  auto lenze = Module();
  ASSERT_TRUE(lenze->StartProfile(3));
  // The control word the drive holds at each SYNC.
  std::vector<uint16_t> atSync;
  // Rebuilds the control word from the frames alone, low byte first: data 0x30, 0x01 is 0x0130.
  // The value is recorded at each SYNC, because that is when the drive takes it.
  uint16_t control = 0;
  bool changedSinceSync = false;
  for (const CanFrame& f : bench_.Frames()) {
    if (f.id == kControlPdo) {
      control = static_cast<uint16_t>(f.data[0] | f.data[1] << 8);
      changedSinceSync = true;
    } else if (f.id == cob::kSync) {
      EXPECT_TRUE(changedSinceSync) << "a SYNC without a change of the control bits before it";
      atSync.push_back(control);
      changedSinceSync = false;
    }
  }
  // The first two steps clear bits 9 and 8, which are already 0. The third puts profile 3 into
  // bits 4 to 7 (3 << 4 = 0x0030) and the fourth adds the start bit 0x0100.
  const std::vector<uint16_t> expected = {0x0000, 0x0000, 0x0030, 0x0130};
  EXPECT_EQ(atSync, expected);
  // The drive keeps its own log on its own thread, so it may lag behind the frames the bench has
  // seen.
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return drive_.SyncLog().size() == 4; }));
  EXPECT_EQ(drive_.SyncLog(), expected);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return lenze->GetActiveProfile() == 3; }));
  EXPECT_FLOAT_EQ(lenze->GetActualPosition(), drive_.ProfileRaw(LenzeProfile::kPosition, 3) / 10000.0f);
}

TEST_F(LenzeTest, ProfilesOutsideOneToFifteenAreNotStarted) {
  auto lenze = Module();
  EXPECT_FALSE(lenze->StartProfile(16));
  EXPECT_FALSE(lenze->StartProfile(0));
  // Gives a frame sent by mistake time to show up before the bus is found silent.
  platform::SleepMs(20, false);
  EXPECT_TRUE(bench_.Frames().empty());
}

TEST_F(LenzeTest, JogSetsItsDirectionBeforeTheStartBit) {
  auto lenze = Module();
  ASSERT_TRUE(lenze->StartJog(false));
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return drive_.SyncLog().size() == 4; }));
  // Entry 2 is the step with the profile and jog bits. A jog sends profile 0, so backward leaves
  // bit 13 alone, 0x2000; the start bit then makes it 0x2100.
  EXPECT_EQ(drive_.SyncLog()[2], 1u << 13);
  EXPECT_EQ(drive_.SyncLog()[3], 1u << 13 | 1u << 8);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return lenze->IsBusy(); }));
  ASSERT_TRUE(lenze->StopJog());
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return !lenze->IsBusy(); }));
}

TEST_F(LenzeTest, APositionDriveIsReadAtConstruction) {
  auto lenze = Module();
  EXPECT_TRUE(lenze->HasPositionFirmware());
  EXPECT_EQ(lenze->DriveInfo().applicationText, "ECSPos_A 1.3");
  EXPECT_EQ(lenze->DriveInfo().serialNumber, 4711u);
  EXPECT_EQ(lenze->DriveInfo().identification, 32u);
  // The getters answer from the table filled at construction, so these values show that the
  // profiles were read and scaled, up to the last one, 15.
  EXPECT_FLOAT_EQ(lenze->GetProfilePosition(3), drive_.ProfileRaw(LenzeProfile::kPosition, 3) / 10000.0f);
  EXPECT_FLOAT_EQ(lenze->GetProfileVelocity(15), drive_.ProfileRaw(LenzeProfile::kVelocity, 15) / 10000.0f);
  EXPECT_EQ(lenze->GetDriveInfo(),
            "ECSxA032C4    Betriebssystem Version: 1.5  SW-EKZ: 33.ECSxA-POS   SW-Datum: 2018-11-20   "
            "Produktionsdatum:2019-03-04");
}

TEST_F(LenzeTest, ADriveWithoutPositionFirmwareIsNotAskedForItsProfiles) {
  // Has to come before Module, since the constructor reads the text and decides by it.
  drive_.SetText(sim::LenzeECSDriveSim::kApplicationText, "ECSSpeed 2.0");
  auto lenze = Module();
  EXPECT_FALSE(lenze->HasPositionFirmware());
  // 0x53E8 is the first parameter read for a profile, so a count of 0 there means the profile was
  // not read at all.
  for (uint8_t profile = 1; profile <= 15; ++profile) EXPECT_EQ(drive_.ReadCount(0x53E8, profile), 0u);
}

TEST_F(LenzeTest, OnlyAChangedProfileValueIsWritten) {
  auto lenze = Module();
  const float stored = lenze->GetProfilePosition(3);
  // The value is the one the table holds, so it is not marked changed and no download follows.
  EXPECT_TRUE(lenze->SetProfilePosition(3, stored));
  EXPECT_EQ(drive_.WriteCount(0x53E3, 3), 0u);
  EXPECT_TRUE(lenze->SetProfilePosition(3, 12.5f));
  EXPECT_EQ(drive_.WriteCount(0x53E3, 3), 1u);
  // 12.5 times 10000.
  EXPECT_EQ(drive_.ProfileRaw(LenzeProfile::kPosition, 3), 125000u);
  EXPECT_TRUE(lenze->SetProfileVelocity(3, -2.25f));
  // The simulation hands out the raw unsigned word; the cast brings back the sign of -2.25 times
  // 10000.
  EXPECT_EQ(static_cast<int32_t>(drive_.ProfileRaw(LenzeProfile::kVelocity, 3)), -22500);
  // The flag is cleared by the write, so a later write of this profile does not send the velocity
  // again.
  EXPECT_FALSE(lenze->GetProfileRecord(3)->changed[LenzeProfile::kVelocity]);
  EXPECT_FALSE(lenze->SetProfilePosition(16, 1.0f));
  const auto reports = TestEnvironment::ListEntries(2029);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().GetInfo(), "invalid index for lenze position profile");
  EXPECT_EQ(reports.back().GetLevel(), Error::FATAL);
}

TEST_F(LenzeTest, ResetErrorClearsTheDriveError) {
  drive_.SetDriveError(7);
  auto lenze = Module();
  EXPECT_EQ(lenze->ReadDriveError(), 7);
  // True comes from bit 1 of the status word, read after the SYNC that carried the reset bit.
  EXPECT_TRUE(lenze->ResetError());
  EXPECT_EQ(lenze->ReadDriveError(), 0);
}

TEST_F(LenzeTest, TheOperatingModeIsChangedWithTheControllerInhibited) {
  auto lenze = Module();
  // A control word other than 0, so that the check below can tell a restored word from a zeroed
  // one.
  drive_.SetU32(0x5F78, 0, 0x0004);
  EXPECT_TRUE(lenze->SetOperatingMode(1));  // already 1: nothing written
  EXPECT_EQ(drive_.WriteCount(0x5F78, 0), 0u);
  EXPECT_TRUE(lenze->SetOperatingMode(3));
  EXPECT_EQ(drive_.GetU32(0x5055, 0), 3u);
  // Two writes: 0x0204 before the mode change and 0x0004 after it.
  EXPECT_EQ(drive_.WriteCount(0x5F78, 0), 2u);
  EXPECT_EQ(drive_.GetU32(0x5F78, 0), 0x0004u);
  // Modes above 4 are refused before the bus is used.
  EXPECT_FALSE(lenze->SetOperatingMode(5));
}

TEST_F(LenzeTest, IsBusyWhileAProfileRuns) {
  // Long enough for the first IsBusy, with its four reads of the status word, to fall within the
  // move.
  drive_.SetMoveDurationMs(1000);
  auto lenze = Module();
  ASSERT_TRUE(lenze->StartProfile(2));
  EXPECT_TRUE(lenze->IsBusy());
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return !lenze->IsBusy(); }));
  EXPECT_EQ(lenze->GetActiveProfile(), 2);
}

// Every object the module writes (the position and velocity tables of every profile,
// the control word, the mode, the save command) gets a download of exactly its size: the drive refuses any other.
TEST_F(LenzeTest, TheModuleNeverSendsADownloadOfTheWrongSize) {
  auto lenze = Module();
  for (int n = 1; n <= 15; ++n) {
    // The values have to differ from those read at construction, as an equal one would not be sent
    // and the count of 1 below would fail.
    ASSERT_TRUE(lenze->SetProfilePosition(n, static_cast<float>(n) + 0.5f));
    ASSERT_TRUE(lenze->SetProfileVelocity(n, -static_cast<float>(n)));
  }
  EXPECT_TRUE(lenze->SetOperatingMode(3));
  EXPECT_TRUE(lenze->SaveParameters());
  EXPECT_EQ(drive_.SizeRefusals(), 0u);
  // Names the refused objects in the failure output; with none refused the loop does nothing.
  for (const auto& [index, sub] : drive_.SizeRefusedObjects()) ADD_FAILURE() << std::hex << index << ":" << int{sub};
  for (int parameter : {LenzeProfile::kPosition, LenzeProfile::kVelocity})
    for (uint8_t n = 1; n <= 15; ++n)
      EXPECT_EQ(drive_.WriteCount(sim::LenzeECSDriveSim::kProfileIndices[parameter], n), 1u) << parameter << "/" << int{n};
  for (uint16_t index : {uint16_t{0x5F78}, uint16_t{0x5055}, uint16_t{0x5FFC}})
    EXPECT_GE(drive_.WriteCount(index, 0), 1u) << std::hex << index;
}

// The drive honours its enable: disabled it is not ready, the module sees it busy, and
// a started profile does not run until the drive is enabled and it is started again.
TEST_F(LenzeTest, ADisabledDriveRunsNoProfile) {
  auto lenze = Module();
  drive_.SetEnabled(false);
  // True although the drive will not run it: the result speaks only for the sending of the start
  // bit.
  ASSERT_TRUE(lenze->StartProfile(2));
  // Waits until the drive has handled the start; the checks below could otherwise pass simply
  // because it had not seen it yet.
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return drive_.RefusedStarts() == 1u; }));
  EXPECT_TRUE(lenze->IsBusy());  // not ready
  EXPECT_NE(lenze->GetActiveProfile(), 2);
  drive_.SetEnabled(true);
  // The command lowers the start bit before raising it, so the enabled drive sees a new start.
  ASSERT_TRUE(lenze->StartProfile(2));
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return !lenze->IsBusy(); }));
  EXPECT_EQ(lenze->GetActiveProfile(), 2);
}

TEST_F(LenzeTest, WithoutItsCanObjectsTheModuleReportsAndRefuses) {
  // Emptied first, because the reports are counted exactly below.
  ErrorList::Instance().Clear();
  // Only kNode was configured, so all three lookups for node 12 give null. The constructor reports
  // each in turn and goes on, and the reports keep that order.
  LenzeCANModule lenze(engine_.get(), 12, manager_);
  const auto reports = TestEnvironment::ListEntries(512);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].GetInfo(), "LenzeCANModule: Failed to create SDO client for Node-ID: 12");
  EXPECT_EQ(reports[1].GetInfo(), "LenzeCANModule: Failed to create 'input PDO' for Node-ID: 12");
  EXPECT_EQ(reports[2].GetInfo(), "LenzeCANModule: Failed to create 'output PDO' for Node-ID: 12");
  EXPECT_EQ(lenze.GetDriveInfo(), "Cannot access Drive!");
  EXPECT_EQ(lenze.ReadDriveError(), 4711);
  EXPECT_EQ(lenze.GetActiveProfile(), -1);
  EXPECT_FALSE(lenze.StartProfile(1));
  EXPECT_FALSE(lenze.ResetError());
  // Without a client the status words stay 0, which lacks the ready bits and so reads as busy.
  EXPECT_TRUE(lenze.IsBusy());
}

TEST_F(LenzeTest, AFailedStartBitIsReported512) {
  auto lenze = Module();
  // Set after the construction, whose reads need a working bus.
  bench_.Bus().SetSendFailure(CAN_OUTGOING_TX_TIMEOUT);
  EXPECT_FALSE(lenze->StartProfile(1));
  bench_.Bus().SetSendFailure(CAN_OK);
  const auto reports = TestEnvironment::ListEntries(512);
  // The sends that clear and set the other bits fail too, but Command reports only the start
  // bit's, so there is a single entry. The 70 in its text is the number of the error code set
  // above.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "CAN Error while writing position to Lenze drive: 70");
}

TEST(LenzeSimModule, AProfileRunsForItsTimeThenRestsAtItsPosition) {
  TestEnvironment env;
  LenzeSimModule sim;
  ASSERT_TRUE(sim.StartProfile(3));
  EXPECT_TRUE(sim.IsBusy());
  // One millisecond short of the 30003 of profile 3.
  env.Clock().Advance(30002);
  EXPECT_TRUE(sim.IsBusy());
  // The third query during the move, each adding 200, so the position is 600 here.
  EXPECT_GT(sim.GetActualPosition(), 0.0f);  // moving up by 200 a query
  // The move ends when the clock reaches the end time, not one step later.
  env.Clock().Advance(1);
  EXPECT_FALSE(sim.IsBusy());
  EXPECT_EQ(sim.GetActiveProfile(), 3);
  EXPECT_EQ(sim.GetActualPosition(), 35000.0f);
  // Starting the profile it is at takes no time.
  sim.StartProfile(3);
  // The run time is 0, so the end time is now and the first query already finishes the move.
  EXPECT_FALSE(sim.IsBusy());
}

TEST(LenzeSimModule, RunTimesAndRestingPositions) {
  TestEnvironment env;
  struct Case {
    int profile;
    int64_t runMs;
    float rest;
  } cases[] = {{1, 10001, 0}, {2, 30002, 0}, {3, 30003, 35000}, {4, 5004, 0},
               {5, 5005, 35000}, {6, 3006, 20000}, {7, 0, 20000}, {16, 0, 20000}};
  LenzeSimModule sim;
  for (const Case& c : cases) {
    // Asked before the start: once the profile is the current one, its run time is 0.
    EXPECT_EQ(sim.RunTimeMs(c.profile), c.runMs) << c.profile;
    sim.StartProfile(c.profile);
    env.Clock().Advance(c.runMs);
    EXPECT_FALSE(sim.IsBusy()) << c.profile;
    EXPECT_EQ(sim.GetActiveProfile(), c.profile);
    EXPECT_EQ(sim.GetActualPosition(), c.rest) << c.profile;
  }
  EXPECT_EQ(sim.GetDriveInfo(), "Lenze ECS simulation.");
  EXPECT_EQ(sim.SpareFloat1(), 35000.0f);
  EXPECT_EQ(sim.GetProfileRecord(1), nullptr);
}

}  // namespace
