// The in-process virtual bus: delivery, acknowledgement, order and overrun.
// ORVIX_CONCURRENCY_TEST: stations send from several threads at once.
#include "fieldio/can/canopen/VirtualCanBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

CanFrame Frame(uint32_t id, uint8_t b0) { return CanFrame::Make(id, &b0, 1); }

// Takes frames until the queue is empty, without waiting, so a test must have finished its sends
// before it calls this.
std::vector<CanFrame> Drain(CanTransportInterface& t) {
  std::vector<CanFrame> out;
  CanFrame f;
  while (t.TryReceive(f)) out.push_back(f);
  return out;
}

// With three stations, one send must leave exactly one frame at b and at c and none at a, since
// Deliver skips the sender.
TEST(VirtualCanBus, EveryOtherStationGetsTheFrameButNotTheSender) {
  auto bus = VirtualCanBus::Create();
  auto a = bus->Attach("a"), b = bus->Attach("b"), c = bus->Attach("c");
  EXPECT_EQ(a->Send(Frame(0x181, 7)), CAN_OK);
  EXPECT_TRUE(Drain(*a).empty());
  ASSERT_EQ(Drain(*b).size(), 1u);
  const auto atC = Drain(*c);
  ASSERT_EQ(atC.size(), 1u);
  EXPECT_EQ(atC[0], Frame(0x181, 7));
}

// The same send gives three answers as the number of other stations goes 0, 1, 0; resetting other
// detaches it at once.
TEST(VirtualCanBus, AFrameNobodyReceivesIsNotAcknowledged) {
  auto bus = VirtualCanBus::Create();
  auto alone = bus->Attach();
  EXPECT_EQ(alone->Send(Frame(0x200, 1)), CAN_OUTGOING_TX_TIMEOUT);
  auto other = bus->Attach();
  EXPECT_EQ(alone->Send(Frame(0x200, 1)), CAN_OK);
  other.reset();
  EXPECT_EQ(alone->Send(Frame(0x200, 1)), CAN_OUTGOING_TX_TIMEOUT);
}

TEST(VirtualCanBus, InvalidFramesAndInjectedFailuresAreRefused) {
  auto bus = VirtualCanBus::Create();
  auto a = bus->Attach(), b = bus->Attach();
  CanFrame tooLong = Frame(0x100, 0);
  tooLong.dlc = 9;
  EXPECT_EQ(a->Send(tooLong), CAN_ERR_PARAMETER);
  CanFrame badId = Frame(0x800, 0);
  // Set again after Make, so the frame surely carries 0x800, one above the largest 11-bit
  // identifier 0x7FF.
  badId.id = 0x800;
  EXPECT_EQ(a->Send(badId), CAN_ERR_PARAMETER);
  bus->SetSendFailure(CAN_OUTGOING_TX_TIMEOUT);
  EXPECT_EQ(a->Send(Frame(0x100, 0)), CAN_OUTGOING_TX_TIMEOUT);
  bus->SetSendFailure(CAN_OK);
  EXPECT_EQ(a->Send(Frame(0x100, 0)), CAN_OK);
  // Of the four sends only the last was accepted, so a refused frame must not have reached any
  // queue.
  EXPECT_EQ(Drain(*b).size(), 1u);
}

// The waits have a zero timeout and so only probe the state. Two frames are queued: after one is
// taken the object must still be signalled, and only taking the second clears it.
TEST(VirtualCanBus, ReadableTellsExactlyWhetherFramesWait) {
  auto bus = VirtualCanBus::Create();
  auto a = bus->Attach(), b = bus->Attach();
  EXPECT_EQ(platform::WaitOne(b->Readable(), 0, false).status, platform::WaitStatus::Timeout);
  a->Send(Frame(0x100, 1));
  a->Send(Frame(0x100, 2));
  EXPECT_EQ(platform::WaitOne(b->Readable(), 0, false).status, platform::WaitStatus::Object);
  CanFrame f;
  ASSERT_TRUE(b->TryReceive(f));
  EXPECT_EQ(platform::WaitOne(b->Readable(), 0, false).status, platform::WaitStatus::Object);
  ASSERT_TRUE(b->TryReceive(f));
  EXPECT_EQ(f.data[0], 2);
  EXPECT_EQ(platform::WaitOne(b->Readable(), 0, false).status, platform::WaitStatus::Timeout);
}

// Five frames go into a queue of three: 0 and 1 are pushed out, 2, 3 and 4 remain, and the drop
// count is 2.
TEST(VirtualCanBus, AStationThatDoesNotReadLosesTheOldestFrames) {
  auto bus = VirtualCanBus::Create();
  auto a = bus->Attach();
  auto slow = bus->Attach("slow", 3);
  for (uint8_t i = 0; i < 5; ++i) a->Send(Frame(0x100, i));
  const auto got = Drain(*slow);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data[0], 2);
  EXPECT_EQ(slow->DroppedCount(), 2u);
}

TEST(VirtualCanBus, NamedBusesAreSharedWhileHeld) {
  auto one = VirtualCanBus::Named("shared-test");
  auto two = VirtualCanBus::Named("shared-test");
  EXPECT_EQ(one, two);
  EXPECT_NE(VirtualCanBus::Named("other-test"), one);
  // From here on the station's shared pointer is the only thing that holds the bus, as the map has
  // just a weak one.
  auto station = one->Attach();
  one.reset();
  two.reset();
  // The station keeps its bus; a new lookup finds the same one.
  EXPECT_EQ(VirtualCanBus::Named("shared-test")->StationCount(), 1u);
}

// Only the order within one sender is fixed; how the four threads interleave is left open. The
// queues hold 100000 frames, far above the 2000 sent, so no drop can disturb the count.
TEST(VirtualCanBus, EveryStationSeesTheSendersFramesInTheirOrder) {
  auto bus = VirtualCanBus::Create();
  constexpr int kSenders = 4, kFrames = 500;
  std::vector<std::unique_ptr<CanTransportInterface>> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(bus->Attach("s" + std::to_string(i), 100000));
  auto watcher = bus->Attach("w", 100000);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] {
      for (int i = 0; i < kFrames; ++i) {
        // The counter travels low byte first: 300 becomes 0x2C, 0x01 and is read back below as 44
        // + 256.
        uint8_t bytes[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        senders[static_cast<size_t>(s)]->Send(CanFrame::Make(0x100 + static_cast<uint32_t>(s), bytes, 2));
      }
    });
  for (auto& t : threads) t.join();
  int next[kSenders] = {};
  for (const CanFrame& f : Drain(*watcher)) {
    const int s = static_cast<int>(f.id - 0x100);
    // Each sender has its own expected counter, picked by the identifier, so a lost, doubled or
    // swapped frame shows up at once.
    EXPECT_EQ(f.data[0] | f.data[1] << 8, next[s]);
    ++next[s];
  }
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kFrames);
}

}  // namespace
