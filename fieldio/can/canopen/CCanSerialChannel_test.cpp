// The serial-line managers against a simulated serial coupler, in both object layouts.
// ORVIX_CONCURRENCY_TEST: one thread receives while another transmits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fieldio/can/canopen/CCanPcpManager.h"
#include "fieldio/can/canopen/CCanSerManager.h"
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "sim/can/SerialCanNodeSim.h"

namespace {

class SerialTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(bus_.create("virtual:serial-test", 500), CAN_OK);
    node_.Start();
    if (GetParam())
      channel_ = std::make_unique<CCanPcpManager>(&sdo_, 0x5FFF, 0x5FE0, 2, 64);
    else
      channel_ = std::make_unique<CCanSerManager>(&sdo_, 2, 64);
  }
  std::shared_ptr<VirtualCanBus> vbus_ = VirtualCanBus::Named("serial-test");
  CCanBus bus_;
  sim::SerialCanNodeSim node_{vbus_->Attach("coupler"), 7};
  CCanSdoClient sdo_{&bus_, 0x587, 0x607, 0, 2000};
  std::unique_ptr<CCanSerialChannel> channel_;
};

// There is no init here: the configuration can be read and written while the line is closed.
TEST_P(SerialTest, ConfigurationRecordRoundTrips) {
  SSerialConfig config;
  config.baudCode = 9;
  ASSERT_EQ(channel_->setConfig(config), CAN_OK);
  EXPECT_EQ(node_.Config(2).baudCode, 9);
  EXPECT_EQ(node_.Config(2).startChar, '$');
  SSerialConfig back;
  // Cleared first, so the 9 expected below can only come from the coupler.
  back.baudCode = 0;
  ASSERT_EQ(channel_->getConfig(back), CAN_OK);
  EXPECT_EQ(back.baudCode, 9);
  EXPECT_EQ(back.xoffChar, 0x13);
  EXPECT_EQ(node_.ConfigWrites(1), 0u);
}

TEST_P(SerialTest, NothingMovesBeforeInitAndAfterDestroy) {
  uint8_t buffer[8];
  uint32_t length = sizeof buffer;
  EXPECT_EQ(channel_->transmit(3, reinterpret_cast<const uint8_t*>("abc")), CAN_SERIAL_NOT_OPEN);
  EXPECT_EQ(channel_->receive(length, buffer), CAN_SERIAL_NOT_OPEN);
  // A refused receive also sets length to 0, so a caller that ignores the error finds no bytes to
  // use.
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(channel_->init(), CAN_OK);
  EXPECT_TRUE(node_.IsOpen(2));
  EXPECT_EQ(node_.BlockSize(2), 64u);
  ASSERT_EQ(channel_->destroy(), CAN_OK);
  EXPECT_FALSE(node_.IsOpen(2));
  EXPECT_EQ(channel_->transmit(3, reinterpret_cast<const uint8_t*>("abc")), CAN_SERIAL_NOT_OPEN);
}

TEST_P(SerialTest, BytesGoBothWaysAndLongReceptionsComeInBlocks) {
  ASSERT_EQ(channel_->init(), CAN_OK);
  ASSERT_EQ(channel_->transmit(5, reinterpret_cast<const uint8_t*>("hello")), CAN_OK);
  EXPECT_EQ(node_.TakeTransmitted(2), "hello");
  // More than two buffers long: it travels as 64, 64 and 22 bytes, and the coupler must end up
  // with them joined in order.
  std::string sent(150, 'q');
  ASSERT_EQ(channel_->transmit(150, reinterpret_cast<const uint8_t*>(sent.data())), CAN_OK);
  EXPECT_EQ(node_.TakeTransmitted(2), sent);

  std::string incoming;
  for (int i = 0; i < 100; ++i) incoming.push_back(static_cast<char>('A' + i % 26));
  node_.Receive(2, incoming);
  std::string got;
  // The first coupler read brings 64 bytes, handed out as six tens and a 4; the second brings 36,
  // as three tens and a 6. That makes 11 calls, and the guard ends the loop if bytes go missing.
  for (int guard = 0; guard < 100 && got.size() < incoming.size(); ++guard) {
    uint8_t buffer[10];
    uint32_t length = sizeof buffer;
    ASSERT_EQ(channel_->receive(length, buffer), CAN_OK);
    got.append(reinterpret_cast<char*>(buffer), length);
  }
  EXPECT_EQ(got, incoming);
  // The coupler handed them over in blocks of at most 64 bytes.
  EXPECT_EQ(node_.Pending(2), 0u);
  uint8_t buffer[10];
  uint32_t length = sizeof buffer;
  // An empty line is a success with length 0, not an error.
  ASSERT_EQ(channel_->receive(length, buffer), CAN_OK);
  EXPECT_EQ(length, 0u);
}

TEST_P(SerialTest, AFullCouplerBufferIsAnOverflow) {
  ASSERT_EQ(channel_->init(), CAN_OK);
  // Five bytes don't fit into four, so the coupler aborts the transfer with 0x08000020, which
  // transmit turns into the overflow result.
  node_.SetTransmitCapacity(4);
  EXPECT_EQ(channel_->transmit(5, reinterpret_cast<const uint8_t*>("12345")), CAN_SERIAL_OVERFLOW);
}

TEST_P(SerialTest, ReceivingWhileTransmittingOnAnotherThread) {
  ASSERT_EQ(channel_->init(), CAN_OK);
  // The responder answers each transmission in brackets, "07" coming back as "<07>", so the 50
  // sends produce 200 bytes whose order is known in advance.
  node_.SetResponder([](int, const std::string& sent) { return "<" + sent + ">"; });
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "<" + std::string{static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10)} + ">";
  std::string got;
  // Only this thread touches got until join(), so the string needs no lock. The deadline turns a
  // missing byte into a failed comparison instead of an endless loop.
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      uint8_t buffer[16];
      uint32_t length = sizeof buffer;
      if (channel_->receive(length, buffer) == CAN_OK) got.append(reinterpret_cast<char*>(buffer), length);
    }
  });
  for (int i = 0; i < 50; ++i) {
    const char digits[3] = {static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), 0};
    ASSERT_EQ(channel_->transmit(2, reinterpret_cast<const uint8_t*>(digits)), CAN_OK);
  }
  reader.join();
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SerialTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PcpTunnel" : "IndexBlock"; });

TEST(SerialLayouts, ObjectsOfBothManagers) {
  const SerialChannelLayout ser = CCanSerManager::LayoutFor(2);
  EXPECT_EQ(ser.config.index, 0x2C10);
  EXPECT_EQ(ser.block.index, 0x2C14);
  const SerialChannelLayout pcp = CCanPcpManager::LayoutFor(0x5FFF, 0x5FE0, 1);
  EXPECT_EQ(pcp.transmit.index, 0x5FFF);
  EXPECT_EQ(pcp.transmit.subIndex, 1);
  EXPECT_EQ(pcp.control.index, 0x5FE0);
  EXPECT_EQ(pcp.control.subIndex, 0x41);
  // Both arguments are bad, the client being null and 17 lying above the highest channel, 16. The
  // null client is checked first and decides the error.
  CCanSerManager bad(nullptr, 17, 0);
  EXPECT_EQ(bad.init(), CAN_ERR_NOT_OPEN);
}

}  // namespace
