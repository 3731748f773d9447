// The gateway port against the formatter board simulator: bytes sent reach the board's
// serial line exactly, what a device on that line answers is read whole, reads time
// out, are cancelled and survive a dead gateway, and each name picks its own board.
// The settings of the port are checked over a scripted gateway.
// ORVIX_CONCURRENCY_TEST: a reader thread polls the gateway while another thread sends.
#include "fieldio/serial/FmtComPort.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/RegistryAccess.h"
#include "platform/Deadline.h"
#include "platform/SerialPort.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/PtyPeer.h"
#include "platform/Socket.h"
#include "sim/formatter/FormatterBoardSim.h"
#include "tests/support/FormatterSimBoard.h"

namespace {

// A device on the board's serial line: the terminal the simulator offers.
class LineDevice {
 public:
  // A line that opens but cannot be configured is closed again, so Valid covers both steps.
  explicit LineDevice(const std::string& path) {
    if (port_.Open(path) && !port_.Configure(platform::SerialSettings{})) port_.Close();
  }
  bool Valid() const { return port_.IsOpen(); }
  bool Write(const std::string& bytes) { return port_.Write(bytes.data(), bytes.size(), 5000); }
  // Until want bytes or timeoutMs; with want 0, whatever comes within timeoutMs.
  std::string Read(size_t want, int64_t timeoutMs = 5000) {
    std::string out;
    const platform::Deadline deadline(timeoutMs);
    while ((want == 0 || out.size() < want) && !deadline.Expired()) {
      char buffer[512];
      // Each read gets only the time that remains, so bytes trickling in do not extend the total
      // wait.
      const int64_t n = port_.Read(buffer, sizeof buffer, deadline.RemainingMs(), false);
      // A negative result ends the loop early; zero bytes just lead to another try until the
      // deadline.
      if (n < 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  platform::SerialPort port_;
};

// A board whose serial line is a pseudo-terminal.
std::unique_ptr<sim::FormatterBoardSim> StartBoard(const std::string& address) {
  return fmttest::StartSimBoard(4, 0, address, [](sim::FormatterSimConfig& c) { c.serial = sim::SerialSide::Pty; });
}

// The ASSERTs here return from this helper only; the calling test carries on after a failure.
void PointLanAt(const std::string& lan, const std::string& address, uint16_t sendPort, uint16_t receivePort) {
  const std::string key = std::string(FmtComPort::kKey) + lan + "\\";
  RegistryAccess registry;
  ASSERT_TRUE(registry.WriteString(key, "IP-Address", address));
  ASSERT_TRUE(registry.WriteDword(key, "SendPort", sendPort));
  ASSERT_TRUE(registry.WriteDword(key, "ReceivePort", receivePort));
}

// A port number nobody listens on (a listener's, closed again).
uint16_t ClosedPort() {
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  // The port number is read before the listener is destroyed at the end of the function, which
  // frees the port. Port 1 stands in if no listener could be made.
  return listener ? listener->Port() : 1;
}

// Fixture with a simulated board at the ETH1 address, a device on its serial line and an unopened
// port. The board must start first, because the port numbers it was bound to go into the registry.
// The port is declared last, so it is destroyed, and thereby disconnected, before the board.
class FmtComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board = StartBoard("127.0.0.11");
    ASSERT_TRUE(board);
    const sim::FormatterPorts ports = board->BoundPorts();
    PointLanAt("ETH1", "127.0.0.11", ports.serialIn, ports.serialOut);
    line = std::make_unique<LineDevice>(board->SerialDevicePath());
    ASSERT_TRUE(line->Valid());
  }
  // Waits until the board too has seen both connections, since a client's connect can finish
  // before the other side has accepted it.
  void OpenPort(const std::string& name = "ETH1") {
    ASSERT_TRUE(port.Open(name, true));
    ASSERT_TRUE(board->WaitConnections(sim::kSerialInConnection | sim::kSerialOutConnection, 2, 5000));
  }
  std::string Log() {
    return TestEnvironment::ReadFile(LogFile::DailyPath(PortLog::PathFor(port.PortName()), 1));
  }
  // Lets a test hold back until another thread has reached a known point, such as the start of a
  // read, without a fixed sleep.
  bool WaitForLog(const std::string& text) {
    const int64_t deadline = PtyPeer::NowMs() + 5000;
    while (PtyPeer::NowMs() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::yield();
    }
    return false;
  }
  std::string Read(uint32_t count, uint32_t timeoutMs) {
    std::string buffer(count, '\0');
    // Shrinks the buffer to the bytes placed, so a short read compares equal to just what arrived.
    buffer.resize(port.ReadData(count, buffer.data(), 0, timeoutMs));
    return buffer;
  }

  TestEnvironment env;
  std::unique_ptr<sim::FormatterBoardSim> board;
  std::unique_ptr<LineDevice> line;
  FmtComPort port;
};

TEST_F(FmtComPortTest, SentBytesReachTheLineExactly) {
  OpenPort();
  ASSERT_TRUE(port.SendData("AB", 2, 1000));
  EXPECT_EQ(line->Read(2), "AB");
  EXPECT_EQ(line->Read(0, 50), "");  // no terminator follows
  // The explicit length keeps the NUL byte, which a plain C string would end at.
  const std::string withNul("C\0D", 3);
  ASSERT_TRUE(port.SendData(withNul.data(), 3, 1000));
  EXPECT_EQ(line->Read(3), withNul);
  EXPECT_NE(Log().find("\twrote data:\tAB\n"), std::string::npos) << Log();
}

TEST_F(FmtComPortTest, AHundredByteReplyIsReadWhole) {
  OpenPort();
  std::string reply;
  // Runs from the blank to 'y' (32 + 89 = 121) and starts over at i = 90. All bytes are printable,
  // and neighbours differ, so a lost or swapped piece shows up.
  for (int i = 0; i < 100; ++i) reply += static_cast<char>(' ' + i % 90);
  ASSERT_TRUE(line->Write(reply));
  EXPECT_EQ(Read(100, 5000), reply);

  // In parts: what the first read did not take stays queued.
  ASSERT_TRUE(line->Write(reply));
  // Takes 30 of the 100 bytes; the second read has to deliver the other 70 in order, from the
  // queue and the gateway together.
  const std::string first = Read(30, 5000);
  EXPECT_EQ(first + Read(70, 5000), reply);
}

TEST_F(FmtComPortTest, AReadTimesOutWithTheBytesItHas) {
  OpenPort();
  ASSERT_TRUE(line->Write("xyz"));
  const int64_t start = PtyPeer::NowMs();
  // Three bytes do not satisfy a request for ten, so the read has to use up its 300 ms before it
  // returns them.
  EXPECT_EQ(Read(10, 300), "xyz");
  const int64_t elapsed = PtyPeer::NowMs() - start;
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 3000);
  const std::string log = Log();
  EXPECT_NE(log.find("\tstart reading:\ttimeout 300\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tread data:\txyz readTime: "), std::string::npos) << log;
  EXPECT_NE(log.find("\tread 3 bytes data:\t\n"), std::string::npos) << log;
}

TEST_F(FmtComPortTest, AZeroTimeoutTakesOnlyWhatIsQueued) {
  OpenPort();
  EXPECT_EQ(Read(4, 0), "");
  // The "start reading" entry is written only for a time-out other than 0.
  EXPECT_EQ(Log().find("start reading"), std::string::npos);
  ASSERT_TRUE(line->Write("12345"));
  // The fifth byte arrives with the others and stays queued, where the read without a time-out
  // finds it.
  EXPECT_EQ(Read(4, 5000), "1234");
  EXPECT_EQ(Read(1, 0), "5");
}

TEST_F(FmtComPortTest, CancelEndsAnEmptyRead) {
  OpenPort();
  const int64_t start = PtyPeer::NowMs();
  // The read's own limit is 20 seconds, so returning in under 5 shows that the cancel ended it.
  auto reply = std::async(std::launch::async, [this] { return Read(4, 20000); });
  // The entry is logged by ReadData itself, so the reader thread is inside the call when the
  // cancel comes.
  ASSERT_TRUE(WaitForLog("start reading:"));
  port.CancelReadData();
  EXPECT_EQ(reply.get(), "");
  EXPECT_LT(PtyPeer::NowMs() - start, 5000);
  EXPECT_NE(Log().find("\tcancel reading\n"), std::string::npos);
}

TEST_F(FmtComPortTest, ACancelWhileNoReadRunsEndsTheNextEmptyRead) {
  OpenPort();
  // No one is waiting, so the event stays signalled until the next read checks it.
  port.CancelReadData();
  const int64_t start = PtyPeer::NowMs();
  EXPECT_EQ(Read(4, 20000), "");
  EXPECT_LT(PtyPeer::NowMs() - start, 5000);
  EXPECT_EQ(Read(4, 50), "");  // consumed: this one ran to its time-out
  // The order of the two threads does not matter: a signal set before the wait begins is still
  // there for it.
  auto waited = std::async(std::launch::async, [this] { return port.WaitForReadEvent(); });
  port.CancelReadData();
  EXPECT_EQ(waited.get().status, platform::WaitStatus::Object);
}

TEST_F(FmtComPortTest, EachLanNameReachesItsOwnBoard) {
  auto second = StartBoard("127.0.0.12");
  ASSERT_TRUE(second);
  PointLanAt("ETH2", "127.0.0.12", second->BoundPorts().serialIn, second->BoundPorts().serialOut);
  FmtComPort other;
  // The name only has to contain "ETH2"; the text in front of it plays no part in choosing the
  // LAN.
  ASSERT_TRUE(other.Open("FocusETH2", false));
  EXPECT_EQ(other.Address(), "127.0.0.12");
  ASSERT_TRUE(second->WaitConnections(sim::kSerialInConnection, 1, 5000));
  ASSERT_TRUE(other.SendData("Z", 1, 1000));
  const int64_t deadline = PtyPeer::NowMs() + 5000;
  std::string sent;
  while (sent.empty() && PtyPeer::NowMs() < deadline) sent = second->TakeSerialSent();
  EXPECT_EQ(sent, "Z");
  // The fixture's own port was never opened, so anything seen on the first board would have come
  // from the wrong LAN choice.
  EXPECT_EQ(board->TakeSerialSent(), "");
  EXPECT_EQ(board->ConnectionCount(sim::kAllConnections), 0u);
}

TEST_F(FmtComPortTest, AWrongNameOrNoBoardFailsTheOpen) {
  FmtComPort wrong;
  EXPECT_FALSE(wrong.Open("COM1", false));
  EXPECT_FALSE(wrong.IsOpen());
  ASSERT_EQ(TestEnvironment::ListEntries(301).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(301)[0].GetInfo(), "Wrong Port Name");
  // The wrong name leaves the address empty, so the connect step fails as well and adds its own
  // report.
  EXPECT_EQ(TestEnvironment::ListEntries(305).size(), 1u);

  // Drops the reports of the first half, so that the count of 305 entries below belongs to this
  // Open alone.
  ErrorList::Instance().Clear();
  PointLanAt("ETH2", "127.0.0.1", ClosedPort(), ClosedPort());
  FmtComPort absent;
  EXPECT_FALSE(absent.Open("ETH2", false));
  EXPECT_FALSE(absent.IsOpen());
  const auto reports = TestEnvironment::ListEntries(305);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(reports[0].GetInfo(), "Could not connect to Focus Controller");
  // The gateway's error number travels through Open into the report's system error.
  EXPECT_EQ(reports[0].GetSystemError(), static_cast<uint32_t>(ECONNREFUSED));
  EXPECT_FALSE(absent.SendData("A", 1, 1000));
}

TEST_F(FmtComPortTest, AFailedOpenLeavesNoConnectionBehind) {
  // The board's send port answers, its receive port does not.
  PointLanAt("ETH1", "127.0.0.11", board->BoundPorts().serialIn, ClosedPort());
  // The send connection is made first and succeeds; the receive connection is then refused, and
  // Open has to take the first one down again.
  EXPECT_FALSE(port.Open("ETH1", false));
  // The board notices a disconnect some time after the client makes it, so the count is polled for
  // up to 5 seconds.
  const int64_t deadline = PtyPeer::NowMs() + 5000;
  while (board->ConnectionCount(sim::kAllConnections) != 0 && PtyPeer::NowMs() < deadline) std::this_thread::yield();
  EXPECT_EQ(board->ConnectionCount(sim::kAllConnections), 0u);
}

TEST_F(FmtComPortTest, CloseDisconnectsAndClosesThePort) {
  OpenPort();
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.SendData("A", 1, 1000));
  // Returns at once, since a closed port is refused before any waiting starts.
  EXPECT_EQ(Read(1, 1000), "");
  const int64_t deadline = PtyPeer::NowMs() + 5000;
  while (board->ConnectionCount(sim::kAllConnections) != 0 && PtyPeer::NowMs() < deadline) std::this_thread::yield();
  EXPECT_EQ(board->ConnectionCount(sim::kAllConnections), 0u);
  // The same object must open again, with both connections made anew.
  OpenPort();  // and again
  ASSERT_TRUE(port.SendData("R", 1, 1000));
  EXPECT_EQ(line->Read(1), "R");
}

TEST_F(FmtComPortTest, CloseEndsAReadThatWaitsWithoutLimit) {
  OpenPort();
  auto reply = std::async(std::launch::async, [this] { return Read(4, ComPortInterface::kInfiniteTimeout); });
  ASSERT_TRUE(WaitForLog("start reading:"));
  // Comes from the test's thread while the reader is polling. The cleared open flag ends the loop
  // at its next check; no cancel is set and no time-out would ever pass.
  port.Close();
  EXPECT_EQ(reply.get(), "");
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(FmtComPortTest, ADeadGatewayEndsTheReadAtItsTimeOut) {
  OpenPort();
  // Drops only the connection the port receives on. Receives then fail at once, yet the read must
  // still last its full 300 ms instead of returning early.
  ASSERT_EQ(board->DropConnections(sim::kSerialOutConnection), 1u);
  const int64_t start = PtyPeer::NowMs();
  EXPECT_EQ(Read(4, 300), "");
  const int64_t elapsed = PtyPeer::NowMs() - start;
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 3000);
}

TEST_F(FmtComPortTest, AReaderAndASenderWorkAtTheSameTime) {
  board->AddSerialRule("PING", "PONG");
  OpenPort();
  constexpr int kRounds = 50;
  // Started before the first send, so that receiving and sending overlap. It asks for all 50
  // replies of 4 bytes, 200 in total, in a single read.
  auto reader = std::async(std::launch::async, [this] { return Read(4 * kRounds, 10000); });
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(port.SendData("PING", 4, 1000));
  std::string expected;
  for (int i = 0; i < kRounds; ++i) expected += "PONG";
  // The comparison covers the order as well as the number of bytes, so a lost or repeated piece
  // fails it.
  EXPECT_EQ(reader.get(), expected);
}

// A gateway that records what the port asks of it.
class ScriptedLink final : public SerialGatewayLink {
 public:
  // Shared with the test, because the port owns the link itself and the test still needs to see
  // what was recorded.
  struct Calls {
    std::string address;
    uint16_t sendPort = 0;
    uint16_t receivePort = 0;
    int connects = 0;
    int disconnects = 0;
  };
  explicit ScriptedLink(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  int32_t Connect(const std::string& address, uint16_t sendPort, uint16_t receivePort) override {
    calls_->address = address;
    calls_->sendPort = sendPort;
    calls_->receivePort = receivePort;
    ++calls_->connects;
    return 0;
  }
  int32_t Disconnect() override {
    ++calls_->disconnects;
    return 0;
  }
  int32_t Send(std::string_view) override { return 0; }
  // Reports success without text and without waiting, unlike a gateway that blocks for its poll
  // period.
  int32_t Receive(std::string& text) override {
    text.clear();
    return 0;
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// Runs one LAN with no stored values and one with three invalid ones. Both end with the same
// default ports, but only the invalid values are reported as 702.
TEST(FmtComPortSettingsTest, MissingOrInvalidSettingsGetTheirDefaults) {
  TestEnvironment env;
  const std::string eth2 = std::string(FmtComPort::kKey) + "ETH2\\";
  RegistryAccess registry;
  // Not an IPv4 address as a whole, although it begins like one; the ports below lie just under
  // and well above the range 1 to 65535.
  ASSERT_TRUE(registry.WriteString(eth2, "IP-Address", "10.0.0.1; rm -rf /"));
  ASSERT_TRUE(registry.WriteDword(eth2, "SendPort", 0));
  ASSERT_TRUE(registry.WriteDword(eth2, "ReceivePort", 70000));
  const struct {
    const char* name;
    const char* address;
    const char* key;
    int invalid;  // 702 reports expected
  } cases[] = {{"ETH1", "127.0.0.11", "ETH1\\", 0}, {"xETH2y", "127.0.0.12", "ETH2\\", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    auto calls = std::make_shared<ScriptedLink::Calls>();
    FmtComPort port(std::make_unique<ScriptedLink>(calls));
    ASSERT_TRUE(port.Open(c.name, false));
    EXPECT_EQ(calls->address, c.address);
    EXPECT_EQ(calls->sendPort, 9005);
    EXPECT_EQ(calls->receivePort, 9006);
    EXPECT_EQ(static_cast<int>(TestEnvironment::ListEntries(702).size()), c.invalid);
    const std::string key = std::string(FmtComPort::kKey) + c.key;
    std::string address;
    uint32_t sendPort = 0, receivePort = 0;
    // Read back from the registry, to show that the defaults were stored and not merely used for
    // this connection.
    ASSERT_TRUE(registry.ReadString(key, "IP-Address", address, false));
    ASSERT_TRUE(registry.ReadDword(key, "SendPort", sendPort, false));
    ASSERT_TRUE(registry.ReadDword(key, "ReceivePort", receivePort, false));
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(sendPort, 9005u);
    EXPECT_EQ(receivePort, 9006u);
    port.Close();
    // Exactly one: the first Open of a closed port does not disconnect, and a successful connect
    // needs no clean-up.
    EXPECT_EQ(calls->disconnects, 1);
  }
}

}  // namespace
