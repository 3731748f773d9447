// The serial port over CAN against a simulated serial coupler on the virtual bus.
// ORVIX_CONCURRENCY_TEST: a reader thread and a sender at once, cancels from outside.
#include "fieldio/can/CanComPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/CanTestBench.h"
#include "sim/can/SerialCanNodeSim.h"

namespace {

constexpr int kNode = 6;

// Where the daily log of a port is written.
std::string LogPath(const std::string& port) {
  // Opens a log of its own under the port's name, just to let PortLog work out the path.
  PortLog log;
  log.Open(port);
  return log.Path();
}

// The member order matters: node_ attaches to bench_, so the bench comes first, and manager_ comes
// last so that it is destroyed before the node and the bus it talks to.
class CanComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read time-outs run on the real clock here.
    platform::SetClock(nullptr);
    // The bus and node settings must be written before Init, which opens the bus from them.
    bench_.ConfigureBus();
    bench_.ConfigureNode(kNode);
    node_.Start();
    ASSERT_TRUE(manager_.Init());
  }
  // The port keeps the raw SDO client pointer that manager_ hands out, so it must not outlive the
  // fixture's manager. Setting code 8 stands for 19200 baud.
  std::unique_ptr<CanComPort> Port(uint32_t channel = 1) {
    return std::make_unique<CanComPort>(manager_.GetSdoClient(kNode, 1), channel, 0, 8, 4, 1024);
  }
  std::string Read(CanComPort& port, uint32_t count, uint32_t timeoutMs = 1000) {
    // As large as the port's own buffer, the largest count that ReadData accepts. An empty string
    // from this helper means the read delivered nothing.
    char buffer[1024];
    const uint32_t n = port.ReadData(count, buffer, 0, timeoutMs);
    return std::string(buffer, n);
  }

  CanTestBench bench_{"comport-test"};
  sim::SerialCanNodeSim node_{bench_.Attach("coupler"), kNode};
  CanBusManager manager_;
  RegistryAccess registry_;
};

TEST_F(CanComPortTest, WithoutThePcpSettingItIsWrittenReportedAndTheSerialManagerUsed) {
  auto port = Port();
  uint32_t v = 9;
  ASSERT_TRUE(registry_.ReadDword(CanComPort::kHeadsKey, "UseSerialPCPCommunication[bool]", v, false));
  EXPECT_EQ(v, 0u);
  const auto reports = TestEnvironment::ListEntries(402);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Software\\Corvane\\Halvane\\Heads\\UseSerialPCPCommunication[bool]");
  EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
  EXPECT_FALSE(port->UsesPcpManager());
  ASSERT_TRUE(port->Open("CANPCP1", false));
  EXPECT_TRUE(node_.IsOpen(1));
  // A write to 0x2C01 shows the plain serial manager at work; the PCP manager writes to 0x5FE0, as
  // the next test checks.
  EXPECT_EQ(node_.WriteCount(0x2C01, 0), 1u);
  // The line's settings went out at construction.
  EXPECT_EQ(node_.Config(1).baudCode, 8);
  EXPECT_EQ(node_.Config(1).frameFormat, 4);
  EXPECT_EQ(node_.Config(1).startChar, '$');
  EXPECT_EQ(node_.Config(1).charTimeout, 2);
}

TEST_F(CanComPortTest, WithThePcpSettingTheTunnelObjectsAreUsed) {
  // Must precede Port(), because the constructor reads the setting once. With the value present
  // there is also no 402 report.
  registry_.WriteDword(CanComPort::kHeadsKey, "UseSerialPCPCommunication[bool]", 1);
  auto port = Port(2);
  EXPECT_TRUE(port->UsesPcpManager());
  EXPECT_TRUE(TestEnvironment::ListEntries(402).empty());
  ASSERT_TRUE(port->Open("CANPCP2", false));
  EXPECT_EQ(node_.WriteCount(0x5FE0, 0x42), 1u);
  EXPECT_TRUE(node_.IsOpen(2));
  node_.Receive(2, "ok\r");
  EXPECT_EQ(Read(*port, 3), "ok\r");
}

TEST_F(CanComPortTest, AReadOfFiveWithThreeBufferedTimesOutAndKeepsThem) {
  auto port = Port();
  ASSERT_TRUE(port->Open("CANPCP1", false));
  node_.Receive(1, "abc");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(*port, 5, 100), "");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(95));  // the clock counts whole milliseconds
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  // The three bytes have left the coupler and now sit in the port, so a timed-out read loses
  // nothing. The next read joins them with "de" to make up its five.
  EXPECT_EQ(port->Buffered(), 3u);
  EXPECT_EQ(node_.Pending(1), 0u);
  node_.Receive(1, "de");
  EXPECT_EQ(Read(*port, 5), "abcde");
  EXPECT_EQ(port->Buffered(), 0u);
}

TEST_F(CanComPortTest, AReadOfTwoWithFiveBufferedReturnsTwoAndKeepsThree) {
  auto port = Port();
  ASSERT_TRUE(port->Open("CANPCP1", false));
  node_.Receive(1, "12345");
  EXPECT_EQ(Read(*port, 2), "12");
  EXPECT_EQ(port->Buffered(), 3u);
  EXPECT_EQ(Read(*port, 3), "345");
  node_.Receive(1, "xyz");
  // A time-out of 0 polls the coupler once per call. The call that succeeds takes "x" and leaves
  // "yz" in the port's buffer, which ClearBuffers then has to discard.
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return Read(*port, 1, 0) == "x"; }));
  EXPECT_TRUE(port->ClearBuffers());
  EXPECT_EQ(port->Buffered(), 0u);
  EXPECT_EQ(Read(*port, 1, 50), "");  // "yz" went with the buffer
}

TEST_F(CanComPortTest, SentBytesReachTheLineAndBothDirectionsAreLogged) {
  auto port = Port();
  ASSERT_TRUE(port->Open("CANPCP1", true));
  ASSERT_TRUE(port->SendData("F?\r", 3, 1000));
  EXPECT_EQ(node_.TakeTransmitted(1), "F?\r");
  node_.Receive(1, "F=12\r");
  EXPECT_EQ(Read(*port, 5), "F=12\r");
  port->Close();
  EXPECT_FALSE(node_.IsOpen(1));
  // Read after Close, which also closes the port's log.
  const std::string log = TestEnvironment::ReadFile(LogPath("CANPCP1"));
  EXPECT_NE(log.find("Open Com-Port."), std::string::npos);
  // The log shows a carriage return as a backslash and an r, so the search text needs the doubled
  // backslash.
  EXPECT_NE(log.find("Send Data:\tF?\\r"), std::string::npos) << log;
  EXPECT_NE(log.find("read data:\tF=12\\r"), std::string::npos) << log;
  EXPECT_NE(log.find("Close Com-Port."), std::string::npos);
  EXPECT_FALSE(port->SendData("x", 1, 1000));  // the line is closed
}

TEST_F(CanComPortTest, WithoutSdoClientThePortReportsAndNeverOpens) {
  CanComPort port(nullptr, 1, 0, 8, 4, 1024);
  const auto reports = TestEnvironment::ListEntries(208);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Can't instantiate CAN COM Port SdoClient!");
  EXPECT_FALSE(port.Open("CANPCP1", false));
  EXPECT_FALSE(port.IsOpen());
  char b[4];
  // ReadData returns at its first check here and does not wait out the 10 ms.
  EXPECT_EQ(port.ReadData(1, b, 0, 10), 0u);
}

TEST_F(CanComPortTest, CancelAndCloseEndAReadThatWaitsWithoutLimit) {
  auto port = Port();
  ASSERT_TRUE(port->Open("CANPCP1", false));
  // Round 0 cancels and leaves the port open, so that round 1 can start another read on it and end
  // that one by Close.
  for (int round = 0; round < 2; ++round) {
    // Starts at -1 to tell a read that never returned from one that returned 0 bytes.
    std::atomic<int> got{-1};
    std::thread reader([&] {
      char b[8];
      got = static_cast<int>(port->ReadData(4, b, 0, ComPortInterface::kInfiniteTimeout));
    });
    // Gives the reader time to get into its wait before it is cancelled or closed.
    platform::SleepMs(30, false);
    if (round == 0)
      port->CancelReadData();
    else
      port->Close();
    reader.join();
    EXPECT_EQ(got.load(), 0) << round;
  }
}

// The responder echoes a command with "!" added, so 3 bytes sent come back as 4: "C12" gives
// "C12!". Forty reads of 4 bytes then take the 160 bytes, and comparing the whole text shows up a
// lost, doubled or reordered byte.
TEST_F(CanComPortTest, AReaderAndASenderAtOnce) {
  node_.SetResponder([](int, const std::string& sent) { return sent + "!"; });
  auto port = Port();
  ASSERT_TRUE(port->Open("CANPCP1", false));
  constexpr int kCommands = 40;
  std::string received;
  std::thread reader([&] {
    for (int i = 0; i < kCommands; ++i) received += Read(*port, 4, 3000);
  });
  std::string expected;
  for (int i = 0; i < kCommands; ++i) {
    const std::string command = {'C', static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10)};
    expected += command + "!";
    ASSERT_TRUE(port->SendData(command.data(), 3, 1000));
  }
  reader.join();
  EXPECT_EQ(received, expected);
}

TEST(CanComPortSetting, BaudRatesMapToSettingCodes) {
  struct Case {
    // 115200 and 0 have no code of their own and fall back to 8, the code of 19200.
    uint32_t baud;
    uint8_t code;
  } cases[] = {{4800, 6}, {9600, 7}, {19200, 8}, {38400, 9}, {115200, 8}, {0, 8}};
  for (const Case& c : cases) EXPECT_EQ(CanComPort::SettingCodeForBaudrate(c.baud), c.code) << c.baud;
}

}  // namespace
