// CanBusManager on the virtual bus: opening, lazily made node objects, backplane,
// start and shutdown, heartbeat.
// ORVIX_CONCURRENCY_TEST: the heartbeat thread and the bus's receive thread.
#include "fieldio/can/CanBusManager.h"

#include <gtest/gtest.h>

#include "tests/support/CanTestBench.h"
#include "fieldio/can/canopen/CCanBus.h"
#include "fieldio/can/canopen/CCanSdoClient.h"
#include "fieldio/can/canopen/CDigitalBackplane.h"
#include "fieldio/can/canopen/CDigitalInput.h"
#include "fieldio/can/canopen/CDigitalOutput.h"
#include "sim/can/BackplaneNodeSim.h"
#include "sim/can/Compax3DriveSim.h"
#include "sim/can/DigitalIoNodeSim.h"

namespace {

// Settings have to be in the registry before a test constructs its CanBusManager, because the
// constructor already reads the heartbeat values and Init reads the bus values. The manager is a
// local of the test body, so it is gone before bench_ and the virtual bus under it.
class CanBusManagerTest : public ::testing::Test {
 protected:
  CanTestBench bench_{"manager-test"};
  RegistryAccess registry_;
};

// The heartbeat is switched on and node 5 is configured, so the missing "ApplicationName" is what
// keeps Start from sending and makes the lookups give null.
TEST_F(CanBusManagerTest, WithoutApplicationNameTheBusStaysClosedAndStartDoesNothing) {
  bench_.SetCanDword("HeartbeatActive[bool]", 1);
  bench_.ConfigureNode(5);
  CanBusManager manager;
  // True here means that nothing failed, not that the bus is open; IsInitialized tells the two
  // apart.
  EXPECT_TRUE(manager.Init());
  EXPECT_FALSE(manager.IsInitialized());
  EXPECT_EQ(manager.GetBus(), nullptr);
  manager.Start();
  EXPECT_FALSE(manager.HeartbeatRunning());
  EXPECT_EQ(manager.GetSdoClient(5, 1), nullptr);
  EXPECT_EQ(manager.GetDigitalOutput(5, 1), nullptr);
  EXPECT_EQ(manager.GetDigitalBackplane(5), nullptr);
  EXPECT_TRUE(bench_.Frames().empty());
}

// The interval written beforehand is the counter-check: 250 has to survive while the absent values
// are filled in with defaults.
TEST_F(CanBusManagerTest, TheConstructorWritesMissingSettingsBack) {
  bench_.SetCanDword("HeartbeatInterval[ms]", 250);
  CanBusManager manager;
  EXPECT_EQ(manager.HeartbeatInterval(), 250u);
  EXPECT_EQ(manager.HeartbeatNode(), 5);
  // Starts at a value that is no default, so a read that left it untouched could not pass for 5.
  uint32_t v = 99;
  ASSERT_TRUE(registry_.ReadDword(CanBusManager::kCanKey, "HeartbeatNode", v, false));
  EXPECT_EQ(v, 5u);
  ASSERT_TRUE(registry_.ReadDword(CanBusManager::kCanKey, "HeartbeatBit", v, false));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(registry_.ReadDword(CanBusManager::kCanKey, "HeartbeatActive[bool]", v, false));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(registry_.ReadDword(CanBusManager::kCanKey, "StresstestActive[bool]", v, false));
  ASSERT_TRUE(registry_.ReadDword(CanBusManager::kCanKey, "HeartbeatInterval[ms]", v, false));
  EXPECT_EQ(v, 250u);
}

// With the name present Init gets past the closed-bus case and on to the bitrate, whose absence
// throws instead of giving false.
TEST_F(CanBusManagerTest, AMissingBitrateThrows203AndWritesNothing) {
  registry_.WriteString(CanBusManager::kCanKey, "ApplicationName", bench_.ApplicationName());
  CanBusManager manager;
  try {
    manager.Init();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 203);
    EXPECT_EQ(e.GetInfo(), "CAN Bus Bitrate");
    // The mask allows other level bits beside FATAL.
    EXPECT_EQ(e.GetLevel() & Error::FATAL, Error::FATAL);
  }
  uint32_t v = 0;
  // Unlike the heartbeat settings, a missing bitrate gets no default written back.
  EXPECT_FALSE(registry_.ReadDword(CanBusManager::kCanKey, "Bitrate", v, false));
  EXPECT_FALSE(manager.IsInitialized());
}

// One case has a socket path that does not exist with bitrate 500, the other the bench's own bus
// with bitrate 333. Both end in a report and a false from Init, not in an exception as a missing
// bitrate does.
TEST_F(CanBusManagerTest, ABusThatCannotBeCreatedIsReported208AndInitFails) {
  struct Case {
    std::string name;
    uint32_t bitrate;
  } cases[] = {{"unix:/nonexistent/can.sock", 500}, {bench_.ApplicationName(), 333}};
  for (const Case& c : cases) {
    // The list is shared by both cases; without clearing it the second would count the first one's
    // report too.
    ErrorList::Instance().Clear();
    registry_.WriteString(CanBusManager::kCanKey, "ApplicationName", c.name);
    registry_.WriteDword(CanBusManager::kCanKey, "Bitrate", c.bitrate);
    CanBusManager manager;
    EXPECT_FALSE(manager.Init()) << c.name;
    EXPECT_FALSE(manager.IsInitialized());
    const auto reports = TestEnvironment::ListEntries(208);
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].GetInfo(), "CAN Bus Object not created");
  }
}

// Removing the node's key before the second round of lookups proves that they are answered from
// the kept objects: a fresh look at the registry would find nothing for node 3.
TEST_F(CanBusManagerTest, NodeObjectsAreMadeOnceFromTheSettingsAndKept) {
  bench_.ConfigureBus();
  bench_.ConfigureNode(3, {1}, {1});
  CanBusManager manager;
  ASSERT_TRUE(manager.Init());
  CCanSdoClient* sdo = manager.GetSdoClient(3, 1);
  ASSERT_NE(sdo, nullptr);
  // The identifiers are the CANopen defaults plus the node number, 0x580 + 3 and 0x600 + 3, seen
  // from the client: it receives on 0x583 what the node answers to a request on 0x603.
  EXPECT_EQ(sdo->receiveId(), 0x583);
  EXPECT_EQ(sdo->transmitId(), 0x603);
  CDigitalOutput* out = manager.GetDigitalOutput(3, 1);
  CDigitalInput* in = manager.GetDigitalInput(3, 1);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  // The settings are read once: later changes do not make new objects.
  registry_.DeleteKey(CanBusManager::kCanKey, "Node3");
  EXPECT_EQ(manager.GetSdoClient(3, 1), sdo);
  EXPECT_EQ(manager.GetDigitalOutput(3, 1), out);
  EXPECT_EQ(manager.GetDigitalInput(3, 1), in);
}

// Node 21 is configured just like node 3, so its null comes from the range check and not from
// missing settings.
TEST_F(CanBusManagerTest, OutOfRangeOrUnconfiguredRequestsGiveNullAndWriteNothing) {
  bench_.ConfigureBus();
  bench_.ConfigureNode(3, {1}, {1});
  bench_.ConfigureNode(21, {1}, {1});
  CanBusManager manager;
  ASSERT_TRUE(manager.Init());
  EXPECT_EQ(manager.GetSdoClient(0, 1), nullptr);
  EXPECT_EQ(manager.GetSdoClient(21, 1), nullptr);
  EXPECT_EQ(manager.GetSdoClient(3, 0), nullptr);
  EXPECT_EQ(manager.GetSdoClient(3, 4), nullptr);
  EXPECT_EQ(manager.GetSdoClient(3, 2), nullptr);  // not configured
  EXPECT_EQ(manager.GetDigitalInput(3, 8), nullptr);
  EXPECT_EQ(manager.GetDigitalOutput(3, 0), nullptr);
  EXPECT_EQ(manager.GetDigitalOutput(3, 2), nullptr);
  EXPECT_EQ(manager.GetDigitalInput(4, 1), nullptr);
  uint32_t v = 0;
  const std::string node3 = std::string(CanBusManager::kCanKey) + "\\Node3";
  // The lookups of SDO 2 and output 2 above failed on a node whose key exists. Had they written
  // defaults back, the values would turn up here.
  EXPECT_FALSE(registry_.ReadDword(node3, "rxSdo2", v, false));
  EXPECT_FALSE(registry_.ReadDword(node3 + "\\rxPdo2\\", "id", v, false));
}

TEST_F(CanBusManagerTest, AnExpeditedReadOfNode3ReturnsTheDrivesStatusWord) {
  bench_.ConfigureBus();
  bench_.ConfigureNode(3);
  sim::Compax3DriveSim drive(bench_.Attach("drive"), 3);
  drive.Start();
  drive.SetHomed(true);
  CanBusManager manager;
  ASSERT_TRUE(manager.Init());
  uint16_t status = 0;
  // A 16-bit value fits into the four data bytes of an expedited SDO answer, so no segmented
  // transfer is needed.
  ASSERT_EQ(manager.GetSdoClient(3, 1)->fetch(0x6041, 0, status), CAN_OK);
  EXPECT_EQ(status, 0x16);  // in position, homed, write position allowed
}

// The identifier is cut down in two steps: 0x12345 keeps 0x2345 in 16 bits, and the low 11 bits of
// that are 0x345.
TEST_F(CanBusManagerTest, AnOutputBitGoesOutOnTheConfiguredIdentifier) {
  bench_.ConfigureBus();
  registry_.WriteDword(std::string(CanBusManager::kCanKey) + "\\Node4\\rxPdo1\\", "id", 0x12345);
  CanBusManager manager;
  ASSERT_TRUE(manager.Init());
  // Empties the recording, so that the count below covers just the frame of the set.
  bench_.Frames();
  ASSERT_EQ(manager.GetDigitalOutput(4, 1)->set(2, true), CAN_OK);
  const auto frames = bench_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, 0x345u);  // the low 16 bits, as an 11-bit identifier
  // CDigitalOutput counts bits from 0, so bit 2 is 1 << 2 = 0x04; CanDigitalOut on top of it
  // counts from 1.
  EXPECT_EQ(frames[0].data[0], 0x04);
}

TEST_F(CanBusManagerTest, StartAndShutdownSwitchEveryNode) {
  bench_.ConfigureBus();
  bench_.ConfigureNode(7);
  sim::DigitalIoNodeSim node(bench_.Attach("io"), 7);
  node.Start();
  CanBusManager manager;
  ASSERT_TRUE(manager.Init());
  manager.Start();
  // NMT commands are not acknowledged, so the test polls the node's state. The output follows
  // after this wait because CANopen nodes handle PDOs in the operational state.
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return node.NmtState() == nmt::kStateOperational; }));
  manager.GetDigitalOutput(7, 1)->set(0, true);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return node.Output(1, 0); }));
  manager.Shutdown();
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return node.NmtState() == nmt::kStatePreOperational; }));
  EXPECT_FALSE(manager.IsInitialized());
  // Null although node 7 is still configured and its output was made before: a shut-down manager
  // hands out no node objects.
  EXPECT_EQ(manager.GetDigitalOutput(7, 1), nullptr);
  manager.Shutdown();  // a second time is harmless
}

TEST_F(CanBusManagerTest, TheBackplaneIsOneForTheProcess) {
  bench_.ConfigureBus();
  bench_.ConfigureNode(2, {1, 2}, {1, 2});
  bench_.ConfigureNode(3, {1, 2}, {1, 2});
  bench_.ConfigureNode(9, {1}, {1, 2});
  sim::BackplaneNodeSim coupler(bench_.Attach("coupler"), 2);
  coupler.AddParameter(1, 1, 0x55);
  coupler.Start();
  CanBusManager manager;
  ASSERT_TRUE(manager.Init());
  // Asked first on purpose: a node that lacks a PDO must not use up the single backplane, which
  // node 2 gets below.
  EXPECT_EQ(manager.GetDigitalBackplane(9), nullptr);  // input PDO 2 missing
  manager.Start();
  CDigitalBackplane* backplane = manager.GetDigitalBackplane(2);
  ASSERT_NE(backplane, nullptr);
  // Node 3 has the PDOs for a backplane of its own, yet the request gives the object made for node
  // 2.
  EXPECT_EQ(manager.GetDigitalBackplane(3), backplane);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return coupler.NmtState() == nmt::kStateOperational; }));
  ASSERT_TRUE(backplane->SendRequest(1, 1));
  // 0x55 is what the simulated coupler holds for this parameter, so the request went over the bus
  // and back.
  EXPECT_EQ(backplane->GetParamWord(1, 1), 0x55);
}

class HeartbeatTest : public CanBusManagerTest {
 protected:
  // Call this before constructing the manager, which reads the heartbeat settings in its
  // constructor. The beats of node 5 then appear on identifier 0x205, that is 0x200 + 5.
  void Configure(uint32_t bit, uint32_t intervalMs) {
    bench_.ConfigureBus();
    bench_.ConfigureNode(5);
    bench_.SetCanDword("HeartbeatActive[bool]", 1);
    bench_.SetCanDword("HeartbeatNode", 5);
    bench_.SetCanDword("HeartbeatBit", bit);
    bench_.SetCanDword("HeartbeatInterval[ms]", intervalMs);
  }
};

TEST_F(HeartbeatTest, AHeartbeatOf200msTogglesItsBit) {
  Configure(3, 200);
  sim::DigitalIoNodeSim node(bench_.Attach("watchdog"), 5);
  node.Start();
  CanBusManager manager;
  ASSERT_TRUE(manager.Init());
  // Counted after Init, so that threads started by opening the bus are already in the baseline and
  // the difference of one is the heartbeat.
  const int threadsBefore = platform::Thread::LiveCount();
  const auto start = std::chrono::steady_clock::now();
  manager.Start();
  manager.Start();  // one heartbeat, however often the engines start the bus
  EXPECT_EQ(platform::Thread::LiveCount(), threadsBefore + 1);
  const auto frames = bench_.WaitFrames(0x205, 3);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data[0], 0x04);  // bit 3 counted from 1: on
  EXPECT_EQ(frames[1].data[0], 0x00);  // off
  EXPECT_EQ(frames[2].data[0], 0x04);  // on
  // The bound also proves that the first beat waits an interval: three intervals make 600 ms,
  // while a first beat sent at once would bring the third after 400 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(550));
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return node.OutputHistory(1).size() >= 3; }));
  manager.Shutdown();
  EXPECT_FALSE(manager.HeartbeatRunning());
}

TEST_F(HeartbeatTest, ShutdownEndsAHeartbeatThatSleepsALongInterval) {
  Configure(1, 60000);
  CanBusManager manager;
  ASSERT_TRUE(manager.Init());
  manager.Start();
  ASSERT_TRUE(manager.HeartbeatRunning());
  const auto start = std::chrono::steady_clock::now();
  manager.Shutdown();
  // The interval is 60 s, so staying under 2 s means that Shutdown wakes the sleeping thread
  // instead of waiting for its next beat.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(manager.HeartbeatRunning());
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
}

TEST_F(HeartbeatTest, ABitThatAddressesNoBitIsReportedAndNotUsed) {
  // A PDO carries at most 8 bytes, so the numbers 1 to 64 address a bit; 0 and 65 are the
  // neighbours on both sides.
  for (uint32_t bit : {0u, 65u}) {
    ErrorList::Instance().Clear();
    Configure(bit, 10);
    CanBusManager manager;
    ASSERT_TRUE(manager.Init());
    manager.Start();
    EXPECT_FALSE(manager.HeartbeatRunning()) << bit;
    const auto reports = TestEnvironment::ListEntries(203);
    ASSERT_EQ(reports.size(), 1u) << bit;
    EXPECT_NE(reports[0].GetInfo().find("HeartbeatBit"), std::string::npos);
  }
  // Both managers are gone by now; the pause gives a frame still under way time to reach the
  // recording.
  platform::SleepMs(30, false);
  EXPECT_TRUE(bench_.FramesWithId(0x205).empty());
}

TEST_F(HeartbeatTest, TheStressTestReadsObject1000WithEveryBeat) {
  Configure(1, 20);
  bench_.SetCanDword("StresstestActive[bool]", 1);
  sim::DigitalIoNodeSim node(bench_.Attach("watchdog"), 5);
  // The object number in the test's name is decimal: 1000 is index 0x03E8. The node is given the
  // object so that the reads find something.
  node.SetU32(0x03E8, 0, 1);
  node.Start();
  CanBusManager manager;
  ASSERT_TRUE(manager.Init());
  manager.Start();
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return node.ReadCount(0x03E8, 0) >= 3; }));
  manager.Shutdown();
}

}  // namespace
