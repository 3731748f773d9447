// The board's serial gateway over real sockets and a real pseudo-terminal: host bytes on
// port 9005 come out on the line, line bytes come back on port 9006, scripted responders
// answer in the line's place.
// ORVIX_CONCURRENCY_TEST: the I/O thread forwards while tests write from their own thread.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/formatter/FormatterBoardSim.h"
#include "tests/support/TestRawClient.h"

namespace {

using simtest::RawSocket;

// Reads from a terminal until want bytes arrived or 5 s passed.
std::string ReadTty(int fd, size_t want) {
  std::string out;
  const int64_t deadline = simtest::NowMs() + 5000;
  while (out.size() < want) {
    const int64_t left = deadline - simtest::NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whatever arrives on a socket until want bytes or 5 s.
std::string RecvUpTo(RawSocket& s, size_t want) {
  std::string out;
  const int64_t deadline = simtest::NowMs() + 5000;
  while (out.size() < want && simtest::NowMs() < deadline) out += s.RecvSome(100);
  return out;
}

class GatewayTest : public ::testing::Test {
 protected:
  void StartBoard(sim::SerialSide side = sim::SerialSide::Pty, const std::string& device = "") {
    sim::FormatterSimConfig c;
    c.address = "127.0.0.1";
    c.ports = sim::FormatterPorts::FromBase(0);
    c.serial = side;
    c.serialDevice = device;
    board = std::make_unique<sim::FormatterBoardSim>(c);
    std::string error;
    ASSERT_TRUE(board->Start(&error)) << error;
    const sim::FormatterPorts p = board->BoundPorts();
    in = RawSocket::Tcp("127.0.0.1", p.serialIn);
    out = RawSocket::Tcp("127.0.0.1", p.serialOut);
    ASSERT_TRUE(in.Valid() && out.Valid());
    ASSERT_TRUE(board->WaitConnections(sim::kSerialInConnection | sim::kSerialOutConnection, 2, 5000));
  }
  void OpenLine() {
    ASSERT_FALSE(board->SerialDevicePath().empty());
    line = ::open(board->SerialDevicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0) << board->SerialDevicePath();
    ASSERT_TRUE(::isatty(line));
  }
  void TearDown() override {
    if (line >= 0) ::close(line);
  }

  std::unique_ptr<sim::FormatterBoardSim> board;
  RawSocket in, out;
  int line = -1;
};

TEST_F(GatewayTest, HostBytesAppearOnTheTerminal) {
  StartBoard();
  OpenLine();
  // Raw line: CR, LF and control bytes pass unchanged, nothing is echoed back.
  const std::string text = std::string("MOVE 12\r\n\x03\x7f", 11);
  ASSERT_TRUE(in.Send(text));
  EXPECT_EQ(ReadTty(line, text.size()), text);
  EXPECT_EQ(out.RecvSome(100), "");
  EXPECT_EQ(board->TakeSerialSent(), text);
  EXPECT_EQ(board->TakeSerialSent(), "");
}

TEST_F(GatewayTest, TerminalBytesComeBackOnTheReceivePort) {
  StartBoard();
  OpenLine();
  RawSocket second = RawSocket::Tcp("127.0.0.1", board->BoundPorts().serialOut);
  ASSERT_TRUE(board->WaitConnections(sim::kSerialOutConnection, 2, 5000));
  const std::string text = "POS=1234\r";
  ASSERT_EQ(::write(line, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(RecvUpTo(out, text.size()), text);
  EXPECT_EQ(RecvUpTo(second, text.size()), text);  // every receive connection gets them
}

TEST_F(GatewayTest, RulesAnswerInTheLinesPlace) {
  StartBoard();
  OpenLine();
  board->AddSerialRule("?P\r", "P=12\r");
  board->AddSerialRule("?T\r", "T=40\r");
  ASSERT_TRUE(in.Send("?"));  // a request split over two sends still matches
  ASSERT_TRUE(in.Send("P\r"));
  EXPECT_EQ(RecvUpTo(out, 5), "P=12\r");
  ASSERT_TRUE(in.Send("x?T\r?P\r"));
  EXPECT_EQ(RecvUpTo(out, 10), "T=40\rP=12\r");
  board->ClearSerialResponder();
  ASSERT_TRUE(in.Send("?P\r"));
  EXPECT_EQ(ReadTty(line, 3), "?P\r");  // back on the terminal
}

TEST_F(GatewayTest, FunctionResponderAndInjectedBytes) {
  StartBoard(sim::SerialSide::None);
  EXPECT_EQ(board->SerialDevicePath(), "");
  board->SetSerialResponder([](const std::string& from) { return "<" + from + ">"; });
  ASSERT_TRUE(in.Send("AB"));
  EXPECT_EQ(RecvUpTo(out, 4), "<AB>");
  EXPECT_EQ(board->InjectSerial("ERR 5\r"), 1u);
  EXPECT_EQ(RecvUpTo(out, 6), "ERR 5\r");
}

TEST_F(GatewayTest, ExistingTerminalDeviceCarriesTheLine) {
  int master = -1, slave = -1;
  char name[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  StartBoard(sim::SerialSide::Device, name);
  EXPECT_EQ(board->SerialDevicePath(), name);
  ASSERT_TRUE(in.Send("HELLO"));
  EXPECT_EQ(ReadTty(master, 5), "HELLO");
  ASSERT_EQ(::write(master, "WORLD", 5), 5);
  EXPECT_EQ(RecvUpTo(out, 5), "WORLD");
  ::close(slave);
  ::close(master);
}

TEST_F(GatewayTest, RefusesADeviceThatIsNoTerminal) {
  sim::FormatterSimConfig c;
  c.address = "127.0.0.1";
  c.ports = sim::FormatterPorts::FromBase(0);
  c.serial = sim::SerialSide::Device;
  c.serialDevice = "/dev/null";
  sim::FormatterBoardSim b(c);
  std::string error;
  EXPECT_FALSE(b.Start(&error));
  EXPECT_NE(error.find("not a terminal"), std::string::npos) << error;
}

TEST_F(GatewayTest, DroppedReceiveConnectionEndsWhileSendingGoesOn) {
  StartBoard();
  OpenLine();
  EXPECT_EQ(board->DropConnections(sim::kSerialOutConnection), 1u);
  EXPECT_TRUE(out.WaitEnd());
  ASSERT_TRUE(in.Send("STILL"));
  EXPECT_EQ(ReadTty(line, 5), "STILL");
  RawSocket later = RawSocket::Tcp("127.0.0.1", board->BoundPorts().serialOut);
  ASSERT_TRUE(board->WaitConnections(sim::kSerialOutConnection, 1, 5000));
  ASSERT_EQ(::write(line, "NEW", 3), 3);
  EXPECT_EQ(RecvUpTo(later, 3), "NEW");
}

}  // namespace
