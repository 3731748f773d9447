// SDO client against a simulated node's SDO server on the virtual bus.
// ORVIX_CONCURRENCY_TEST: one client shared by several threads.
#include "fieldio/can/canopen/CCanSdoClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fieldio/can/canopen/VirtualCanBus.h"
#include "sim/can/CanNodeSim.h"
#include "sim/can/Compax3DriveSim.h"

namespace {

// Puts a simulated node 3 and a CCanBus on the same named virtual bus. The member order matters:
// members are destroyed in reverse, so the node goes before bus_, and bus_ before this fixture's
// hold on the virtual bus.
class SdoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bus_.create(name_.c_str(), 500), CAN_OK);
    node_ = std::make_unique<sim::CanNodeSim>(vbus_->Attach("node"), 3, "node3");
    node_->Start();
  }
  // The client keeps working on bus_, so it must not outlive the fixture; the tests hold it in a
  // local, which is gone before the members are.
  std::unique_ptr<CCanSdoClient> Client(uint32_t timeoutMs = 2000) {
    return std::make_unique<CCanSdoClient>(&bus_, 0x583, 0x603, 0, timeoutMs);
  }

  // The part after "virtual:" must equal the name given to Named() below, or client and node would
  // sit on different buses.
  std::string name_ = "virtual:sdo-test";
  std::shared_ptr<VirtualCanBus> vbus_ = VirtualCanBus::Named("sdo-test");
  CCanBus bus_;
  std::unique_ptr<sim::CanNodeSim> node_;
};

TEST_F(SdoTest, ExpeditedReadsTakeTheWidthAskedFor) {
  // Stored as 78 56 34 12, so a 16-bit read keeps 78 56 (0x5678) and an 8-bit read keeps 0x78. The
  // single byte 0xAB is widened with zeros to 0x000000AB.
  node_->SetU32(0x2000, 1, 0x12345678);
  node_->SetU8(0x2000, 2, 0xAB);
  auto sdo = Client();
  uint32_t v32 = 0;
  uint16_t v16 = 0;
  uint8_t v8 = 0;
  EXPECT_EQ(sdo->fetch(0x2000, 1, v32), CAN_OK);
  EXPECT_EQ(v32, 0x12345678u);
  EXPECT_EQ(sdo->fetch(0x2000, 1, v16), CAN_OK);
  EXPECT_EQ(v16, 0x5678);
  EXPECT_EQ(sdo->fetch(0x2000, 1, v8), CAN_OK);
  EXPECT_EQ(v8, 0x78);
  EXPECT_EQ(sdo->fetch(0x2000, 2, v32), CAN_OK);
  EXPECT_EQ(v32, 0xABu);
}

TEST_F(SdoTest, StatusWordOfTheCompax3SimulationReadsBack) {
  // The drive takes node number 3 as well, so the fixture's node has to go first; otherwise two
  // servers would listen for the same requests.
  node_.reset();
  sim::Compax3DriveSim drive(vbus_->Attach("c3"), 3);
  drive.Start();
  drive.SetHomed(true);
  auto sdo = Client();
  uint16_t status = 0;
  ASSERT_EQ(sdo->fetch(0x6041, 0, status), CAN_OK);
  // Bit 0x10 is expected in the value read, whether or not StatusBits() reports it.
  EXPECT_EQ(status, drive.StatusBits() | 0x10);
  EXPECT_TRUE(status & 0x04);  // homed
}

TEST_F(SdoTest, WritesStoreLittleEndianValues) {
  node_->SetU16(0x2302, 1, 0);
  node_->SetU32(0x2301, 1, 0);
  auto sdo = Client();
  EXPECT_EQ(sdo->write(0x2302, 1, uint16_t{10000}), CAN_OK);
  // 0xFFFFFF9C is -100 in two's complement: signed values travel through the unsigned overload bit
  // for bit.
  EXPECT_EQ(sdo->write(0x2301, 1, uint32_t{0xFFFFFF9C}), CAN_OK);
  EXPECT_EQ(node_->GetU32(0x2302, 1), 10000u);
  // The value alone would not show the width, since 10000 reads the same from 2 or 4 bytes; the
  // size proves that the 16-bit overload sent two.
  EXPECT_EQ(node_->GetObject(0x2302, 1)->size(), 2u);
  EXPECT_EQ(node_->GetU32(0x2301, 1), 0xFFFFFF9Cu);
}

TEST_F(SdoTest, SegmentedTransferOfAHundredBytesRoundTrips) {
  node_->SetObject(0x2A00, 0, std::string());
  std::string data;
  // Stepping by 7 modulo 256 gives 100 different byte values, so a lost, repeated or swapped
  // segment can't go unnoticed.
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>(i * 7 + 1));
  auto sdo = Client();
  ASSERT_EQ(sdo->segTransmit(0x2A00, 0, 100, reinterpret_cast<const uint8_t*>(data.data())), CAN_OK);
  EXPECT_EQ(*node_->GetObject(0x2A00, 0), data);
  uint8_t back[128] = {};
  uint32_t length = sizeof back;
  ASSERT_EQ(sdo->segReceive(0x2A00, 0, length, back), CAN_OK);
  ASSERT_EQ(length, 100u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), length), data);
}

TEST_F(SdoTest, SegmentedEdgeLengthsAndACutToTheRoom) {
  auto sdo = Client();
  // The lengths sit around the 7-byte segment: 7 and 14 fill their last segment exactly, 8 and 15
  // spill one byte into another, 4 would fit an expedited transfer, and 0 carries no data yet must
  // still empty the object.
  for (size_t n : {0u, 1u, 4u, 6u, 7u, 8u, 14u, 15u}) {
    const std::string data(n, 'x');
    // None of the test data equals "old", so a download that stored nothing would fail the
    // comparison below.
    node_->SetObject(0x2A01, 0, "old");
    ASSERT_EQ(sdo->segTransmit(0x2A01, 0, static_cast<uint32_t>(n), reinterpret_cast<const uint8_t*>(data.data())),
              CAN_OK)
        << n;
    EXPECT_EQ(*node_->GetObject(0x2A01, 0), data) << n;
    uint8_t back[32];
    uint32_t length = sizeof back;
    ASSERT_EQ(sdo->segReceive(0x2A01, 0, length, back), CAN_OK) << n;
    EXPECT_EQ(length, n);
  }
  node_->SetObject(0x2A02, 0, "a text longer than the room");
  // One byte more than the length offered: it stays zero, which ends the string for the comparison
  // and would show a write past the room.
  char room[6] = {};
  uint32_t length = 5;
  // The object has 27 bytes, four segments, of which the first five bytes are kept. Cutting is not
  // an error, and length reports what was placed, not the object's full size.
  ASSERT_EQ(sdo->segReceive(0x2A02, 0, length, reinterpret_cast<uint8_t*>(room)), CAN_OK);
  EXPECT_EQ(length, 5u);
  EXPECT_STREQ(room, "a tex");
  // The transfer was read to its end: the next one starts cleanly.
  uint32_t v = 0;
  node_->SetU32(0x2000, 0, 42);
  EXPECT_EQ(sdo->fetch(0x2000, 0, v), CAN_OK);
  EXPECT_EQ(v, 42u);
}

TEST_F(SdoTest, AbortsTellTheServersReasonAndLeaveTheValueAlone) {
  // The last argument makes the object read-only for SDO clients, which the refused write below
  // depends on.
  node_->SetU16(0x6041, 0, 5, false);
  auto sdo = Client();
  uint32_t v = 77;
  EXPECT_EQ(sdo->fetch(0x1234, 0, v), CAN_SDO_ABORTED);
  EXPECT_EQ(sdo->lastAbortCode(), sdoabort::kNoObject);
  EXPECT_EQ(v, 77u);
  // Here the index exists and only the sub-index is missing, so the server gives another code than
  // for the unknown index above.
  EXPECT_EQ(sdo->fetch(0x6041, 9, v), CAN_SDO_ABORTED);
  EXPECT_EQ(sdo->lastAbortCode(), sdoabort::kNoSubIndex);
  EXPECT_EQ(sdo->write(0x6041, 0, uint16_t{1}), CAN_SDO_ABORTED);
  EXPECT_EQ(sdo->lastAbortCode(), sdoabort::kReadOnly);
  EXPECT_EQ(node_->GetU32(0x6041, 0), 5u);
}

// A node refuses a download of the wrong length and keeps its value: the expedited
// one with 0x06070010, a segmented one whose announced size is known too high or too
// low before any data with 0x06070012 or 0x06070013.
TEST_F(SdoTest, ADownloadOfTheWrongLengthIsRefusedAndTheValueKept) {
  node_->SetU16(0x2302, 1, 7);
  node_->SetU32(0x2301, 1, 9);
  // The final false leaves the object's size free: its 4 bytes may later be replaced by 9.
  node_->SetObject(0x2A03, 0, "free", true, true, false);
  auto sdo = Client();
  struct Case {
    const char* name;
    uint16_t index;
    std::string data;
    bool segmented;
    uint32_t abort;
  };
  const Case cases[] = {
      {"4 bytes into 16 bits", 0x2302, std::string(4, '\x01'), false, 0x06070010},
      {"2 bytes into 32 bits", 0x2301, std::string(2, '\x01'), false, 0x06070010},
      {"segmented 3 bytes into 16 bits", 0x2302, std::string(3, '\x01'), true, 0x06070012},
      {"segmented 3 bytes into 32 bits", 0x2301, std::string(3, '\x01'), true, 0x06070013},
      {"segmented 9 bytes into 32 bits", 0x2301, std::string(9, '\x01'), true, 0x06070012},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.data.data());
    const auto size = static_cast<uint32_t>(c.data.size());
    // Only the segmented cases send c.data itself. For the expedited ones its size picks the
    // overload, 4 bytes for uint32_t and 2 for uint16_t, and the literal repeats the same 0x01
    // bytes.
    if (c.segmented) {
      EXPECT_EQ(sdo->segTransmit(c.index, 1, size, bytes), CAN_SDO_ABORTED);
    } else if (size == 4) {
      EXPECT_EQ(sdo->write(c.index, 1, uint32_t{0x01010101}), CAN_SDO_ABORTED);
    } else {
      EXPECT_EQ(sdo->write(c.index, 1, uint16_t{0x0101}), CAN_SDO_ABORTED);
    }
    EXPECT_EQ(sdo->lastAbortCode(), c.abort);
  }
  EXPECT_EQ(node_->GetU32(0x2302, 1), 7u);
  EXPECT_EQ(node_->GetU32(0x2301, 1), 9u);
  // One size refusal per case, so no case was turned down for some other reason.
  EXPECT_EQ(node_->SizeRefusals(), 5u);
  EXPECT_EQ(node_->WriteCount(0x2302, 1) + node_->WriteCount(0x2301, 1), 0u);
  // The right length, and any length into an object of free size, is taken.
  EXPECT_EQ(sdo->write(0x2302, 1, uint16_t{8}), CAN_OK);
  EXPECT_EQ(sdo->segTransmit(0x2A03, 0, 9, reinterpret_cast<const uint8_t*>("nine char")), CAN_OK);
  EXPECT_EQ(node_->GetU32(0x2302, 1), 8u);
  EXPECT_EQ(*node_->GetObject(0x2A03, 0), "nine char");
}

TEST_F(SdoTest, ASilentServerTimesOutAndTheClientAborts) {
  node_->SetU32(0x2000, 0, 1);
  node_->SetSdoSilent(true);
  // Attached before the fetch so that it sees both frames the client sends, the request and then
  // the abort.
  auto watcher = vbus_->Attach("watch");
  auto sdo = Client(50);
  uint32_t v = 9;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sdo->fetch(0x2000, 0, v), CAN_SDO_TIMEOUT);
  // The bound lies 5 ms under the 50 ms time-out, which tolerates a wait that ends slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_EQ(v, 9u);
  CanFrame f, last;
  while (watcher->TryReceive(f)) last = f;
  // The abort is sent before fetch returns, so it is the last frame drained. Command byte 0x80
  // marks an abort, and bytes 4 to 7 hold the code low byte first: 00 00 04 05 is 0x05040000.
  EXPECT_EQ(last.id, 0x603u);
  EXPECT_EQ(last.data[0], 0x80);
  EXPECT_EQ(last.data[4] | last.data[5] << 8 | last.data[6] << 16 | uint32_t{last.data[7]} << 24, sdoabort::kTimeout);
  node_->SetSdoSilent(false);
  // The same client must work again after a time-out, with nothing left over from the failed
  // transfer.
  EXPECT_EQ(sdo->fetch(0x2000, 0, v), CAN_OK);
  EXPECT_EQ(v, 1u);
}

TEST_F(SdoTest, AnAnswerForAnotherObjectIsIgnored) {
  // The node holds 0x11 while the fake answers 0x22, so the value read tells who answered; the
  // node itself is kept silent.
  node_->SetU32(0x2000, 0, 0x11);
  node_->SetSdoSilent(true);
  auto fake = vbus_->Attach("fake");
  auto sdo = Client(300);
  std::thread liar([&] {
    // A stale answer for another object, then the right one.
    CanFrame f;
    // Bounds the wait, so that the thread ends and join() returns even if no request ever arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!fake->TryReceive(f) && std::chrono::steady_clock::now() < deadline)
      platform::WaitOne(fake->Readable(), 10, false);
    // 0x43 is an expedited read answer with 4 data bytes; the next bytes name object 0x3000:0, not
    // the 0x2000:0 that was asked for.
    const uint8_t stale[8] = {0x43, 0x00, 0x30, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    fake->Send(CanFrame::Make(0x583, stale, 8));
    // 0x4B is an expedited read answer with 2 data bytes, here for 0x2000:0. The value 0x0022 is
    // padded to the 32 bits of the fetch.
    const uint8_t right[8] = {0x4B, 0x00, 0x20, 0, 0x22, 0x00, 0, 0};
    fake->Send(CanFrame::Make(0x583, right, 8));
  });
  uint32_t v = 0;
  EXPECT_EQ(sdo->fetch(0x2000, 0, v), CAN_OK);
  EXPECT_EQ(v, 0x22u);
  liar.join();
}

TEST_F(SdoTest, TransfersOfOneClientFromSeveralThreadsDoNotMix) {
  // Each sub-index has its own length and letter, from 21 times 'b' to 24 times 'e', so a segment
  // that reached the wrong transfer would show as a wrong length or letter.
  for (uint8_t s = 1; s <= 4; ++s) node_->SetObject(0x2B00, s, std::string(20 + s, static_cast<char>('a' + s)));
  auto sdo = Client();
  std::vector<std::thread> threads;
  // Atomic because all four threads count into it; the result is checked once they have joined.
  std::atomic<int> bad{0};
  for (uint8_t s = 1; s <= 4; ++s)
    threads.emplace_back([&, s] {
      for (int i = 0; i < 25; ++i) {
        uint8_t buffer[64];
        uint32_t length = sizeof buffer;
        if (sdo->segReceive(0x2B00, s, length, buffer) != CAN_OK ||
            std::string(reinterpret_cast<char*>(buffer), length) != std::string(20 + s, static_cast<char>('a' + s)))
          ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
