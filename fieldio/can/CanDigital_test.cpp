// CAN digital inputs and outputs, alone and installed through IOEngine on the CAN
// adapter, against a simulated I/O node on the virtual bus.
// ORVIX_CONCURRENCY_TEST: the bus's receive thread and the simulated nodes' threads.
#include <gtest/gtest.h>

#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/CanDigitalIn.h"
#include "fieldio/can/CanDigitalOut.h"
#include "fieldio/can/CanFieldBus.h"
#include "tests/support/CanTestBench.h"
#include "fieldio/IOEngine.h"
#include "tests/support/IOTestPoints.h"
#include "fieldio/can/canopen/CCanBus.h"
#include "fieldio/can/canopen/CDigitalInput.h"
#include "fieldio/can/canopen/CDigitalOutput.h"
#include "sim/can/DigitalIoNodeSim.h"

namespace {

// The manager is declared after the bench and the node, so it is destroyed first, while the bus is
// still there.
class CanDigitalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_.ConfigureBus();
    bench_.ConfigureNode(4);
    node_.Start();
    ASSERT_TRUE(manager_.Init());
    manager_.Start();
    // The node has to be operational before a test sets outputs or inputs, since CANopen nodes
    // exchange PDOs in that state.
    ASSERT_TRUE(CanTestBench::WaitFor([&] { return node_.NmtState() == nmt::kStateOperational; }));
    // Drops the frames of the start-up, so the tests see just their own.
    bench_.Frames();
  }
  CanTestBench bench_{"digital-test"};
  sim::DigitalIoNodeSim node_{bench_.Attach("io"), 4};
  CanBusManager manager_;
};

// Bit number 3 becomes index 2, mask 0x04. With inversion, Set(1) stores and sends 0, and Get
// turns that 0 back into true; Set(0) does the opposite.
TEST_F(CanDigitalTest, AnInvertedOutputSendsTheBitOffAndReadsBackTrue) {
  CanDigitalOut out(manager_.GetDigitalOutput(4, 1), 3, true);
  out.Set(1);
  auto frames = bench_.WaitFrames(0x204, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data[0] & 0x04, 0);
  EXPECT_TRUE(out.Get());
  out.Set(0);
  frames = bench_.WaitFrames(0x204, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data[0] & 0x04, 0x04);
  EXPECT_FALSE(out.Get());
}

TEST_F(CanDigitalTest, OnlyLevelOneSwitchesOn) {
  CanDigitalOut out(manager_.GetDigitalOutput(4, 1), 1, false);
  struct Case {
    int level;
    // The second 1 switches the output on again, so that both 2 and 0 have to switch it off; -1
    // and 255 then have to leave it off.
    bool on;
  } cases[] = {{1, true}, {2, false}, {1, true}, {0, false}, {-1, false}, {255, false}};
  for (const Case& c : cases) {
    out.Set(c.level);
    // Get answers from the local image right after Set, while the node sees the change when the
    // frame arrives, hence the polling below.
    EXPECT_EQ(out.Get(), c.on) << c.level;
    ASSERT_TRUE(CanTestBench::WaitFor([&] { return node_.Output(1, 0) == c.on; })) << c.level;
  }
}

TEST_F(CanDigitalTest, InputsCountTheirBitsFromOne) {
  CanDigitalIn in(manager_.GetDigitalInput(4, 1), 1, false);
  CanDigitalIn inverted(manager_.GetDigitalInput(4, 1), 8, true);
  // The simulated node counts its inputs from 0: index 0 here is bit number 1 of CanDigitalIn, and
  // index 7 further down is number 8.
  node_.SetInput(1, 0, true);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return in.Get(); }));
  // Bit 8 is still off, which reads as true through the inversion.
  EXPECT_TRUE(inverted.Get());
  node_.SetInput(1, 7, true);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return !inverted.Get(); }));
}

TEST_F(CanDigitalTest, WithoutAPdoNothingIsSentAndBothReadFalse) {
  // Inverted on purpose: false has to come from the null check, because inverting an absent bit
  // would read as true.
  CanDigitalOut out(nullptr, 1, true);
  CanDigitalIn in(nullptr, 1, true);
  out.Set(1);
  EXPECT_FALSE(out.Get());
  EXPECT_FALSE(in.Get());
  EXPECT_TRUE(bench_.Frames().empty());
}

TEST_F(CanDigitalTest, FailedSendsAreReportedWithTheOneBasedBit) {
  CanDigitalOut out(manager_.GetDigitalOutput(4, 1), 5, false);
  bench_.Bus().SetSendFailure(CAN_OUTGOING_TX_TIMEOUT);
  out.Set(1);
  // Ends the injected failure, so the second half of the test fails because of its bit number and
  // not because of the bus.
  bench_.Bus().SetSendFailure(CAN_OK);
  auto reports = TestEnvironment::ListEntries(2029);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(),
            "Error while setting digital output signal on CAN bus. Bit: 5  Error 'CAN_OUTGOING_TX_TIMEOUT': 70");
  EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);

  ErrorList::Instance().Clear();
  CanDigitalOut wrapped(manager_.GetDigitalOutput(4, 1), 0, false);  // bit 0 wraps to index 255
  EXPECT_EQ(wrapped.BitIndex(), 255);
  // Index 255 lies beyond the 64 bits a PDO can carry, so set refuses it. The report adds 1 to the
  // index as an int and therefore shows bit 256, not the configured 0.
  wrapped.Set(1);
  reports = TestEnvironment::ListEntries(2029);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Error while setting digital output signal on CAN bus. Bit: 256  Error ID: 1");
}

TEST_F(CanDigitalTest, IOEngineDrivesCanPointsThroughTheAdapter) {
  auto adapter = std::make_shared<CanFieldBus>(manager_);
  auto point = [](const char* name, int32_t type, int32_t node, int32_t bit) {
    PointShape p;
    p.name = name;
    p.type = type;
    p.node = node;
    p.bit = bit;
    WritePoint(p);
  };
  point("Lamp", ModuleType::CAN_DIGITALOUT, 4, 2);
  // Bit 10 is index 9, the second bit of the PDO's second byte, so this point also checks that
  // inputs reach past byte 0.
  point("Door", ModuleType::CAN_DIGITALIN, 4, 10);
  point("Far", ModuleType::CAN_DIGITALOUT, 9, 1);
  IOEngine engine(FieldBuses{nullptr, adapter});
  EXPECT_FALSE(engine.IsSimulating());
  EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), 1u);  // "CAN Bus initialized!"
  const int lamp = engine.InstallIOModule("Lamp", "Test");
  const int door = engine.InstallIOModule("Door", "Test");
  // Installing a point whose node has no PDO still gives a usable handle; setting it does nothing
  // and reading it gives false.
  const int far = engine.InstallCanIOModule("Far", "Test");
  engine.SetDigital(lamp, true);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return node_.Output(1, 1); }));
  EXPECT_TRUE(engine.GetDigital(lamp));
  node_.SetInput(1, 9, true);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return engine.GetDigital(door); }));
  engine.SetDigital(far, true);  // node 9 has no PDO: nothing goes out
  EXPECT_FALSE(engine.GetDigital(far));

  // Discards the output frames sent so far before the SYNC is looked for.
  bench_.Frames();
  EXPECT_TRUE(engine.SendCanSyncMessage());
  const auto syncs = bench_.WaitFrames(cob::kSync, 1);
  ASSERT_EQ(syncs.size(), 1u);
  // The SYNC goes out without data bytes.
  EXPECT_EQ(syncs[0].dlc, 0);
}

// Init succeeds although the bus stays closed, so the engine has to learn from the adapter that
// there is no bus. It then simulates, and a SYNC request gives false.
TEST(CanFieldBus, WithoutAnOpenBusTheEngineSimulatesCan) {
  CanTestBench bench{"digital-closed"};
  CanBusManager manager;
  ASSERT_TRUE(manager.Init());  // no "ApplicationName"
  auto adapter = std::make_shared<CanFieldBus>(manager);
  IOEngine engine(FieldBuses{nullptr, adapter});
  EXPECT_TRUE(engine.IsSimulating());
  EXPECT_FALSE(engine.SendCanSyncMessage());
}

}  // namespace
