// The laser backplane against a simulated bus coupler on a virtual CAN bus.
// ORVIX_CONCURRENCY_TEST: the bus's receive thread and the simulated node's thread.
#include "heads/LaserBackplane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/canopen/CCanBus.h"
#include "fieldio/can/canopen/CCanNmtManager.h"
#include "fieldio/can/canopen/CCanPdoConsumer.h"
#include "fieldio/can/canopen/CCanPdoProducer.h"
#include "fieldio/can/canopen/CDigitalBackplane.h"
#include "sim/can/BackplaneNodeSim.h"
#include "tests/support/CanTestBench.h"

namespace {

constexpr int kNode = 6;

// Counts the spacing the backplane asks for and steps the manual clock by it.
class CountingPacer : public platform::DrivePacer {
 public:
  explicit CountingPacer(platform::ManualClock& clock) : stepping_(clock) {}
  int64_t NowMs() override { return stepping_.NowMs(); }
  void SleepMs(int64_t ms) override {
    sleeps.push_back(ms);
    stepping_.SleepMs(ms);
  }
  std::vector<int64_t> sleeps;

 private:
  platform::SteppingDrivePacer stepping_;
};

class LaserBackplaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench.ConfigureBus();
    bench.ConfigureNode(kNode, {1, 2}, {1, 2});
    // Heads and their parameters; module parameters exist for modules 0 to 11.
    for (uint8_t head : {13, 14, 15}) {
      coupler.AddParameter(head, 14, 0x0001);  // enable on until told otherwise
      coupler.AddParameter(head, 15, 0);
    }
    for (uint8_t module = 0; module < LaserBackplane::kModules; ++module) {
      coupler.AddParameter(module, 0, 0);
      coupler.AddParameter(module, 12, 0);
      coupler.AddParameter(module, 13, 0);
    }
    coupler.Start();
    ASSERT_TRUE(manager.Init());
    manager.Start();
    ASSERT_TRUE(CanTestBench::WaitFor([&] { return coupler.NmtState() == nmt::kStateOperational; }));
    ASSERT_NE(manager.GetDigitalBackplane(kNode), nullptr);
  }
  void TearDown() override { manager.Shutdown(); }

  // A module of head 0 or 1 with a power limit.
  void Module(uint8_t module, int head, uint16_t limit) {
    coupler.AddParameter(module, 0, head == 1 ? 1 : 0);
    coupler.AddParameter(module, 12, limit);
  }

  CanTestBench bench{"laser-backplane-test"};
  sim::BackplaneNodeSim coupler{bench.Attach("coupler"), kNode};
  CanBusManager manager;
  CountingPacer pacer{bench.Env().Clock()};
};

TEST_F(LaserBackplaneTest, TheMaximumStepsAreTheSmallestLimitOfTheHead) {
  LaserBackplane backplane(manager.GetDigitalBackplane(kNode), &pacer);
  EXPECT_EQ(backplane.GetMaxPowerSteps(0), 255);  // all limits 0
  Module(1, 0, 0);
  Module(4, 0, 200);
  Module(7, 0, 120);
  Module(9, 1, 50);
  Module(10, 1, 300);
  EXPECT_EQ(backplane.GetMaxPowerSteps(0), 120);
  EXPECT_EQ(backplane.GetMaxPowerSteps(1), 50);
  EXPECT_EQ(backplane.GetMaxPowerSteps(LaserBackplane::kBothHeads), 50);
  EXPECT_EQ(backplane.GetMaxPowerSteps(2), 255);
  Module(9, 1, 0);
  EXPECT_EQ(backplane.GetMaxPowerSteps(1), 255);  // 300 is above the maximum
}

TEST_F(LaserBackplaneTest, PowerStepsWriteEachModuleItsRoundedIncrementAt10msSpacing) {
  LaserBackplane backplane(manager.GetDigitalBackplane(kNode), &pacer);
  Module(0, 0, 200);
  Module(2, 0, 100);
  Module(5, 0, 1000);
  Module(6, 0, 0);
  Module(8, 1, 200);
  const int64_t start = bench.Env().Clock().NowMs();
  backplane.SetPowerSteps(3, 0);
  EXPECT_EQ(coupler.Parameter(0, 13), 67);   // 66.7 rounded up
  EXPECT_EQ(coupler.Parameter(2, 13), 33);   // 33.3 rounded down
  EXPECT_EQ(coupler.Parameter(5, 13), 255);  // 333 is cut to 255, not wrapped to 77
  EXPECT_EQ(coupler.Parameter(6, 13), 0);    // no limit: not written
  EXPECT_EQ(coupler.Parameter(8, 13), 0);    // the other head's module
  // 24 requests of the refresh and 3 writes, each followed by 10 ms.
  EXPECT_EQ(pacer.sleeps, std::vector<int64_t>(27, 10));
  EXPECT_EQ(bench.Env().Clock().NowMs() - start, 270);

  const uint32_t messages = coupler.Messages();
  backplane.SetPowerSteps(0, 0);
  EXPECT_EQ(coupler.Messages(), messages);
  EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), 1u);
}

TEST_F(LaserBackplaneTest, EnableBitAndPowerWordGoToTheHeadAddresses) {
  LaserBackplane backplane(manager.GetDigitalBackplane(kNode), &pacer);
  backplane.SendEnableBit(false, LaserBackplane::kBothHeads);
  EXPECT_EQ(coupler.Parameter(15, 14), 0);
  EXPECT_EQ(coupler.Parameter(13, 14), 1);
  backplane.SendEnableBit(false, 0);
  EXPECT_EQ(coupler.Parameter(13, 14), 0);
  backplane.SendEnableBit(true, 0);
  EXPECT_EQ(coupler.Parameter(13, 14), 1);
  EXPECT_TRUE(backplane.SendPowerWord(500, 1));
  EXPECT_EQ(coupler.Parameter(14, 15), 500);
  EXPECT_TRUE(backplane.SendPowerWord(70000, 0));
  EXPECT_EQ(coupler.Parameter(13, 15), 0xFFFF);
  const uint32_t messages = coupler.Messages();
  backplane.SendEnableBit(true, 3);
  EXPECT_FALSE(backplane.SendPowerWord(1, 3));
  EXPECT_EQ(coupler.Messages(), messages);
}

TEST_F(LaserBackplaneTest, WithoutABackplaneObjectEverythingReturnsAtOnce) {
  LaserBackplane backplane(nullptr, &pacer);
  EXPECT_FALSE(backplane.HasBackplane());
  const uint32_t messages = coupler.Messages();
  backplane.SendEnableBit(true, 0);
  EXPECT_FALSE(backplane.SendPowerWord(1, 0));
  backplane.SetPowerSteps(3, 0);
  EXPECT_EQ(backplane.GetMaxPowerSteps(0), 255);
  EXPECT_EQ(coupler.Messages(), messages);
  EXPECT_TRUE(pacer.sleeps.empty());
}

TEST(LaserBackplaneInstanceTest, TheProcessHoldsOneAndCanLetItGo) {
  EXPECT_EQ(LaserBackplane::Instance(), nullptr);
  auto backplane = std::make_shared<LaserBackplane>(nullptr);
  LaserBackplane::SetInstance(backplane);
  EXPECT_EQ(LaserBackplane::Instance(), backplane);
  LaserBackplane::SetInstance(nullptr);
  EXPECT_EQ(LaserBackplane::Instance(), nullptr);
}

// A coupler that takes the messages and never answers, behind a backplane whose answer
// bound is short: each request fails within its bound and nothing hangs.
TEST(SilentLaserBackplaneTest, EachRequestFailsWithinItsBound) {
  CanTestBench bench("silent-backplane-test");
  std::shared_ptr<VirtualCanBus> bus = VirtualCanBus::Named("silent-backplane-test");
  CCanBus can;
  ASSERT_EQ(can.create("virtual:silent-backplane-test", 500), CAN_OK);
  sim::BackplaneNodeSim coupler(bus->Attach("coupler"), kNode);
  coupler.AddParameter(0, 12, 200);
  coupler.Start();
  CCanNmtManager(&can, 0).startNode(0);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return coupler.NmtState() == nmt::kStateOperational; }));
  coupler.SetSilent(true);
  CCanPdoProducer rx1(&can, 0x200 + kNode, 0), rx2(&can, 0x300 + kNode, 0);
  CCanPdoConsumer tx1(&can, 0x180 + kNode, 0), tx2(&can, 0x280 + kNode, 0);
  constexpr int64_t kBoundMs = 20;
  CDigitalBackplane digital(&rx1, &rx2, &tx1, &tx2, kBoundMs);
  platform::SteppingDrivePacer pacer(bench.Env().Clock());
  LaserBackplane backplane(&digital, &pacer);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(backplane.GetMaxPowerSteps(0), 255);
  backplane.SetPowerSteps(3, 0);
  EXPECT_FALSE(backplane.SendPowerWord(10, 0));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Two refreshes of 24 requests and one write, each within its bound (and a little).
  EXPECT_LT(elapsed.count(), 49 * (kBoundMs + 30));
  EXPECT_EQ(coupler.Messages(), 49u);
  EXPECT_EQ(coupler.Parameter(0, 13), 0);
}

}  // namespace
