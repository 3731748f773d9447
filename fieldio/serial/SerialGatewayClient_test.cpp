// The serial-gateway client against the simulated board's gateway over loopback TCP.
// ORVIX_CONCURRENCY_TEST: a receiving thread runs beside sends and Disconnect.
#include "fieldio/serial/SerialGatewayClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Socket.h"
#include "tests/support/FormatterSimBoard.h"

namespace {

using Clock = std::chrono::steady_clock;

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board = fmttest::StartSimBoard(4);
    ASSERT_TRUE(board);
    ports = board->BoundPorts();
  }
  void ConnectClient() {
    ASSERT_EQ(client.Connect("127.0.0.11", ports.serialIn, ports.serialOut), 0);
    ASSERT_TRUE(board->WaitConnections(sim::kSerialInConnection | sim::kSerialOutConnection, 2, 5000));
  }
  // Receives until total bytes came or the deadline passed.
  std::string ReceiveAll(size_t total, size_t* largestPiece = nullptr) {
    std::string all;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (all.size() < total && Clock::now() < deadline) {
      std::string piece;
      if (client.Receive(piece) != 0) break;
      if (largestPiece) *largestPiece = std::max(*largestPiece, piece.size());
      all += piece;
    }
    return all;
  }

  std::unique_ptr<sim::FormatterBoardSim> board;
  sim::FormatterPorts ports;
  SerialGatewayClient client;
};

TEST_F(GatewayTest, SendGoesOutOnTheLineExactly) {
  ConnectClient();
  EXPECT_EQ(client.Send("AB"), 0);
  std::string sent;
  EXPECT_TRUE(fmttest::WaitUntil([&] {
    sent += board->TakeSerialSent();
    return sent.size() >= 2;
  }));
  EXPECT_EQ(sent, "AB");
}

TEST_F(GatewayTest, ReceiveReturnsLineBytesInPiecesOfAtMost260) {
  ConnectClient();
  const std::string line(1000, 'z');
  ASSERT_EQ(board->InjectSerial(line), 1u);
  size_t largest = 0;
  EXPECT_EQ(ReceiveAll(line.size(), &largest), line);
  EXPECT_LE(largest, SerialGatewayClient::kMaxReceive);
  EXPECT_GT(largest, 0u);
}

TEST_F(GatewayTest, NothingPendingReturnsEmptyAfterTheShortWait) {
  ConnectClient();
  std::string text = "old";
  const auto t0 = Clock::now();
  EXPECT_EQ(client.Receive(text), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_EQ(text, "");
  EXPECT_GE(ms, 5);
  EXPECT_LT(ms, 500);
}

TEST_F(GatewayTest, ClosedReceiveConnectionGives20047AtOnceEveryTime) {
  ConnectClient();
  ASSERT_EQ(board->DropConnections(sim::kSerialOutConnection), 1u);
  std::string text;
  EXPECT_TRUE(fmttest::WaitUntil([&] { return client.Receive(text) == SerialGatewayClient::kConnectionClosed; }));
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Receive(text), SerialGatewayClient::kConnectionClosed);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 100);
  EXPECT_EQ(text, "");
}

TEST_F(GatewayTest, RefusedReceivePortKeepsTheSendConnectionUntilDisconnect) {
  uint16_t closedPort = 0;
  {
    auto l = platform::TcpListener::Listen("127.0.0.11", 0);
    ASSERT_TRUE(l);
    closedPort = l->Port();
  }
  EXPECT_EQ(client.Connect("127.0.0.11", ports.serialIn, closedPort), ECONNREFUSED);
  EXPECT_TRUE(client.SendConnected());
  EXPECT_FALSE(client.ReceiveConnected());
  EXPECT_TRUE(board->WaitConnections(sim::kSerialInConnection, 1, 5000));
  std::string text = "stale";
  EXPECT_EQ(client.Receive(text), SerialGatewayClient::kConnectionClosed);
  EXPECT_EQ(text, "");
  EXPECT_EQ(client.Disconnect(), 0);
  EXPECT_FALSE(client.SendConnected());
  EXPECT_EQ(client.Send("x"), ENOTCONN);
  EXPECT_EQ(client.Receive(text), SerialGatewayClient::kConnectionClosed);
}

TEST_F(GatewayTest, AddressIsCheckedBeforeConnecting) {
  for (const char* bad :
       {"", "board.local", "localhost", "127.0.0.11:9005", "-1", "127.0.0.1 ", "127.0.0.01", "1.2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client.Connect(bad, ports.serialIn, ports.serialOut), EINVAL);
    EXPECT_EQ(client.Connect(bad), EINVAL);
    EXPECT_FALSE(client.SendConnected());
  }
  EXPECT_EQ(board->ConnectionCount(sim::kAllConnections), 0u);
}

TEST_F(GatewayTest, DisconnectUnderARunningReceiveEndsIt) {
  ConnectClient();
  std::atomic<int> results{0};
  std::atomic<bool> closed{false};
  std::thread reader([&] {
    for (;;) {
      std::string text;
      const int32_t rc = client.Receive(text);
      ++results;
      if (rc == SerialGatewayClient::kConnectionClosed) {
        closed = true;
        return;
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client.Send("ping"), 0);
    board->InjectSerial("pong");
  }
  EXPECT_TRUE(fmttest::WaitUntil([&] { return results.load() > 3; }));
  client.Disconnect();
  EXPECT_TRUE(fmttest::WaitUntil([&] { return closed.load(); }, 2000));
  reader.join();
}

}  // namespace
