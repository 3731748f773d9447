// The formatter LAN client against the simulated board over real loopback TCP, and
// against a scripted raw peer for the faults a real board can show: wrong echoes, silence,
// absurd counts, dropped connections.
// ORVIX_CONCURRENCY_TEST: the message reader runs beside Close and the command traffic.
#include "exposure_hw/FormatterLanClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Waitable.h"
#include "tests/support/FormatterTestSupport.h"

namespace {

using fmttest::Commands;
using fmttest::FramesOf;
using fmttest::ReplyFrame;
using fmttest::ScriptedBoard;
using fmttest::StartSimBoard;
using fmttest::WaitUntil;
using Clock = std::chrono::steady_clock;

// Pseudo-random bytes: a block of a prime length tiled, so an offset error shows unless it
// is a multiple of the prime, and large buffers are made quickly (also under sanitizers).
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  constexpr size_t kBlock = 4093;
  uint8_t block[kBlock];
  // Multiplying by an odd number modulo 2^32 maps different seeds to different start values, so
  // buffers made with different seeds start from different generator states.
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : block) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  std::vector<uint8_t> v(size);
  // The last copy is cut to what remains: for 4096 bytes the second copy takes 3.
  for (size_t at = 0; at < size; at += kBlock) std::memcpy(v.data() + at, block, std::min(kBlock, size - at));
  return v;
}

// Compares a stretch inside a larger buffer without copying it into a vector first.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) == 0; }

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Runs one simulated board with one opened client. Tests that go through several board types call
// Start again for each, after resetting the client and then the board.
class LanClientTest : public ::testing::Test {
 protected:
  void Start(int type, uint64_t memory = 0, const std::function<void(sim::FormatterSimConfig&)>& tweak = {}) {
    board = StartSimBoard(type, memory, "127.0.0.11", tweak);
    ASSERT_TRUE(board);
    client = std::make_unique<FormatterLanClient>(fmttest::SettingsFor(*board));
    ASSERT_EQ(client->Open("127.0.0.11"), 0);
    // Open returning does not mean the board has registered all three connections yet, so a test
    // that drops or counts them has to wait for this.
    ASSERT_TRUE(board->WaitConnections(sim::kLanConnections, 3, 5000));
    // Open itself asks the board for its type. Clearing the record here lets tests compare whole
    // command lists and frame counts with just their own traffic.
    board->ClearReceivedFrames();
  }

  // Declared before the client, so it is destroyed after it and the client can still close against
  // a live board.
  std::unique_ptr<sim::FormatterBoardSim> board;
  std::unique_ptr<FormatterLanClient> client;
};

// ---- connection ----

TEST_F(LanClientTest, OpenReadsTheTypeOnceForEitherGeneration) {
  for (int type : {3, 4}) {
    SCOPED_TRACE(type);
    Start(type);
    EXPECT_EQ(client->FormatterType(), type);
    int32_t t = 0;
    EXPECT_EQ(client->GetFormatterType(t), 0);
    EXPECT_EQ(t, type);
    EXPECT_TRUE(board->ReceivedFrames().empty()) << "a known type is returned without traffic";
    client.reset();
    board.reset();
  }
}

TEST_F(LanClientTest, OpenRefusesTextThatIsNotADottedAddressBeforeTouchingTheNetwork) {
  // The board is really listening, so the connection count of 0 further down shows that Open made
  // no attempt, not that an attempt failed.
  board = StartSimBoard(4);
  ASSERT_TRUE(board);
  FormatterLanClient c(fmttest::SettingsFor(*board));
  // In turn: empty, a host name, an octet with a leading zero, a trailing space, text after the
  // address, and an octet above 255. A lenient parser or a resolver could accept several of these.
  for (const char* text : {"", "localhost", "127.0.0.011", "127.0.0.11 ", "127.0.0.11;reboot", "256.0.0.1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(c.Open(text), FormatterLanClient::kBadAddress);
    EXPECT_FALSE(c.IsOpen());
  }
  EXPECT_EQ(board->ConnectionCount(sim::kAllConnections), 0u);
  int32_t code = 0;
  std::string text;
  // The refusal is also kept as the last error, so a caller can fetch code and text after the
  // failed Open.
  c.GetError(code, &text);
  EXPECT_EQ(code, 20015);
  EXPECT_EQ(text, "IP address could not be resolved");
}

TEST_F(LanClientTest, OpenOfAMissingBoardFailsWithTheSystemErrorAndLeavesNothingOpen) {
  board = StartSimBoard(4);
  ASSERT_TRUE(board);
  // The settings must be taken while the board runs, because they carry its ports; stopping it
  // afterwards leaves real port numbers that nobody listens on.
  FormatterLanSettings s = fmttest::SettingsFor(*board);
  board->Stop();  // ports now refuse
  FormatterLanClient c(s);
  // A system error comes back as its plain errno value, apart from the client's own codes around
  // 20000.
  EXPECT_EQ(c.Open("127.0.0.11"), ECONNREFUSED);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(c.ExposureRun(), FormatterLanClient::kNotOpen);
  std::string text;
  EXPECT_EQ(c.GetErrorSocketMessageString(text), FormatterLanClient::kNotOpen);
}

TEST_F(LanClientTest, CloseSendsTheCloseCommandAndRestartWaitsForNoReply) {
  Start(4);
  // The board gets its pause after the close command before the connections go.
  FormatterLanSettings s = client->Settings();
  // Shortened from the default to keep the test quick; the default of 1000 ms is checked
  // separately below.
  s.closePauseMs = 300;
  client->Configure(s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Close(true), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(FormatterLanSettings{}.closePauseMs, 1000);
  EXPECT_FALSE(client->IsOpen());
  // Comparing the whole list shows that Close(true) sends command 1 and nothing else.
  EXPECT_EQ(Commands(*board), std::vector<uint16_t>{1});
  EXPECT_TRUE(WaitUntil([&] { return board->ConnectionCount(sim::kLanConnections) == 0; }));
  EXPECT_EQ(client->FormatterType(), 4) << "the type stays after a close";

  // The same client object can be opened again after a close.
  ASSERT_EQ(client->Open("127.0.0.11"), 0);
  ASSERT_TRUE(board->WaitConnections(sim::kLanConnections, 3, 5000));
  const auto t0 = Clock::now();
  EXPECT_EQ(client->FormatterRestart(3), 0);
  // The bound shows that the restart returns without sitting out a reply time-out.
  EXPECT_LT(MsSince(t0), 1000);
  EXPECT_FALSE(client->IsOpen());
  EXPECT_TRUE(WaitUntil([&] { return board->Stats().restarts == 1; }));
  // The 3 passed to FramesOf is the command number; the 3 in word 0 is the argument given to
  // FormatterRestart. They are equal by coincidence.
  EXPECT_EQ(FramesOf(*board, 3).at(0).word[0], 3u);
  uint32_t minutes = 0;
  EXPECT_EQ(client->GetOnTime(minutes), FormatterLanClient::kNotOpen);
}

// ---- exchanges ----

TEST_F(LanClientTest, StatusOneFailsTheStrictExchangeOnlyAndKeepsTheConnection) {
  // ExposureRun checks the status word on type 3 but accepts a status of 1 on type 4, so the same
  // faulty reply gives two results.
  struct Case {
    int type;
    int expected;
  } cases[] = {{3, FormatterLanClient::kErrorStatus}, {4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Start(c.type);
    // Command 16, which ExposureRun sends, gets status 1 for one reply; later replies are normal
    // again.
    board->FailReplies(16, 1, 1);
    EXPECT_EQ(client->ExposureRun(), c.expected);
    EXPECT_TRUE(client->IsOpen()) << "a status word leaves the stream in step";
    // Starts at 99 so that the 0 read below must have been written by the call. The successful
    // exchange also shows that no stray bytes were left in the stream.
    uint32_t minutes = 99;
    EXPECT_EQ(client->GetOnTime(minutes), 0);
    EXPECT_EQ(minutes, 0u);
    client.reset();
    board.reset();
  }
}

TEST_F(LanClientTest, BoardClosingDuringAReplyGives20001) {
  Start(4);
  // Holding back the reply to command 36 for 10 seconds keeps GetOnTime waiting, which leaves time
  // to cut the connection in the middle of the exchange.
  board->SetReplyDelay(10000, 36);
  auto result = std::async(std::launch::async, [&] {
    uint32_t minutes = 0;
    return client->GetOnTime(minutes);
  });
  // The request must have reached the board before the drop; otherwise the failure could strike
  // the send instead of the wait for the reply.
  ASSERT_TRUE(WaitUntil([&] { return !FramesOf(*board, 36).empty(); }));
  board->DropConnections(sim::kCommandConnection);
  // Three seconds is well below the 10-second delay, so a result in that time comes from the drop
  // and not from the late reply.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(result.get(), FormatterLanClient::kGracefulShutdown);
  EXPECT_FALSE(client->IsOpen()) << "a broken stream closes every connection";
  EXPECT_EQ(client->LastError(), 20001);
}

TEST_F(LanClientTest, SilentBoardGivesATimeOutWithinTheConfiguredBound) {
  board = StartSimBoard(4);
  ASSERT_TRUE(board);
  FormatterLanSettings s = fmttest::SettingsFor(*board);
  s.commandTimeoutMs = 300;
  client = std::make_unique<FormatterLanClient>(s);
  ASSERT_EQ(client->Open("127.0.0.11"), 0);
  // The delay is far longer than the 300 ms command time-out, so the client has to give up by
  // itself.
  board->SetReplyDelay(60000, 36);
  const auto t0 = Clock::now();
  uint32_t minutes = 0;
  EXPECT_EQ(client->GetOnTime(minutes), ETIMEDOUT);
  // The lower bound lies 50 ms under the time-out to allow for timer rounding, yet still rules out
  // an immediate failure.
  EXPECT_GE(MsSince(t0), 250);
  EXPECT_LT(MsSince(t0), 3000);
  EXPECT_FALSE(client->IsOpen());
  // The late reply must never be taken for a later request: the client starts afresh.
  board->ClearFaults();
  ASSERT_EQ(client->Open("127.0.0.11"), 0);
  uint32_t nios = 0, stratix = 0;
  EXPECT_EQ(client->GetVersion(nios, stratix), 0);
  // A leftover answer to GetOnTime would not give this version. The value also carries the board
  // type above its low byte: 0x416 >> 8 is 4.
  EXPECT_EQ(nios, 0x416u);
}

TEST(LanClientScripted, WrongEchoInTheStrictExchangeClosesTheStream) {
  const ScriptedBoard::Script script = [](const ScriptedBoard::Request& r) -> std::string {
    // 55555 is the magic of a valid reply, so here only the echoed command is wrong: 17 in answer
    // to 16.
    if (r.command == 16) return ReplyFrame(55555, 17, 0, 0, 0, 0);  // a reply to another command
    if (r.command == 17) return ReplyFrame(12345, 17, 0, 0, 0, 0);  // a wrong magic
    return {};
  };
  for (bool wrongMagic : {false, true}) {
    SCOPED_TRACE(wrongMagic);
    ScriptedBoard peer(3, script);
    FormatterLanClient c(peer.Settings());
    ASSERT_EQ(c.Open("127.0.0.1"), 0);
    EXPECT_EQ(c.FormatterType(), 3);
    // ExposureRun sends command 16 and ExposureStop sends 17, which selects the fault in the
    // script. The stream is closed in both cases because a reply that does not match leaves its
    // position unknown.
    EXPECT_EQ(wrongMagic ? c.ExposureStop() : c.ExposureRun(), FormatterLanClient::kUnexpectedReply);
    EXPECT_FALSE(c.IsOpen());
  }
}

TEST(LanClientScripted, PeerCountsNeverSizeABufferBeyondTheBound) {
  ScriptedBoard peer(4, [](const ScriptedBoard::Request& r) -> std::string {
    // The count word claims 2147483647 entries. It has to be refused before it sizes a buffer, and
    // the stream is closed since the entries that should follow cannot be read in step.
    if (r.command == 27) return ReplyFrame(55555, 27, 0x7FFFFFFF, 0, 0, 0);
    return {};
  });
  FormatterLanClient c(peer.Settings());
  ASSERT_EQ(c.Open("127.0.0.1"), 0);
  std::vector<KZ_MISSEDINSTRUCTIONS> entries;
  EXPECT_EQ(c.GetMissedTriggers(entries), FormatterLanClient::kUnexpectedReply);
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(c.IsOpen());
}

TEST(LanClientScripted, MissingDataAcknowledgementTimesOut) {
  ScriptedBoard peer(4, [](const ScriptedBoard::Request& r) -> std::string {
    // The command is accepted with its address and size echoed, so the client goes on to send the
    // chunk and then waits for a count that does not come.
    if (r.command == 52) return ReplyFrame(55555, 52, r.w[0], r.w[1], 0, 0);  // then never acknowledges
    return {};
  });
  FormatterLanClient c(peer.Settings());
  ASSERT_EQ(c.Open("127.0.0.1"), 0);
  const std::vector<uint8_t> bytes(4096, 0x11);
  const auto t0 = Clock::now();
  EXPECT_EQ(c.WriteToDDR(0, 4096, bytes.data()), ETIMEDOUT);
  EXPECT_LT(MsSince(t0), 3000);
  EXPECT_FALSE(c.IsOpen());
}

// The board takes a chunk only once it has answered its command: nothing may arrive
// on the data connection while the reply is still held back, and the whole byte address
// goes in word 1 (DDR addresses beyond 28 bits too).
TEST(LanClientScripted, ADdrChunkFollowsItsCommandsReply) {
  // The callbacks run while the test thread is blocked in WriteToDDR, so the counter is atomic and
  // the address list has a lock.
  std::atomic<int> early{0};
  std::vector<uint32_t> addresses;
  std::mutex addressLock;
  platform::TcpStream* dataConnection = nullptr;
  ScriptedBoard peer(
      4,
      [&](const ScriptedBoard::Request& r) -> std::string {
        if (r.command != 52) return {};
        {
          std::lock_guard lock(addressLock);
          addresses.push_back(r.w[0]);
        }
        // Hold the reply back a while and look whether data comes meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A wait of 0 ms only polls. Object means that the data connection has something to read,
        // which before the reply can only be a chunk sent too early.
        if (dataConnection != nullptr && platform::WaitOne(*dataConnection, 0, false).status == platform::WaitStatus::Object)
          ++early;
        return ReplyFrame(55555, 52, r.w[0], r.w[1], 0, 0);
      },
      [&](const ScriptedBoard::Request& r, platform::TcpStream& data) {
        // Stored before the command check, so a request other than 52 also supplies the stream
        // that the first callback polls.
        dataConnection = &data;
        if (r.command != 52) return;
        std::vector<uint8_t> bytes(r.w[1]);
        // The acknowledgement may go out only after the whole chunk has been read, as it states
        // the number of bytes taken.
        if (!data.ReceiveExact(bytes.data(), bytes.size(), 5000)) return;
        const uint32_t ack = r.w[1];
        data.SendAll(&ack, sizeof ack);
      });
  FormatterLanClient c(peer.Settings());
  ASSERT_EQ(c.Open("127.0.0.1"), 0);
  const std::vector<uint8_t> bytes(0x200, 7);
  // 0x1F000000 needs 29 bits. Bit 28 is where SDRAM commands carry the bank, so a DDR address
  // split in that way would arrive altered.
  EXPECT_EQ(c.WriteToDDR(0x1F000000, 0x100, bytes.data()), 0);
  EXPECT_EQ(c.WriteToDDR(0x100, 0x200, bytes.data()), 0);
  EXPECT_EQ(early.load(), 0) << "a chunk went out before its command's reply";
  // The peer is still alive here, so its list is read under the same lock that guards the writes.
  std::lock_guard lock(addressLock);
  EXPECT_EQ(addresses, (std::vector<uint32_t>{0x1F000000, 0x100}));
}

TEST(LanClientScripted, WrongAcknowledgementGives20020AndCloses) {
  ScriptedBoard peer(
      4,
      [](const ScriptedBoard::Request& r) -> std::string {
        if (r.command == 52) return ReplyFrame(55555, 52, r.w[0], r.w[1], 0, 0);
        return {};
      },
      [](const ScriptedBoard::Request& r, platform::TcpStream& data) {
        if (r.command != 52) return;
        std::vector<uint8_t> bytes(r.w[1]);
        if (!data.ReceiveExact(bytes.data(), bytes.size(), 5000)) return;
        // For this write of 0x100 bytes the answer is 248 instead of 256. A differing count means
        // that the two sides disagree on the transfer, so the client reports it and closes.
        const uint32_t ack = r.w[1] - 8;  // the board took less than was sent
        data.SendAll(&ack, sizeof ack);
      });
  FormatterLanClient c(peer.Settings());
  ASSERT_EQ(c.Open("127.0.0.1"), 0);
  const std::vector<uint8_t> bytes(0x100, 1);
  EXPECT_EQ(c.WriteToDDR(0, 0x100, bytes.data()), FormatterLanClient::kWriteAckWrong);
  EXPECT_FALSE(c.IsOpen());
}

TEST_F(LanClientTest, RefusedType4WriteFailsOnTheEndedDataConnection) {
  Start(4);
  const std::vector<uint8_t> bytes(0x100, 1);
  // The reply to the next command 52 carries a refusal status. In contrast to a refused SDRAM
  // transfer, which returns 20037 and stays open, this one ends the connections; the test asks
  // only for a nonzero result.
  board->FailReplies(52, 0x80000002, 1);
  EXPECT_NE(client->WriteToDDR(0, 0x100, bytes.data()), 0);
  EXPECT_FALSE(client->IsOpen());
}

// ---- memories ----

uint32_t Lines(uint32_t first, uint32_t last, uint32_t lines) { return first << 23 | (last & 0x1FF) << 14 | lines; }

// An SDRAM line holds 2048 bytes, counted in 256 units of 8. Word 1 packs the units in the first
// line from bit 23, those in the last line from bit 14, and the number of lines in the low 14
// bits. A transfer within one line has 0 for the last.
TEST_F(LanClientTest, SdramLineFieldsOfEachTransfer) {
  Start(3);
  struct Case {
    // Worked example: 0x1000 bytes at 0x400 start in mid-line, so 1024 bytes (128 units) finish
    // the first line, 2048 fill the second and 1024 (128 units) go in the third. The 0x20 bytes at
    // 0x7F0 straddle a line end and give 2 and 2 units over 2 lines.
    uint32_t address, size, first, last, lines;
  } cases[] = {
      {0, 0x18000, 256, 256, 48},
      {0x400, 0x1000, 128, 128, 3},
      {0, 8, 1, 0, 1},
      {0x800, 0x800, 256, 0, 1},
      {0x10, 0x10, 2, 0, 1},
      {0x7F0, 0x20, 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Without this the single-frame check and the .at(0) below would see frames of earlier cases.
    board->ClearReceivedFrames();
    const std::vector<uint8_t> bytes = Pattern(c.size, c.address);
    ASSERT_EQ(client->WriteToSDR(1, c.address, c.size, bytes.data()), 0);
    auto frames = FramesOf(*board, 48);
    ASSERT_EQ(frames.size(), 1u);
    // The bank number sits at bit 28, above the byte address; the shift binds tighter than the or.
    EXPECT_EQ(frames[0].word[0], c.address | 1u << 28);
    EXPECT_EQ(frames[0].word[1], Lines(c.first, c.last, c.lines));
    std::vector<uint8_t> back(c.size);
    // Looking straight into the board's memory keeps a write fault from being hidden by a matching
    // read fault.
    board->Board().CopyOut(sim::MemorySpace::Sdram1, c.address, back.data(), back.size());
    EXPECT_EQ(back, bytes);
    std::vector<uint8_t> read(c.size);
    ASSERT_EQ(client->ReadFromSDR(1, c.address, c.size, read.data()), 0);
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(FramesOf(*board, 49).at(0).word[1], Lines(c.first, c.last, c.lines));
  }
}

TEST_F(LanClientTest, SdramWriteBeyondOneChunkGoesInTwoWithTheirOwnLineFields) {
  Start(3);
  // The first chunk takes 0x3FFD whole lines, 0x3FFD * 0x800 = 0x1FFE800 bytes, which leaves 8
  // bytes for the second. The line count has just 14 bits, so a long write cannot go in one
  // command.
  const uint32_t size = 0x1FFE808;
  const std::vector<uint8_t> bytes = Pattern(size, 3);
  ASSERT_EQ(client->WriteToSDR(0, 0, size, bytes.data()), 0);
  auto frames = FramesOf(*board, 48);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].word[0], 0u);
  EXPECT_EQ(frames[0].word[1], Lines(256, 256, 0x3FFD));
  EXPECT_EQ(frames[1].word[0], 0x1FFE800u);
  EXPECT_EQ(frames[1].word[1], Lines(1, 0, 1));
  EXPECT_EQ(board->Stats().ackMismatches + board->Stats().refusedTransfers, 0u);
  // These 0x808 bytes begin one line before the seam at 0x1FFE800 and end with the 8 bytes of the
  // second chunk, so a chunk put at a wrong address shows.
  std::vector<uint8_t> tail(0x808);
  board->Board().CopyOut(sim::MemorySpace::Sdram0, 0x1FFE000, tail.data(), tail.size());
  EXPECT_TRUE(SameBytes(tail.data(), bytes.data() + 0x1FFE000, tail.size()));
  std::vector<uint8_t> head(0x100);
  board->Board().CopyOut(sim::MemorySpace::Sdram0, 0, head.data(), head.size());
  EXPECT_TRUE(SameBytes(head.data(), bytes.data(), head.size()));
}

TEST_F(LanClientTest, TransferArgumentsAreCheckedBeforeAnyTraffic) {
  Start(3);
  uint8_t buffer[64] = {};
  // Size 0 has its own code although 0 is a multiple of 8, so it must be tested apart from the
  // alignment. An SDRAM write at 8 is refused while other tests write at 0x10 and 0x7F0, which
  // fits a 16-byte rule for write addresses.
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"SDR size not of 8", [&] { return client->WriteToSDR(0, 0, 12, buffer); }, 20010},
      {"SDR size 0", [&] { return client->WriteToSDR(0, 0, 0, buffer); }, 20013},
      {"SDR write address 8", [&] { return client->WriteToSDR(0, 8, 16, buffer); }, 20011},
      {"SDR bank 2", [&] { return client->WriteToSDR(2, 0, 16, buffer); }, 20006},
      {"SDR read bank 2", [&] { return client->ReadFromSDR(2, 0, 16, buffer); }, 20006},
      {"DDR address 4", [&] { return client->WriteToDDR(4, 16, buffer); }, 20011},
      {"DDR read size 4", [&] { return client->ReadFromDDR(0, 4, buffer); }, 20010},
      {"overlay size 0", [&] { return client->WriteOverlay(0, 0, buffer); }, 20013},
      {"overlay read size 4, type 3", [&] { return client->ReadOverlay(0, 4, buffer); }, 20010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
  // Refused arguments leave no trace on the board and do not close the connection, so the caller
  // may correct them and go on.
  EXPECT_TRUE(board->ReceivedFrames().empty());
  EXPECT_TRUE(client->IsOpen());
  EXPECT_EQ(client->ReadFromSDR(0, 8, 16, buffer), 0) << "a read needs only 8-byte alignment";
}

TEST_F(LanClientTest, RefusedSdramTransferGives20037AndKeepsTheStream) {
  Start(3);
  const std::vector<uint8_t> bytes(64, 5);
  // The fault covers one reply to command 48, so the second write reaches a normal board and
  // proves that the stream is still in step.
  board->FailReplies(48, 0x80000002, 1);
  EXPECT_EQ(client->WriteToSDR(0, 0, 64, bytes.data()), FormatterLanClient::kTransferRefused);
  EXPECT_TRUE(client->IsOpen());
  EXPECT_EQ(client->WriteToSDR(0, 0, 64, bytes.data()), 0);
}

TEST_F(LanClientTest, DdrTransfersGoInTheirChunksAndRoundTrip) {
  Start(4);
  // One full 16 MiB chunk and 0x100 bytes more. With the start at 0x100 the second command must go
  // to 0x1000100.
  const uint32_t size = 0x1000000 + 0x100;
  const std::vector<uint8_t> bytes = Pattern(size, 9);
  ASSERT_EQ(client->WriteToDDR(0x100, size, bytes.data()), 0);
  auto writes = FramesOf(*board, 52);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].word[0], 0x100u);
  EXPECT_EQ(writes[0].word[1], 0x1000000u);
  EXPECT_EQ(writes[1].word[0], 0x1000100u);
  EXPECT_EQ(writes[1].word[1], 0x100u);
  // Reads go in chunks of 1 MiB, smaller than those of writes, so 8 bytes more make a second
  // command. The split follows the size and not address boundaries: the start at 0xFFF00 does not
  // shorten the first chunk.
  std::vector<uint8_t> read(0x100000 + 8);
  ASSERT_EQ(client->ReadFromDDR(0xFFF00, static_cast<uint32_t>(read.size()), read.data()), 0);
  // The payload was written from 0x100, so address 0xFFF00 holds its byte 0xFFE00.
  EXPECT_TRUE(SameBytes(read.data(), bytes.data() + 0xFFF00 - 0x100, read.size()));
  auto reads = FramesOf(*board, 53);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].word[1], 0x100000u);
  EXPECT_EQ(reads[1].word[1], 8u);
}

TEST_F(LanClientTest, OverlayWriteOf256KiBGoesInThreeChunks) {
  // The simulated overlay is set to the full 256 KiB, so that the whole range can be written and
  // read back.
  Start(4, 0, [](sim::FormatterSimConfig& c) { c.board.overlaySize = 0x40000; });
  const std::vector<uint8_t> bytes = Pattern(0x40000, 1);
  ASSERT_EQ(client->WriteOverlay(0, 0x40000, bytes.data()), 0);
  auto frames = FramesOf(*board, 50);
  // A chunk is at most 0x1FFF8 bytes, 8 below 128 KiB and still a multiple of 8. Two of them cover
  // 0x3FFF0, and the last 0x10 need a third.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].word[1], 0x1FFF8u);
  EXPECT_EQ(frames[1].word[0], 0x1FFF8u);
  EXPECT_EQ(frames[1].word[1], 0x1FFF8u);
  EXPECT_EQ(frames[2].word[0], 0x3FFF0u);
  EXPECT_EQ(frames[2].word[1], 0x10u);
  std::vector<uint8_t> read(0x40000);
  ASSERT_EQ(client->ReadOverlay(0, 0x40000, read.data()), 0);
  EXPECT_EQ(read, bytes);
}

TEST_F(LanClientTest, RamSizeIsFoundWhereTheMemoryRepeats) {
  // The two type 4 rows differ in nothing but the memory given to the simulator, so a fixed answer
  // per type would fail one of them. The type 3 row passes 0 and expects 32 MiB.
  struct Case {
    int type;
    uint64_t memory;
    uint32_t expected;
  } cases[] = {{4, 0x4000000, 0x4000000}, {4, 0x2000000, 0x2000000}, {3, 0, 0x2000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    Start(c.type, c.memory);
    uint32_t size = 0;
    EXPECT_EQ(client->GetRAMSize(size), 0);
    EXPECT_EQ(size, c.expected);
    client.reset();
    board.reset();
  }
}

// ---- commands and status values ----

TEST_F(LanClientTest, TriggerCommandsByType) {
  // Type 4 sends command 28 with the count and one period, ten times the sum of high and low: (250
  // + 250) * 10 = 5000. Type 3 sends command 25 with high, low and count. Values too large are
  // clipped and not wrapped: 0x12345 becomes 0xFFFF, and 0x1000000 * 10 becomes 0xFFFFFF.
  struct Case {
    int type;
    uint32_t high, low, count;
    uint16_t command;
    uint32_t w1, w2, w3;
  } cases[] = {
      {4, 250, 250, 7, 28, 7, 5000, 0},
      {3, 250, 250, 7, 25, 250, 250, 7},
      {3, 0x12345, 3, 1, 25, 0xFFFF, 3, 1},
      {4, 0x1000000, 0, 2, 28, 2, 0xFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.high);
    Start(c.type);
    EXPECT_EQ(client->StartTriggers(c.high, c.low, c.count), 0);
    // Stopping uses the same command as starting, with its words at zero, which is why two frames
    // are expected.
    EXPECT_EQ(client->StopTriggers(), 0);
    auto frames = FramesOf(*board, c.command);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].word[0], c.w1);
    EXPECT_EQ(frames[0].word[1], c.w2);
    EXPECT_EQ(frames[0].word[2], c.w3);
    // The or of the three words is 0 only if each of them is 0.
    EXPECT_EQ(frames[1].word[0] | frames[1].word[1] | frames[1].word[2], 0u);
    client.reset();
    board.reset();
  }
}

TEST_F(LanClientTest, VersionsTextsAndStatusValues) {
  for (int type : {3, 4}) {
    SCOPED_TRACE(type);
    Start(type, 0, [](sim::FormatterSimConfig& c) {
      c.board.revisionText = std::string(63, 'r');
      // The configuration already holds the board type here, so one function serves both passes: a
      // long serial number for type 3 and a short one for type 4.
      c.board.serialNumber = c.board.boardType == 3 ? std::string(127, 's') : "SN-4";
      c.board.stratixVersion = 0x00010033;
    });
    uint32_t nios = 0, stratix = 0;
    EXPECT_EQ(client->GetVersion(nios, stratix), 0);
    EXPECT_EQ(nios >> 8, static_cast<uint32_t>(type));
    EXPECT_EQ(stratix, 0x00010033u);
    std::string text;
    EXPECT_EQ(client->GetRevision(text), 0);
    EXPECT_EQ(text, std::string(63, 'r'));
    EXPECT_EQ(client->GetSerialNumber(text), 0);
    EXPECT_EQ(text, type == 3 ? std::string(127, 's') : "SN-4");

    // The arguments after the index are the actual, maximum and minimum values, all different so
    // that a mixed-up field shows.
    board->Board().SetTemperatureRecord(1, 0x2A, 0x30, 0x19);
    board->Board().SetTemperatureRecord(3, -5, 0, -10);
    uint32_t v = 0;
    EXPECT_EQ(client->GetActualTemp(1, v), 0);
    EXPECT_EQ(v, 0x2Au);
    EXPECT_EQ(client->GetMaximumTemp(1, v), 0);
    EXPECT_EQ(v, 0x30u);
    EXPECT_EQ(client->GetMinimumTemp(1, v), 0);
    EXPECT_EQ(v, 0x19u);
    EXPECT_EQ(client->GetActualTemp(3, v), 0);
    // Negative temperatures come back in an unsigned word; its low byte has to be read as signed,
    // 0xFB giving -5.
    EXPECT_EQ(static_cast<int8_t>(v), -5);

    board->Board().SetOnTime(600);
    EXPECT_EQ(client->GetOnTime(v), 0);
    EXPECT_EQ(v, 600u);
    board->Board().SetLight(0x1234, 0x321);
    uint32_t light = 0, level = 0;
    EXPECT_EQ(client->GetLight(light, level), 0);
    EXPECT_EQ(light, 0x1234u);
    EXPECT_EQ(level, 0x321u);
    EXPECT_EQ(client->SetLightTimeLimit(0, 0x123), 0);
    // Both limits are set before either is read, so a client or board that kept one value for both
    // would fail on the first read.
    EXPECT_EQ(client->SetLightTimeLimit(1, 0x4567), 0);
    EXPECT_EQ(client->GetLightTimeLimit(0, v), 0);
    EXPECT_EQ(v, 0x123u);
    EXPECT_EQ(client->GetLightTimeLimit(1, v), 0);
    EXPECT_EQ(v, 0x4567u);
    client.reset();
    board.reset();
  }
}

TEST_F(LanClientTest, Type4ListRunsAndReportsItsState) {
  Start(4);
  // Three image addresses and the end mark at 0x1000.
  uint8_t list[16];
  // The list is plain 32-bit image addresses, and 0xFFFFFFFF ends it. The board walks it by itself
  // after ExposureRun, so list, run mode and strip parameters must all be in place before that
  // call.
  const uint32_t entries[4] = {0x10000, 0x20000, 0x30000, 0xFFFFFFFF};
  std::memcpy(list, entries, sizeof list);
  ASSERT_EQ(client->WriteToDDR(0x1000, sizeof list, list), 0);
  ASSERT_EQ(client->SetRunMode(1, 0, 0, false), 0);
  ASSERT_EQ(client->SetStripParam(1, 0, 768, 0x1000), 0);
  ASSERT_EQ(client->ExposureRun(), 0);
  uint32_t state = 0;
  EXPECT_EQ(client->GetRunState(state), 0);
  EXPECT_NE(state, 0u);
  // One trigger more than there are images: three are processed and the run ends, so the fourth is
  // received but counted as missed.
  board->InjectTriggers(4);
  EXPECT_EQ(client->GetRunState(state), 0);
  // Reaching the end mark stops the run without ExposureStop, and the state falls back to 0.
  EXPECT_EQ(state, 0u);
  uint32_t processed = 0, received = 0, missed = 0;
  EXPECT_EQ(client->GetExecutedTriggers(processed, received, missed), 0);
  EXPECT_EQ(processed, 3u);
  EXPECT_EQ(received, 4u);
  EXPECT_EQ(missed, 1u);
  std::vector<KZ_MISSEDINSTRUCTIONS> list27;
  EXPECT_EQ(client->GetMissedTriggers(list27), 0);
  ASSERT_EQ(list27.size(), 1u);
  // Triggers are numbered from 1, so the surplus one is number 4.
  EXPECT_EQ(list27[0].trigger, 4u);
  uint32_t strip = 0, image = 0, dpu = 0;
  EXPECT_EQ(client->GetStripParameter(strip, image, dpu), 0);
  // After the run the status still names the last image shown, not the end mark.
  EXPECT_EQ(image, 0x30000u);
  auto mode = FramesOf(*board, 23).at(0);
  EXPECT_EQ(mode.word[0], 1u);
  auto param = FramesOf(*board, 11).at(0);
  // The line count of 768 travels in the upper half of the word; the list address has word 2 to
  // itself.
  EXPECT_EQ(param.word[1], 768u << 16);
  EXPECT_EQ(param.word[2], 0x1000u);
}

TEST_F(LanClientTest, Type3InstructionRegisterAndExposureStatus) {
  Start(3);
  // One record in bank 0 at 0x100 showing the image at 0x4000; its next address 0 ends the run.
  uint8_t record[16] = {};
  // The record holds the image address at byte 0, the start line at 8 and the line count at 10.
  // The other bytes stay zero, and with them the next address.
  const uint32_t image = 0x4000;
  const uint16_t start = 0, count = 768;
  std::memcpy(record, &image, 4);
  std::memcpy(record + 8, &start, 2);
  std::memcpy(record + 10, &count, 2);
  ASSERT_EQ(client->WriteToSDR(0, 0x100, 16, record), 0);
  ASSERT_EQ(client->SetCurrentInstruction(5, 0x100, 1, 0), 0);
  auto reg = FramesOf(*board, 10).at(0);
  // The strip number 5 appears twice, in the top four bits of word 0 and from bit 20 in word 1,
  // while word 3 carries the record's address.
  EXPECT_EQ(reg.word[0], 0x50000000u);
  EXPECT_EQ(reg.word[1], 5u << 20 | 0x000C0000u);
  EXPECT_EQ(reg.word[3], 0x100u);
  ASSERT_EQ(client->ExposureRun(), 0);
  uint32_t state = 0;
  EXPECT_EQ(client->GetRunState(state), 0);
  // On type 3 the run state is the address of the current record, so 0x100 while the run waits for
  // its trigger and 0 once it has ended.
  EXPECT_EQ(state, 0x100u);
  board->InjectTriggers(1);
  uint32_t strip = 0, instruction = 0, img = 0, dpu = 0;
  EXPECT_EQ(client->GetExposureStatus(strip, instruction, img, dpu), 0);
  EXPECT_EQ(strip, 5u);
  EXPECT_EQ(img, 0x4000u);
  EXPECT_EQ(dpu & 0x40, 0u);
  EXPECT_EQ(client->GetRunState(state), 0);
  EXPECT_EQ(state, 0u);
}

TEST_F(LanClientTest, DirectImagesOfBothTypes) {
  const std::vector<uint8_t> image = Pattern(FormatterLanClient::kImageBytes, 4);
  Start(3);
  ASSERT_EQ(client->DirectLoadImage(image.data(), true), 0);
  // The image is first written to SDRAM (48), then the instruction register is set (10), and only
  // then comes command 19. Showing before the data is in place would put old memory on the head.
  EXPECT_EQ(Commands(*board), (std::vector<uint16_t>{48, 10, 19}));
  EXPECT_EQ(FramesOf(*board, 10).at(0).word[2], 1u << 28);
  auto shown = board->Board().Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].direct);
  // Comparing the rendered frame with the source checks the picture as shown, and not merely that
  // the bytes arrived.
  EXPECT_EQ(board->Board().RenderFrame(shown[0]), std::string(image.begin(), image.end()));
  board->ClearReceivedFrames();
  ASSERT_EQ(client->DirectClear(), 0);
  // On type 3 a clear takes the same path as an image and adds command 21 at the end.
  EXPECT_EQ(Commands(*board), (std::vector<uint16_t>{48, 10, 19, 21}));
  // A missing image is refused with EINVAL and not passed on to the upload.
  EXPECT_EQ(client->DirectLoadImage(nullptr, false), EINVAL);
  client.reset();
  board.reset();

  Start(4);
  ASSERT_EQ(client->DirectClear(), 0);
  // Type 4 clears through command 22 with all bits of word 0 set.
  EXPECT_EQ(FramesOf(*board, 22).at(0).word[0], 0xFFFFFFFFu);
  board->ClearReceivedFrames();
  ASSERT_EQ(client->ShowSingleImage(image.data()), 0);
  // The running exposure is stopped (17) before memory is overwritten by two DDR writes. Strip
  // parameters (11) and run mode (23) follow, then the run (16), and the triggers (28) come last
  // because they need a running list.
  EXPECT_EQ(Commands(*board), (std::vector<uint16_t>{17, 52, 52, 11, 23, 16, 28}));
  // Word 0 of command 28 is the trigger count.
  EXPECT_EQ(FramesOf(*board, 28).at(0).word[0], 15u);
  std::vector<uint8_t> shownImage(FormatterLanClient::kImageBytes);
  board->Board().CopyOut(sim::MemorySpace::Ddr, 0, shownImage.data(), shownImage.size());
  EXPECT_EQ(shownImage, image);
}

// ---- messages ----

TEST_F(LanClientTest, MessagesAreReadOneAtATimeWithinTheirBound) {
  Start(4);
  // Filled beforehand so that the empty text below shows that the call clears it.
  std::string text = "x";
  const auto t0 = Clock::now();
  // No message within about a second is not an error: the call returns 0 with an empty text, and a
  // polling loop has to tell this from a failure.
  EXPECT_EQ(client->GetErrorSocketMessageString(text), 0);
  EXPECT_EQ(text, "");
  EXPECT_GE(MsSince(t0), 900);
  EXPECT_LT(MsSince(t0), 3000);

  ASSERT_EQ(board->PushMessage("Lamp warm"), 1u);
  EXPECT_EQ(client->GetErrorSocketMessageString(text), 0);
  EXPECT_EQ(text, "Lamp warm\r\n");

  // TCP keeps no message borders, so 600 bytes may arrive in pieces of any size. The loop
  // therefore checks the bound on each piece and the sum, which also shows that the client adds no
  // bytes of its own.
  ASSERT_EQ(board->PushRawMessage(std::string(600, 'm')), 1u);
  size_t total = 0;
  while (total < 600) {
    ASSERT_EQ(client->GetErrorSocketMessageString(text), 0);
    // An empty read here would mean that bytes were lost; stopping keeps the loop from polling
    // forever.
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), FormatterLanClient::kMaxMessage);
    total += text.size();
  }
  EXPECT_EQ(total, 600u);

  board->DropConnections(sim::kMessageConnection);
  // Losing the message connection has its own error and leaves commands usable, unlike a broken
  // command stream, which closes everything.
  EXPECT_EQ(client->GetErrorSocketMessageString(text), FormatterLanClient::kMessageConnectionFailed);
  EXPECT_TRUE(client->IsOpen()) << "the command path is not the message connection's business";
}

TEST_F(LanClientTest, CloseUnderARunningMessageReadEndsTheRead) {
  Start(4);
  std::atomic<bool> reading{true};
  std::atomic<int> results{0};
  std::thread reader([&] {
    while (reading) {
      std::string text;
      // The result is ignored because messages, empty reads and errors can all occur here; what
      // counts is that the call returns.
      client->GetErrorSocketMessageString(text);
      ++results;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return results.load() >= 0; }));
  for (int i = 0; i < 3; ++i) {
    uint32_t minutes = 0;
    // Commands must get their replies while the reader is waiting, so a message read may not hold
    // up the command traffic.
    EXPECT_EQ(client->GetOnTime(minutes), 0);
    board->PushMessage("tick");
  }
  const auto t0 = Clock::now();
  client->Close(true);
  // Taken after Close has returned, so a higher count later proves that a read ended or failed at
  // once instead of hanging on the closed connection.
  const int before = results.load();
  EXPECT_TRUE(WaitUntil([&] { return results.load() > before; }, 3000)) << "the reader must not hang";
  EXPECT_LT(MsSince(t0), 3000);
  // Cleared only after the check, since the reader has to keep looping for the count to rise; the
  // join then ends it before the client is used again.
  reading = false;
  reader.join();
  std::string text;
  EXPECT_EQ(client->GetErrorSocketMessageString(text), FormatterLanClient::kNotOpen);
}

TEST(LanClientErrors, TextsOfTheCodes) {
  // ErrorText needs no client. It knows the client's own codes, while system errors such as
  // ETIMEDOUT and numbers without a text such as 20005 share one fallback.
  EXPECT_EQ(FormatterLanClient::ErrorText(0), "Nothing abnormal");
  EXPECT_EQ(FormatterLanClient::ErrorText(20004), "formatter command returned error status");
  EXPECT_EQ(FormatterLanClient::ErrorText(20047),
            "error message receive thread received error - try closing and reestablish connection");
  EXPECT_EQ(FormatterLanClient::ErrorText(ETIMEDOUT), "description not available");
  EXPECT_EQ(FormatterLanClient::ErrorText(20005), "description not available");
}

}  // namespace
