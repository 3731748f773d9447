// CCanBus: channel names, bit rates, bus state and closing.
// ORVIX_CONCURRENCY_TEST: the bus's receive thread and the simulated nodes' threads.
#include "fieldio/can/canopen/CCanBus.h"

#include <gtest/gtest.h>

#include "fieldio/can/canopen/CCanNmtManager.h"
#include "fieldio/can/canopen/SocketCanTransport.h"
#include "fieldio/can/canopen/VirtualCanBus.h"

namespace {

// The first three cases show that both units are accepted and that 1000 counts as kbit/s. A bit
// rate of 499 fails because only the listed rates pass, not every value in their range.
TEST(CCanBus, CreateNeedsAKnownChannelAndAStandardBitrate) {
  struct Case {
    const char* name;
    uint32_t bitrate;
    CanError expected;
  } cases[] = {
      {"virtual:bus-create", 500, CAN_OK},
      {"virtual:bus-create", 500000, CAN_OK},
      {"virtual:bus-create", 1000, CAN_OK},
      {"virtual:bus-create", 499, CAN_ERR_BITRATE},
      {"virtual:bus-create", 0, CAN_ERR_BITRATE},
      {"virtual:", 500, CAN_ERR_UNKNOWN_CHANNEL},
      {"", 500, CAN_ERR_UNKNOWN_CHANNEL},
      {"unix:/nonexistent/dir/can.sock", 500, CAN_ERR_TRANSPORT},
      {"socketcan:bad/name", 500, CAN_ERR_TRANSPORT},
  };
  for (const Case& c : cases) {
    // Each case gets a new bus, whose destructor closes the channel before the next case reuses
    // the name.
    CCanBus bus;
    EXPECT_EQ(bus.create(c.name, c.bitrate), c.expected) << c.name << " " << c.bitrate;
    EXPECT_EQ(bus.getState(), c.expected == CAN_OK ? CCanBus::kStateErrorActive : CCanBus::kStateNotCreated);
    if (c.expected != CAN_OK) {
      EXPECT_FALSE(bus.lastErrorText().empty()) << c.name;
    }
  }
}

TEST(CCanBus, ASecondCreateIsRefusedAndCloseEndsSending) {
  // Without a second station on the bus nobody acknowledges, and startNode below would return
  // CAN_OUTGOING_TX_TIMEOUT instead of CAN_OK.
  auto peer = VirtualCanBus::Named("bus-close")->Attach();
  CCanBus bus;
  ASSERT_EQ(bus.create("virtual:bus-close", 250), CAN_OK);
  EXPECT_EQ(bus.create("virtual:bus-close", 250), CAN_ERR_ALREADY_CREATED);
  EXPECT_EQ(bus.channelDescription(), "virtual:bus-close/CCanBus");
  EXPECT_EQ(bus.bitrate(), 250000u);
  CCanNmtManager nmt(&bus, 0);
  EXPECT_EQ(nmt.startNode(0), CAN_OK);
  bus.close();
  EXPECT_EQ(bus.getState(), CCanBus::kStateNotCreated);
  // The service still holds the shared state after close, so its send returns an error rather than
  // touching a transport that has gone.
  EXPECT_EQ(nmt.startNode(0), CAN_ERR_NOT_OPEN);
}

// Traces the counter: 16 failures give 16 * 8 = 128, error passive; 16 more give 256, bus off; 200
// sent frames then bring it to 56, error active.
TEST(CCanBus, UnacknowledgedFramesMakeTheBusErrorPassiveThenBusOffAndItRecovers) {
  auto bus0 = VirtualCanBus::Named("bus-state");
  CCanBus bus;
  ASSERT_EQ(bus.create("virtual:bus-state", 500), CAN_OK);
  CCanNmtManager nmt(&bus, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(nmt.startNode(1), CAN_OUTGOING_TX_TIMEOUT);
  EXPECT_EQ(bus.getState(), CCanBus::kStateErrorPassive);
  for (int i = 0; i < 16; ++i) nmt.startNode(1);
  EXPECT_EQ(bus.getState(), CCanBus::kStateBusOff);
  // Attached only now, so that the frames before it had no station to acknowledge them.
  auto peer = bus0->Attach();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(nmt.startNode(1), CAN_OK);
  EXPECT_EQ(bus.getState(), CCanBus::kStateErrorActive);
}

TEST(CCanBus, NmtFramesFollowCANopen) {
  // Attached before the first command, so that it sees every frame. The reads below do not wait:
  // they rely on a frame being queued once its send has returned.
  auto peer = VirtualCanBus::Named("bus-nmt")->Attach();
  CCanBus bus;
  ASSERT_EQ(bus.create("virtual:bus-nmt", 125), CAN_OK);
  CCanNmtManager nmt(&bus, 0);
  EXPECT_EQ(nmt.startNode(0), CAN_OK);
  EXPECT_EQ(nmt.enterPreOpMode(5), CAN_OK);
  EXPECT_EQ(nmt.startNode(128), CAN_ERR_PARAMETER);
  CanFrame f;
  ASSERT_TRUE(peer->TryReceive(f));
  EXPECT_EQ(f.id, 0u);
  EXPECT_EQ(f.dlc, 2);
  EXPECT_EQ(f.data[0], 0x01);
  EXPECT_EQ(f.data[1], 0);
  ASSERT_TRUE(peer->TryReceive(f));
  EXPECT_EQ(f.data[0], 0x80);
  EXPECT_EQ(f.data[1], 5);
  // Two frames were read for three commands, which proves that the refused node 128 put nothing on
  // the bus.
  EXPECT_FALSE(peer->TryReceive(f));
}

// This kernel has no CAN: opening SocketCAN must fail cleanly with a reason.
TEST(SocketCanTransport, OpeningFailsCleanlyWithoutTheInterface) {
  std::string error;
  auto t = SocketCanTransport::Open("orvixcan9", &error);
  EXPECT_EQ(t, nullptr);
  EXPECT_FALSE(error.empty());
  // The same error string is used again, so the check for "invalid" shows that this call replaced
  // the earlier reason.
  EXPECT_EQ(SocketCanTransport::Open("", &error), nullptr);
  EXPECT_NE(error.find("invalid"), std::string::npos);
}

}  // namespace
