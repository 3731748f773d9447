// PDO producer and consumer with their digital views, against a simulated I/O node.
// ORVIX_CONCURRENCY_TEST: the bus's receive thread and the simulated nodes' threads.
#include <gtest/gtest.h>

#include <chrono>

#include "fieldio/can/canopen/CCanNmtManager.h"
#include "fieldio/can/canopen/CDigitalInput.h"
#include "fieldio/can/canopen/CDigitalOutput.h"
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "sim/can/DigitalIoNodeSim.h"

namespace {

// Polls because the node and the receive thread work on their own threads. It returns false on
// timeout, so the calling test fails instead of hanging.
template <class Pred>
bool WaitFor(Pred pred, int ms = 2000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::SleepMs(1, false);
  }
  return true;
}

// Every test starts with node 4 operational. SetUp waits for that state because a node that is
// still pre-operational ignores PDOs, and the first output of a test would be lost.
class PdoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bus_.create("virtual:pdo-test", 500), CAN_OK);
    node_.Start();
    CCanNmtManager(&bus_, 0).startNode(0);
    ASSERT_TRUE(WaitFor([&] { return node_.NmtState() == nmt::kStateOperational; }));
  }
  // Must be declared before node_, whose initialiser attaches to this bus. Destruction runs in
  // reverse, so the node goes first.
  std::shared_ptr<VirtualCanBus> vbus_ = VirtualCanBus::Named("pdo-test");
  CCanBus bus_;
  sim::DigitalIoNodeSim node_{vbus_->Attach("io"), 4};
};

// Bit 9 is bit 1 of byte 1, hence data[1] is 0x02. The second frame still carries bit 0 from the
// first call, and the node ends up with 0x0201.
TEST_F(PdoTest, SettingAnOutputBitSendsTheWholeImageAtOnce) {
  auto watcher = vbus_->Attach("watch");
  CCanPdoProducer producer(&bus_, 0x204, 0);
  CDigitalOutput out(&producer, 0, 0);
  EXPECT_EQ(out.set(0, true), CAN_OK);
  EXPECT_EQ(out.set(9, true), CAN_OK);
  CanFrame f;
  ASSERT_TRUE(watcher->TryReceive(f));
  EXPECT_EQ(f.id, 0x204u);
  EXPECT_EQ(f.dlc, 8);
  EXPECT_EQ(f.data[0], 0x01);
  ASSERT_TRUE(watcher->TryReceive(f));
  EXPECT_EQ(f.data[0], 0x01);
  EXPECT_EQ(f.data[1], 0x02);
  EXPECT_TRUE(out.isSet(9));
  EXPECT_FALSE(out.isSet(8));
  ASSERT_TRUE(WaitFor([&] { return node_.Outputs(1) == 0x0201; }));
  EXPECT_EQ(out.setOutput(0, 0), CAN_OK);
  ASSERT_TRUE(WaitFor([&] { return node_.Outputs(1) == 0; }));
  EXPECT_FALSE(out.isSet(0));
}

// The view starts at byte 1 of a two-byte PDO, so 8 bits remain. Bit 3 of the view is PDO bit 11,
// which is 0x08 in byte 1 and 0x0800 in the image.
TEST_F(PdoTest, ABitOutsideTheViewIsRefusedWithoutSending) {
  auto watcher = vbus_->Attach("watch");
  CCanPdoProducer producer(&bus_, 0x204, 2);
  CDigitalOutput out(&producer, 1, 0);  // one byte: bits 0..7 are PDO bits 8..15
  EXPECT_EQ(out.bitCount(), 8u);
  EXPECT_EQ(out.set(8, true), CAN_ERR_PARAMETER);
  EXPECT_EQ(out.set(255, true), CAN_ERR_PARAMETER);
  CanFrame f;
  // Checked before the valid set, so that a frame from a refused call could not be mistaken for
  // the valid one.
  EXPECT_FALSE(watcher->TryReceive(f));
  EXPECT_EQ(out.set(3, true), CAN_OK);
  ASSERT_TRUE(watcher->TryReceive(f));
  EXPECT_EQ(f.dlc, 2);
  EXPECT_EQ(f.data[1], 0x08);
  EXPECT_EQ(producer.image(), 0x0800u);
}

// Bits 5 and 63 lie in the first and last byte, so the test covers the full width of the image.
// Clearing bit 5 must leave bit 63 set, and bit 64, beyond the image, reads as false.
TEST_F(PdoTest, InputsFollowTheLastFrameReceived) {
  CCanPdoConsumer consumer(&bus_, 0x184, 0);
  CDigitalInput in(&consumer);
  EXPECT_FALSE(in.isSet(0));
  node_.SetInput(1, 5, true);
  ASSERT_TRUE(WaitFor([&] { return in.isSet(5); }));
  node_.SetInput(1, 63, true);
  ASSERT_TRUE(WaitFor([&] { return in.isSet(63); }));
  node_.SetInput(1, 5, false);
  ASSERT_TRUE(WaitFor([&] { return !in.isSet(5); }));
  EXPECT_TRUE(in.isSet(63));
  EXPECT_FALSE(in.isSet(64));
}

TEST_F(PdoTest, APreOperationalNodeIgnoresPdos) {
  CCanNmtManager(&bus_, 0).enterPreOpMode(4);
  ASSERT_TRUE(WaitFor([&] { return node_.NmtState() == nmt::kStatePreOperational; }));
  CCanPdoProducer producer(&bus_, 0x204, 0);
  CDigitalOutput out(&producer, 0, 0);
  out.set(1, true);
  // Whatever the node did with it, it is done once a later frame has been taken.
  const uint64_t seen = node_.FramesReceived();
  CCanNmtManager(&bus_, 0).startNode(4);
  // Frames are counted whether or not the node acts on them, so a higher count shows that the
  // start command, sent after the PDO, has been taken.
  ASSERT_TRUE(WaitFor([&] { return node_.FramesReceived() > seen; }));
  EXPECT_EQ(node_.Outputs(1), 0u);
  out.set(2, true);
  // The producer kept bit 1 although the node ignored that frame, so the next one carries bits 1
  // and 2: 0x02 | 0x04 = 0x06.
  ASSERT_TRUE(WaitFor([&] { return node_.Outputs(1) == 0x06; }));
}

}  // namespace
