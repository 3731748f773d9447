// The digital backplane against a simulated coupler.
// ORVIX_CONCURRENCY_TEST: the bus's receive thread and the simulated nodes' threads.
#include "fieldio/can/canopen/CDigitalBackplane.h"

#include <gtest/gtest.h>

#include "fieldio/can/canopen/CCanNmtManager.h"
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "sim/can/BackplaneNodeSim.h"

namespace {

class BackplaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bus_.create("virtual:backplane-test", 500), CAN_OK);
    node_.AddParameter(2, 7, 0x0100);
    node_.Start();
    CCanNmtManager(&bus_, 0).startNode(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (node_.NmtState() != nmt::kStateOperational && std::chrono::steady_clock::now() < deadline)
      platform::SleepMs(1, false);
  }
  std::shared_ptr<VirtualCanBus> vbus_ = VirtualCanBus::Named("backplane-test");
  CCanBus bus_;
  sim::BackplaneNodeSim node_{vbus_->Attach("coupler"), 6};
  CCanPdoProducer rx1_{&bus_, 0x206, 0}, rx2_{&bus_, 0x306, 0};
  CCanPdoConsumer tx1_{&bus_, 0x186, 0}, tx2_{&bus_, 0x286, 0};
  CDigitalBackplane backplane_{&rx1_, &rx2_, &tx1_, &tx2_, 300};
};

TEST_F(BackplaneTest, WordsAndBitsReachTheModuleAndRequestsReadThemBack) {
  EXPECT_EQ(backplane_.GetParamWord(2, 7), 0);
  ASSERT_TRUE(backplane_.SendRequest(2, 7));
  EXPECT_EQ(backplane_.GetParamWord(2, 7), 0x0100);
  ASSERT_TRUE(backplane_.SendParamWord(2, 7, 0x1234));
  EXPECT_EQ(node_.Parameter(2, 7), 0x1234);
  ASSERT_TRUE(backplane_.SendParamBit(2, 7, 15, true));
  ASSERT_TRUE(backplane_.SendParamBit(2, 7, 2, false));
  EXPECT_EQ(node_.Parameter(2, 7), 0x9230);
  EXPECT_TRUE(backplane_.GetParamBit(2, 7, 15));
  EXPECT_FALSE(backplane_.GetParamBit(2, 7, 2));
  EXPECT_FALSE(backplane_.SendParamBit(2, 7, 16, true));
}

TEST_F(BackplaneTest, UnknownParametersAndASilentCouplerGiveFalse) {
  EXPECT_FALSE(backplane_.SendParamWord(9, 9, 1));
  EXPECT_FALSE(backplane_.SendRequest(9, 9));
  node_.SetSilent(true);
  EXPECT_FALSE(backplane_.SendRequest(2, 7));
  node_.SetSilent(false);
  EXPECT_TRUE(backplane_.SendRequest(2, 7));
}

}  // namespace
