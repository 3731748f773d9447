// The serial port over an Interbus PCP terminal against a simulated terminal.
// ORVIX_CONCURRENCY_TEST: a reader, a sender and a canceller on one port at once.
#include "fieldio/interbus/IBComPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "sim/interbus/InterbusControlServer.h"
#include "tests/support/InterbusControlClient.h"
#include "tests/support/InterbusTestBench.h"

namespace {

using Message = interbus_sim::InterbusControllerSim::Message;

template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

constexpr int kNodeIn = 12;
constexpr int kNodeOut = 13;

class IBComPortTest : public ::testing::Test {
 protected:
  InterbusBench bench;
  interbus_sim::InterbusControllerSim& sim = bench.Sim();
  std::shared_ptr<interbus_sim::SimPcpTerminal> terminal = sim.AddPcpTerminal(3, kNodeIn, kNodeOut);
  std::shared_ptr<Interbus> master = bench.Open();
  IBComPort port{InterbusRef(bench.Factory()), kNodeIn, kNodeOut, 9600};

  void OpenPort() { ASSERT_TRUE(port.Open("PCP3", true)); }
  std::string Read(uint32_t count, uint32_t timeoutMs) {
    std::string buffer(count, '\0');
    buffer.resize(port.ReadData(count, buffer.data(), 0, timeoutMs));
    return buffer;
  }
};

TEST(IBComPortNames, CommunicationReferenceAndBaudCode) {
  EXPECT_EQ(IBComPort::CommunicationReferenceOf("PCP3"), 3);
  EXPECT_EQ(IBComPort::CommunicationReferenceOf("PCP12"), 12);
  EXPECT_EQ(IBComPort::CommunicationReferenceOf("PCP"), 0);
  for (const auto& [baud, code] : {std::pair{9600, 7}, {38400, 9}, {19200, 8}, {4800, 8}, {115200, 8}})
    EXPECT_EQ(IBComPort::BaudCode(baud), code) << baud;
}

TEST_F(IBComPortTest, OpenConfiguresTheTerminalOverPcp) {
  master->SetOutputByte(2 * kNodeOut, 0x55);
  OpenPort();
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(port.CommunicationReference(), 3);
  EXPECT_EQ(sim.OutputByte(2 * kNodeOut), 0);  // the control word cleared and sent
  EXPECT_EQ(terminal->CrlLoads(), (std::vector<std::pair<uint16_t, uint16_t>>{{14, 64}, {16, 64}}));
  EXPECT_TRUE(terminal->Initiated());
  EXPECT_EQ(sim.MailboxRequests(0x0082),
            (std::vector<Message>{{0x0082, {3, 0x5FFF, 20, 7, 1024, 36, 0x0D0A, 2, 0, 0x1113, 0, 0, 0}}}));
  EXPECT_EQ(terminal->Configuration(), (std::vector<uint16_t>{7, 1024, 36, 0x0D0A, 2, 0, 0x1113, 0, 0, 0}));
  const std::string log = port.LogPath();
  ASSERT_FALSE(log.empty());
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  const std::string text = TestEnvironment::ReadFile(log);
  EXPECT_NE(text.find("Open Com-Port."), std::string::npos);
  EXPECT_NE(text.find("Close Com-Port."), std::string::npos);
}

TEST_F(IBComPortTest, OpenFailures) {
  IBComPort unbound(InterbusRef(), kNodeIn, kNodeOut, 9600);
  EXPECT_FALSE(unbound.Open("PCP3", false));
  // No terminal answers at 5: the CRL load is never confirmed.
  bench.Pump().SetStep(100);
  const auto error = Thrown([&] { port.Open("PCP5", false); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 11);
  EXPECT_EQ(error->GetInfo(), "pIb->PCP_LoadCRLLocRequest failed");
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(IBComPortTest, SendDataPacksTwoBytesAWordHighByteFirst) {
  OpenPort();
  EXPECT_TRUE(port.SendData("ABC", 3, 1000));
  EXPECT_EQ(sim.MailboxRequests(0x0082).back(), (Message{0x0082, {3, 0x5FE0, 3, 0x4142, 0x4300}}));
  EXPECT_EQ(terminal->Sent(), "ABC");

  // Longer data goes in writes of at most 50 bytes.
  std::string data;
  for (int i = 0; i < 120; ++i) data += static_cast<char>(i);
  EXPECT_TRUE(port.SendData(data.data(), static_cast<uint32_t>(data.size()), 1000));
  EXPECT_EQ(terminal->DataWrites(), (std::vector<size_t>{3, 50, 50, 20}));
  EXPECT_EQ(terminal->Sent(), "ABC" + data);
}

TEST_F(IBComPortTest, ReadDataFetchesWhatTheTerminalReceived) {
  OpenPort();
  terminal->SetChunkSize(2);
  terminal->Receive("abcdef");
  EXPECT_EQ(Read(6, 5000), "abcdef");  // three fetches of two bytes

  terminal->SetChunkSize(32);
  terminal->Receive("xyz12");
  EXPECT_EQ(Read(3, 5000), "xyz");
  const uint64_t reads = sim.InputReads();
  EXPECT_EQ(Read(2, 0), "12");  // from the buffer, without the bus
  EXPECT_EQ(sim.InputReads(), reads);

  // A long answer is kept whole: nothing beyond the first bytes is dropped.
  terminal->SetChunkSize(100);
  terminal->Receive(std::string(80, 'q'));
  EXPECT_EQ(Read(80, 200), std::string(80, 'q'));
  EXPECT_EQ(terminal->PendingCount(), 0u);
  // Nothing waiting: the time-out ends the read with nothing.
  EXPECT_EQ(Read(4, 300), "");
}

// Through the simulator's control channel: bytes put on the terminal's line arrive; a
// lost terminal fails a send with its report and a read within its time-out, and once
// the terminal is back the port goes on without being reopened.
TEST_F(IBComPortTest, ALineFedAndATerminalLostThroughTheControlChannel) {
  interbus_sim::InterbusControlServer control(sim);
  std::string why;
  ASSERT_TRUE(control.Start(bench.Env().Dir() + "/control.sock", &why)) << why;
  InterbusControlClient client(bench.Env().Dir() + "/control.sock");
  OpenPort();
  ASSERT_EQ(client.Ask("SERIAL 3 48656c6c6f0d0a"), "OK");
  EXPECT_EQ(Read(7, 5000), "Hello\r\n");

  ASSERT_EQ(client.Ask("LOSE 3 1"), "OK");
  bench.Pump().SetStep(100);
  const auto error = Thrown([&] { port.SendData("ping", 4, 1000); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetInfo(), "Failure in IBComPort::SendData");
  ASSERT_EQ(client.Ask("SERIAL 3 21"), "OK");  // waits in the lost terminal
  const auto started = std::chrono::steady_clock::now();
  std::optional<Error> readError;
  std::string got;
  try {
    got = Read(1, 500);
  } catch (const Error& e) {
    readError = e;
  }
  EXPECT_EQ(got, "");
  EXPECT_TRUE(readError.has_value()) << "a refused read is no empty line";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  ASSERT_EQ(client.Ask("LOSE 3 0"), "OK");
  EXPECT_EQ(Read(1, 5000), "!");
  EXPECT_TRUE(port.SendData("ping", 4, 1000));
  EXPECT_EQ(client.Ask("SERIAL-SENT 3"), "OK 70696e67");
}

TEST_F(IBComPortTest, ABurstIsKeptWholeAndInOrderAcrossShortReads) {
  OpenPort();
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += static_cast<char>('A' + i % 26 + (i / 26) % 2 * 32);
  terminal->SetChunkSize(200);  // the whole burst in one answer
  terminal->Receive(burst);
  // The first read fetches everything but takes only 7; the rest waits in the port.
  std::string got = Read(7, 2000);
  EXPECT_EQ(got, burst.substr(0, 7));
  EXPECT_EQ(terminal->PendingCount(), 0u);  // the terminal handed over all of it
  while (got.size() < burst.size()) {
    const std::string piece = Read(13, 0);
    if (piece.empty()) break;
    got += piece;
  }
  EXPECT_EQ(got, burst);
}

TEST_F(IBComPortTest, ABlockedReadEndsOnCancelWithin100Ms) {
  OpenPort();
  const std::string log = port.LogPath();
  const uint64_t before = sim.InputReads();
  auto reader = std::async(std::launch::async, [&] { return Read(10, ComPortInterface::kInfiniteTimeout); });
  // The reader polls the terminal's status word.
  ASSERT_TRUE(WaitUntil([&] { return sim.InputReads() > before + 2; }));
  const auto start = std::chrono::steady_clock::now();
  port.CancelReadData();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reader.get(), "");
  EXPECT_LT(elapsed, std::chrono::milliseconds(100));
  EXPECT_NE(TestEnvironment::ReadFile(log).find("cancel reading"), std::string::npos);
}

TEST_F(IBComPortTest, AReaderAndASenderShareThePcpChannel) {
  OpenPort();
  terminal->SetChunkSize(7);
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>('a' + i % 26);
  std::atomic<bool> done{false};
  // The far end echoes every byte the terminal sends back towards it.
  std::thread echo([&] {
    size_t echoed = 0;
    while (!done.load()) {
      const std::string sent = terminal->Sent();
      if (sent.size() > echoed) {
        terminal->Receive(sent.substr(echoed));
        echoed = sent.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    while (got.size() < data.size()) got += Read(static_cast<uint32_t>(data.size() - got.size()), ComPortInterface::kInfiniteTimeout);
    return got;
  });
  for (size_t at = 0; at < data.size(); at += 30)
    EXPECT_TRUE(port.SendData(data.data() + at, static_cast<uint32_t>(std::min<size_t>(30, data.size() - at)), 1000));
  const bool finished = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!finished) port.CancelReadData();
  done = true;
  echo.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(reader.get(), data);
}

TEST_F(IBComPortTest, ClearBuffersEmptiesTheTerminalAndSendsTheControlValue) {
  OpenPort();
  terminal->Receive("stale");
  EXPECT_TRUE(port.ClearBuffers());
  EXPECT_EQ(terminal->PendingCount(), 0u);
  EXPECT_EQ(Read(5, 0), "");
  EXPECT_EQ(sim.OutputByte(2 * kNodeOut), 14);
  EXPECT_EQ(sim.OutputByte(2 * kNodeOut + 1), 0);
  EXPECT_EQ(terminal->ControlWords().back(), 14);
}

}  // namespace
