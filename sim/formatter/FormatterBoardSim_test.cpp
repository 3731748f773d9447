// The simulated board seen by a raw host over real loopback TCP: replies, memories, data
// phases, execution of instruction lists, counters, restart, status values, messages,
// pairing of connections, and refusal of bad input.
// ORVIX_CONCURRENCY_TEST: command threads, the I/O thread and the trigger thread run at once.
#include "sim/formatter/FormatterBoardSim.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "sim/formatter/ShownMemoryCopy.h"
#include "tests/support/TestRawClient.h"

namespace {

using simtest::Get32;
using simtest::Put32;
using simtest::RawHost;
using simtest::Reply;

constexpr uint32_t kRefused = 0x80000002;

std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class BoardTest : public ::testing::Test {
 protected:
  void StartBoard(int type, uint64_t memory = 0, const std::function<void(sim::FormatterSimConfig&)>& tweak = {}) {
    sim::FormatterSimConfig c;
    c.address = "127.0.0.1";
    c.ports = sim::FormatterPorts::FromBase(0);
    c.serial = sim::SerialSide::None;
    c.board.boardType = type;
    c.board.memorySize = memory;
    if (tweak) tweak(c);
    board = std::make_unique<sim::FormatterBoardSim>(c);
    std::string error;
    ASSERT_TRUE(board->Start(&error)) << error;
  }
  void ConnectHost(RawHost& h, const std::string& source = "") {
    const sim::FormatterPorts p = board->BoundPorts();
    const size_t before = board->ConnectionCount(sim::kLanConnections);
    ASSERT_TRUE(h.Connect("127.0.0.1", p.command, p.data, p.message, source));
    ASSERT_TRUE(board->WaitConnections(sim::kLanConnections, before + 3, 5000));
  }
  void ConnectHost() { ConnectHost(host); }

  std::unique_ptr<sim::FormatterBoardSim> board;
  RawHost host;
};

// ---- replies ----

TEST_F(BoardTest, VersionReplyIs84BytesWithConfiguredWordsAndText) {
  StartBoard(4, 0, [](sim::FormatterSimConfig& c) {
    c.board.niosVersion = 0x417;
    c.board.stratixVersion = 0x00020033;
    c.board.revisionText = "rev 7";
  });
  ConnectHost();
  ASSERT_TRUE(host.command.Send(simtest::Frame(32)));
  auto raw = host.command.Recv(84);
  ASSERT_TRUE(raw);
  EXPECT_EQ(static_cast<uint8_t>((*raw)[0]), 0x03);  // magic 55555 on the wire
  EXPECT_EQ(static_cast<uint8_t>((*raw)[1]), 0xD9);
  Reply r = simtest::ParseReply(*raw);
  EXPECT_EQ(r.command, 32);
  EXPECT_EQ(r.w[1], 0x00020033u);
  EXPECT_EQ(r.w[2], 0x417u);
  EXPECT_EQ((r.w[2] >> 8) & 7, 4u);
  EXPECT_EQ(r.w[3], 0u);
  EXPECT_EQ(r.extra.substr(0, 6), std::string("rev 7\0", 6));
  EXPECT_EQ(r.extra[63], '\0');
  // Nothing more follows the 84 bytes.
  EXPECT_EQ(host.command.RecvSome(100), "");
}

TEST_F(BoardTest, SerialNumberReplyLengthFollowsBoardType) {
  for (int type : {3, 4}) {
    SCOPED_TRACE(type);
    host = RawHost{};
    StartBoard(type, 0, [](sim::FormatterSimConfig& c) { c.board.serialNumber = "SN-42"; });
    ConnectHost();
    const size_t text = type == 3 ? 128 : 64;
    Reply r = host.Exchange(33, 0, 0, 0, 0, text);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.command, 33);
    EXPECT_EQ(r.extra.substr(0, 6), std::string("SN-42\0", 6));
    EXPECT_EQ(host.command.RecvSome(100), "");
    Reply v = host.Exchange(32, 0, 0, 0, 0, 64);
    EXPECT_EQ((v.w[2] >> 8) & 7, static_cast<uint32_t>(type));
    board->Stop();
  }
}

TEST_F(BoardTest, CommandsOfTheOtherTypeAndUnknownNumbersGetStatusOne) {
  struct Case {
    int type;
    uint16_t command;
  };
  for (Case c : {Case{4, 48}, Case{4, 9}, Case{4, 25}, Case{3, 52}, Case{3, 12}, Case{3, 28}, Case{4, 99},
                 Case{3, 0}}) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " command " << c.command);
    host = RawHost{};
    StartBoard(c.type);
    ConnectHost();
    Reply r = host.Exchange(c.command, 1, 2, 3, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.magic, 55555);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.w[3], 1u);
    EXPECT_EQ(host.Exchange(2).w[3], 0u);  // the connection goes on
    board->Stop();
  }
}

TEST_F(BoardTest, WrongMagicClosesTheCommandConnectionWithAMessage) {
  StartBoard(3);
  ConnectHost();
  ASSERT_TRUE(host.command.Send(simtest::Frame(2, 0, 0, 0, 0, 0x1234)));
  EXPECT_TRUE(host.command.WaitEnd());
  auto msg = host.message.RecvLine();
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find("bad frame magic 0x1234"), std::string::npos) << *msg;
  EXPECT_EQ(board->Stats().badFrames, 1u);
}

// ---- memories ----

TEST_F(BoardTest, DdrWriteThenReadReturnsTheBytesAcknowledgedWithTheirLength) {
  StartBoard(4);
  ConnectHost();
  const std::string data = Pattern(64, 1);
  auto ack = host.Write(52, 0x1000, 64, data);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, 64u);
  auto back = host.Read(53, 0x1000, 64, 64);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

TEST_F(BoardTest, DdrOf64MiBRepeatsSoTheHostsSizeProbeFindsIt) {
  StartBoard(4, 0x4000000);
  ConnectHost();
  ASSERT_EQ(host.Write(52, 0, 128, std::string(128, '\x96')), 128u);
  uint32_t found = 0;
  for (uint32_t i = 1; i <= 31 && found == 0; ++i) {
    auto b = host.Read(53, i * 0x1000000, 64, 64);
    ASSERT_TRUE(b) << i;
    if (b->substr(0, 4) == std::string(4, '\x96')) found = i * 0x1000000;
  }
  EXPECT_EQ(found, 0x4000000u);
  // A transfer across the end goes on at address 0.
  const std::string data = Pattern(32, 2);
  ASSERT_EQ(host.Write(52, 0x4000000 - 16, 32, data), 32u);
  EXPECT_EQ(host.Read(53, 0, 16, 16), data.substr(16));
}

TEST_F(BoardTest, SdramRoundTripsThroughBothBanks) {
  StartBoard(3);
  ConnectHost();
  struct Case {
    uint32_t address, size;
  };
  // One partial line, a transfer with partial first and last lines, a whole frame.
  for (Case c : {Case{0x10, 0x20}, Case{0x400, 0x1000}, Case{0, 0x18000}}) {
    SCOPED_TRACE(c.address);
    const std::string b0 = Pattern(c.size, c.address + 1), b1 = Pattern(c.size, c.address + 2);
    const uint32_t lines = simtest::SdramLineWord(c.address, c.size);
    ASSERT_EQ(host.Write(48, c.address, lines, b0), c.size);
    ASSERT_EQ(host.Write(48, c.address | 1u << 28, lines, b1), c.size);
    EXPECT_EQ(host.Read(49, c.address, lines, c.size), b0);
    EXPECT_EQ(host.Read(49, c.address | 1u << 28, lines, c.size), b1);
  }
  std::string inBank1(0x20, '\0');
  board->Board().CopyOut(sim::MemorySpace::Sdram1, 0x10, reinterpret_cast<uint8_t*>(inBank1.data()), 0x20);
  EXPECT_EQ(inBank1, Pattern(0x18000, 2).substr(0x10, 0x20));  // the last write there
}

TEST_F(BoardTest, OverlayRoundTripsOnBothTypes) {
  for (int type : {3, 4}) {
    SCOPED_TRACE(type);
    host = RawHost{};
    StartBoard(type);
    ConnectHost();
    const std::string a = Pattern(0x1FFF8, 3), b = Pattern(8, 4);
    ASSERT_EQ(host.Write(50, 0, 0x1FFF8, a), 0x1FFF8u);
    ASSERT_EQ(host.Write(50, 0x1FFF8, 8, b), 8u);
    EXPECT_EQ(host.Read(51, 0, 0x1FFF8, 0x1FFF8), a);
    EXPECT_EQ(host.Read(51, 0x1FFF8, 8, 8), b);
    board->Stop();
  }
}

TEST_F(BoardTest, AcknowledgementByteOrderIsAnOption) {
  StartBoard(4, 0, [](sim::FormatterSimConfig& c) { c.board.ackBigEndian = true; });
  ConnectHost();
  ASSERT_EQ(host.Exchange(52, 0, 64).w[3], 0u);
  ASSERT_TRUE(host.data.Send(std::string(64, 'x')));
  EXPECT_EQ(host.data.Recv(4), std::string("\0\0\0\x40", 4));
}

// Bad transfer words are refused before any data moves; no size is ever taken on trust.
TEST_F(BoardTest, Type3RefusesBadTransfersAndKeepsTheConnections) {
  StartBoard(3, 0x100000);  // banks of 1 MiB
  ConnectHost();
  struct Case {
    const char* what;
    uint16_t command;
    uint32_t w1, w2;
  };
  const Case cases[] = {
      {"write address not a multiple of 16", 48, 8, simtest::SdramLineWord(8, 16)},
      {"read address not a multiple of 8", 49, 4, simtest::SdramLineWord(0, 16)},
      {"first line longer than its room", 48, 0x400, 256u << 23 | 1},
      {"partial first line followed by lines", 48, 0, 10u << 23 | 5u << 14 | 2},
      {"zero lines", 48, 0, 8u << 23},
      {"past the end of the bank", 48, 0xFF000, simtest::SdramLineWord(0xFF000, 0x2000)},
      {"bank bits above bit 28", 49, 0x20000000, simtest::SdramLineWord(0, 16)},
      {"huge line count", 48, 0, 256u << 23 | 256u << 14 | 0x3FFF},
      {"overlay beyond its memory", 50, 0x1FFF8, 16},
      {"overlay chunk above the bound", 50, 0, 0x20000},
      {"overlay size not a multiple of 8", 51, 0, 12},
      {"overlay size zero", 50, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = host.Exchange(c.command, c.w1, c.w2);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.w[3], kRefused);
    EXPECT_EQ(host.data.RecvSome(50), "");  // no data phase
  }
  // Both connections still serve a proper transfer.
  ASSERT_EQ(host.Write(48, 0, simtest::SdramLineWord(0, 16), Pattern(16, 9)), 16u);
  EXPECT_EQ(board->Stats().refusedTransfers, std::size(cases));
}

TEST_F(BoardTest, Type4RefusedTransferEndsTheDataConnection) {
  struct Case {
    const char* what;
    uint16_t command;
    uint32_t w1, w2;
  };
  const Case cases[] = {
      {"write chunk above 16 MiB", 52, 0, 0x1000008},
      {"read chunk above 1 MiB", 53, 0, 0x100008},
      {"chunk larger than the memory", 52, 0, 0x200000},
      {"size not a multiple of 8", 52, 0, 12},
      {"address not a multiple of 8", 53, 4, 8},
      {"size zero", 52, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = RawHost{};
    StartBoard(4, 0x100000);
    ConnectHost();
    Reply r = host.Exchange(c.command, c.w1, c.w2);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.w[3], kRefused);
    // The host ignores the status and would send or wait for data: the board ends it.
    EXPECT_TRUE(host.data.WaitEnd());
    EXPECT_EQ(host.Exchange(2).w[3], 0u);
    // A new data connection pairs again.
    host.data = simtest::RawSocket::Tcp("127.0.0.1", board->BoundPorts().data);
    ASSERT_TRUE(board->WaitConnections(sim::kDataConnection, 1, 5000));
    EXPECT_EQ(host.Write(52, 0, 8, "12345678"), 8u);
    board->Stop();
  }
}

TEST_F(BoardTest, StalledDataPhaseTimesOutAndEndsTheDataConnection) {
  StartBoard(4, 0, [](sim::FormatterSimConfig& c) { c.dataTimeoutMs = 200; });
  ConnectHost();
  ASSERT_EQ(host.Exchange(52, 0, 64).w[3], 0u);
  ASSERT_TRUE(host.data.Send(std::string(8, 'x')));  // 8 of 64 bytes, then nothing
  EXPECT_TRUE(host.data.WaitEnd());
  auto msg = host.message.RecvLine();
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find("data phase timed out after 8 of 64 bytes"), std::string::npos) << *msg;
  EXPECT_EQ(board->Stats().dataTimeouts, 1u);
}

TEST_F(BoardTest, WrongReadAcknowledgementIsReported) {
  StartBoard(4);
  ConnectHost();
  ASSERT_EQ(host.Exchange(53, 0, 16).w[3], 0u);
  ASSERT_TRUE(host.data.Recv(16));
  std::string ack;
  Put32(ack, 15);
  ASSERT_TRUE(host.data.Send(ack));
  auto msg = host.message.RecvLine();
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find("read acknowledged 15 bytes, 16 were sent"), std::string::npos) << *msg;
  EXPECT_EQ(host.Write(52, 0, 8, "abcdefgh"), 8u);  // the data connection goes on
}

TEST_F(BoardTest, MemoryCommandWithoutDataConnectionGetsStatus) {
  StartBoard(4, 0, [](sim::FormatterSimConfig& c) { c.dataConnectWaitMs = 100; });
  host.command = simtest::RawSocket::Tcp("127.0.0.1", board->BoundPorts().command);
  ASSERT_TRUE(host.command.Valid());
  Reply r = host.Exchange(52, 0, 64);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.w[3], 0x80000003u);
}

// ---- connections ----

TEST_F(BoardTest, ConnectionsPairByPeerAddressInAnyOrder) {
  StartBoard(4);
  const sim::FormatterPorts p = board->BoundPorts();
  RawHost a, b;
  // Host b connects data first, then message, then command.
  b.data = simtest::RawSocket::Tcp("127.0.0.1", p.data, "127.0.0.3");
  b.message = simtest::RawSocket::Tcp("127.0.0.1", p.message, "127.0.0.3");
  ConnectHost(a, "127.0.0.2");
  b.command = simtest::RawSocket::Tcp("127.0.0.1", p.command, "127.0.0.3");
  ASSERT_TRUE(b.data.Valid() && b.message.Valid() && b.command.Valid());
  ASSERT_TRUE(board->WaitConnections(sim::kDataConnection, 2, 5000));
  ASSERT_TRUE(board->WaitConnections(sim::kCommandConnection, 2, 5000));
  ASSERT_TRUE(board->WaitConnections(sim::kMessageConnection, 2, 5000));
  const std::string da = Pattern(256, 5), db = Pattern(256, 6);
  ASSERT_EQ(b.Write(52, 0x8000, 256, db), 256u);
  ASSERT_EQ(a.Write(52, 0x4000, 256, da), 256u);
  EXPECT_EQ(a.Read(53, 0x8000, 256, 256), db);
  EXPECT_EQ(b.Read(53, 0x4000, 256, 256), da);
  EXPECT_EQ(board->PushMessage("to both"), 2u);
  EXPECT_EQ(a.message.RecvLine(), "to both\r");
  EXPECT_EQ(b.message.RecvLine(), "to both\r");
}

TEST_F(BoardTest, NewerConnectionOfAKindReplacesTheOlder) {
  StartBoard(4);
  ConnectHost();
  RawHost second;  // from the same peer address
  const sim::FormatterPorts p = board->BoundPorts();
  ASSERT_TRUE(second.Connect("127.0.0.1", p.command, p.data, p.message));
  EXPECT_TRUE(host.command.WaitEnd());
  EXPECT_TRUE(host.data.WaitEnd());
  EXPECT_TRUE(host.message.WaitEnd());
  EXPECT_EQ(second.Write(52, 0, 8, "newerone"), 8u);
  EXPECT_EQ(board->ConnectionCount(sim::kLanConnections), 3u);
}

TEST_F(BoardTest, TwoBoardsServeTwoHeadsOnTheSamePorts) {
  auto make = [](const char* address, int type) {
    sim::FormatterSimConfig c;
    c.address = address;
    c.ports = sim::FormatterPorts::FromBase(47310);
    c.serial = sim::SerialSide::None;
    c.board.boardType = type;
    return std::make_unique<sim::FormatterBoardSim>(c);
  };
  auto first = make("127.0.0.11", 4);
  auto second = make("127.0.0.12", 3);
  std::string error;
  ASSERT_TRUE(first->Start(&error)) << error;
  ASSERT_TRUE(second->Start(&error)) << error;
  RawHost h1, h2;
  ASSERT_TRUE(h1.Connect("127.0.0.11", 47310, 47311, 47314));
  ASSERT_TRUE(h2.Connect("127.0.0.12", 47310, 47311, 47314));
  EXPECT_EQ(h1.Exchange(32, 0, 0, 0, 0, 64).w[2], 0x416u);
  EXPECT_EQ(h2.Exchange(32, 0, 0, 0, 0, 64).w[2], 0x30Cu);
}

TEST(BoardConfig, RefusesToServeOutsideLoopback) {
  for (const char* address : {"192.0.2.1", "0.0.0.0", "10.1.2.3", "localhost", "127.0.0", "::1", ""}) {
    SCOPED_TRACE(address);
    sim::FormatterSimConfig c;
    c.address = address;
    c.ports = sim::FormatterPorts::FromBase(0);
    c.serial = sim::SerialSide::None;
    sim::FormatterBoardSim b(c);
    std::string error;
    EXPECT_FALSE(b.Start(&error));
    EXPECT_NE(error.find("only 127.0.0.0/8"), std::string::npos) << error;
  }
}

TEST(BoardConfig, RefusesBoardsThatCannotBe) {
  struct Case {
    const char* what;
    std::function<void(sim::FormatterBoardConfig&)> set;
  };
  const Case cases[] = {
      {"type 5", [](auto& b) { b.boardType = 5; }},
      {"memory not a power of two", [](auto& b) { b.memorySize = 0x3000000; }},
      {"memory too small", [](auto& b) { b.memorySize = 0x1000; }},
      {"version word of another type", [](auto& b) { b.niosVersion = 0x316; }},
      {"revision text too long", [](auto& b) { b.revisionText = std::string(64, 'r'); }},
      {"overlay size not a multiple of 8", [](auto& b) { b.overlaySize = 100; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FormatterBoardConfig b;
    c.set(b);
    std::string error;
    EXPECT_FALSE(b.Validate(&error));
    EXPECT_FALSE(error.empty());
  }
}

// ---- execution ----

class ExecutionTest : public BoardTest {
 protected:
  // Ten images of one frame each and the type-4 list of their addresses at 0x200000.
  void LoadTenImages() {
    for (uint32_t i = 0; i < 10; ++i) {
      images.push_back(Pattern(98304, 100 + i));
      ASSERT_EQ(host.Write(52, i * 0x18000, 98304, images.back()), 98304u);
    }
    std::string list;
    for (uint32_t i = 0; i < 10; ++i) Put32(list, i * 0x18000);
    Put32(list, 0xFFFFFFFF);
    while (list.size() % 8) list.push_back('\0');
    ASSERT_EQ(host.Write(52, 0x200000, static_cast<uint32_t>(list.size()), list), list.size());
  }
  std::vector<std::string> images;
};

TEST_F(ExecutionTest, TenAddressesWithTwelveTriggersProcessTenAndMissTwoInARow) {
  StartBoard(4);
  ConnectHost();
  LoadTenImages();
  EXPECT_EQ(host.Exchange(11, 1, 768u << 16 | 0, 0x200000).w[3], 0u);
  EXPECT_EQ(host.Exchange(23, 1, 0, 0).w[3], 0u);
  EXPECT_EQ(host.Exchange(16).w[3], 0u);
  EXPECT_EQ(host.Exchange(12).w[0], 0x40u);  // running
  board->InjectTriggers(12);
  Reply c = host.Exchange(29);
  EXPECT_EQ(c.w[0], 10u);  // processed
  EXPECT_EQ(c.w[1], 12u);  // received
  EXPECT_EQ(c.w[2], 2u);   // most missed in a row
  Reply state = host.Exchange(12);
  EXPECT_EQ(state.w[0], 0u);  // the list ended
  EXPECT_EQ(state.w[1], 9u * 0x18000);

  const auto shown = board->Board().Shown();
  ASSERT_EQ(shown.size(), 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown[i].image, i * 0x18000);
    EXPECT_EQ(shown[i].instruction, 0x200000 + 4 * i);
    EXPECT_EQ(shown[i].trigger, i + 1);
    EXPECT_EQ(shown[i].startLine, 0u);
    EXPECT_EQ(shown[i].lineCount, 768u);
    EXPECT_EQ(shown[i].hash, simtest::Fnv(images[i]));
    EXPECT_EQ(board->Board().RenderFrame(shown[i]), images[i]);
  }
  // The missed-trigger list: two entries of (trigger number, due instruction).
  Reply m = host.Exchange(27, 0, 0, 0, 0, 16);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.w[0], 2u);
  EXPECT_EQ(Get32(m.extra, 0), 11u);
  EXPECT_EQ(Get32(m.extra, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Get32(m.extra, 8), 12u);
}

TEST_F(ExecutionTest, WindowLinesAndEndlessListsOfType4) {
  StartBoard(4);
  ConnectHost();
  LoadTenImages();
  std::string list;
  Put32(list, 0x18000);
  Put32(list, 0x30000);
  Put32(list, 0xFFFFFFFF);
  Put32(list, 0);
  ASSERT_EQ(host.Write(52, 0x300000, 16, list), 16u);
  host.Exchange(11, 1, 200u << 16 | 100, 0x300000);  // lines 100..299
  host.Exchange(23, 1u | 1u << 31, 0, 0);           // endless
  host.Exchange(16);
  // The observer sees each window's lit lines as they were shown.
  std::vector<std::string> observed;
  sim::ShownMemoryCopy given;
  board->Board().SetShownObserver([&](const sim::ShownLines& e, const sim::ShownMemory& memory) {
    given.Take(memory);
    observed.emplace_back(reinterpret_cast<const char*>(given.Window(memory, e.lineCount)), size_t{e.lineCount} * 128);
  });
  board->InjectTriggers(5);
  board->Board().SetShownObserver({});
  ASSERT_EQ(observed.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(observed[i], images[i % 2 == 0 ? 1 : 2].substr(0, 200 * 128)) << i;
  Reply c = host.Exchange(29);
  EXPECT_EQ(c.w[0], 5u);
  EXPECT_EQ(c.w[1], 5u);
  EXPECT_EQ(host.Exchange(12).w[0], 0x40u);  // still running
  const auto shown = board->Board().Shown();
  ASSERT_EQ(shown.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const uint32_t image = i % 2 == 0 ? 1 : 2;
    EXPECT_EQ(shown[i].image, image * 0x18000);
    EXPECT_EQ(shown[i].hash, simtest::Fnv(images[image].substr(0, 200 * 128)));
  }
  const std::string frame = board->Board().RenderFrame(shown[0]);
  EXPECT_EQ(frame.substr(0, 100 * 128), std::string(100 * 128, '\0'));
  EXPECT_EQ(frame.substr(100 * 128, 200 * 128), images[1].substr(0, 200 * 128));
  EXPECT_EQ(frame.substr(300 * 128), std::string((768 - 300) * 128, '\0'));
  host.Exchange(17);
  EXPECT_EQ(host.Exchange(12).w[0], 0u);
}

// The still-image sequence of a type-4 host: the image at 0, a 64-byte block at 0x26000
// whose first entry is 0x0F000000 and the rest 0 (no end mark), 768 lines, 15 internal
// triggers. The board ends up showing the image.
TEST_F(ExecutionTest, StillImageSequenceOfType4EndsOnTheImage) {
  StartBoard(4);
  ConnectHost();
  const std::string image = Pattern(98304, 77);
  host.Exchange(17);
  ASSERT_EQ(host.Write(52, 0, 98304, image), 98304u);
  std::string block;
  Put32(block, 0x0F000000);
  block.resize(64, '\0');
  ASSERT_EQ(host.Write(52, 0x26000, 64, block), 64u);
  host.Exchange(11, 1, 0x03000000, 0x26000);
  host.Exchange(23, 1, 0, 0);
  host.Exchange(16);
  EXPECT_EQ(host.Exchange(28, 15, 5000).w[3], 0u);
  ASSERT_TRUE(board->WaitTriggersDone(5000));
  Reply c = host.Exchange(29);
  EXPECT_EQ(c.w[0], 15u);
  EXPECT_EQ(c.w[1], 15u);
  const auto shown = board->Board().Shown();
  ASSERT_EQ(shown.size(), 15u);
  EXPECT_EQ(shown[0].image, 0x0F000000u);
  EXPECT_EQ(shown.back().image, 0u);
  EXPECT_EQ(shown.back().hash, simtest::Fnv(image));
  EXPECT_EQ(board->Board().State().display, sim::DisplayState::Image);
}

TEST_F(ExecutionTest, Type3RunsAnInstructionChainFromTheRegisterBank) {
  StartBoard(3);
  ConnectHost();
  // Three images in bank 1 and a chain of three records at 0x100000 there.
  std::vector<std::string> imgs;
  for (uint32_t i = 0; i < 3; ++i) {
    imgs.push_back(Pattern(98304, 200 + i));
    const uint32_t a = i * 0x18000;
    ASSERT_EQ(host.Write(48, a | 1u << 28, simtest::SdramLineWord(a, 98304), imgs.back()), 98304u);
  }
  std::string chain;
  const uint16_t starts[3] = {0, 100, 0}, counts[3] = {768, 200, 768};
  for (uint32_t i = 0; i < 3; ++i) {
    Put32(chain, i * 0x18000);
    Put32(chain, 0);
    chain.push_back(static_cast<char>(starts[i] & 0xFF));
    chain.push_back(static_cast<char>(starts[i] >> 8));
    chain.push_back(static_cast<char>(counts[i] & 0xFF));
    chain.push_back(static_cast<char>(counts[i] >> 8));
    Put32(chain, i < 2 ? 0x100000 + 16 * (i + 1) : 0);
  }
  ASSERT_EQ(host.Write(48, 0x100000 | 1u << 28, simtest::SdramLineWord(0x100000, 48), chain), 48u);
  // Run mode 2 executes bank 1; strip index 5.
  Reply reg = host.Exchange(10, (2u | 4u) << 28, 5u << 20 | 0x000C0000, 0, 0x100000);
  EXPECT_EQ(reg.w[3], 0u);
  host.Exchange(16);
  Reply st = host.Exchange(9);
  EXPECT_EQ(st.w[0], 0x100000u);
  EXPECT_EQ(st.w[2] & 0xFFFF, 5u);
  EXPECT_EQ((st.w[2] >> 16) & 0x40, 0x40u);
  EXPECT_EQ(host.Exchange(24, 3).w[3], 0u);  // three simulated triggers
  Reply c = host.Exchange(26);
  EXPECT_EQ(c.w[0], 3u);
  EXPECT_EQ(c.w[1], 3u);
  EXPECT_EQ(c.w[2], 0u);
  st = host.Exchange(9);
  EXPECT_EQ((st.w[2] >> 16) & 0x40, 0u);  // the chain ended
  EXPECT_EQ(st.w[1], 2u * 0x18000);
  const auto shown = board->Board().Shown();
  ASSERT_EQ(shown.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shown[i].space, sim::MemorySpace::Sdram1);
    EXPECT_EQ(shown[i].stripIndex, 5u);
    EXPECT_EQ(shown[i].startLine, starts[i]);
    EXPECT_EQ(shown[i].lineCount, counts[i]);
    EXPECT_EQ(shown[i].hash, simtest::Fnv(imgs[i].substr(0, counts[i] * 128u)));
  }
  // A trigger count beyond the bound is refused.
  EXPECT_EQ(host.Exchange(24, 70000).w[3], 2u);
}

TEST_F(ExecutionTest, Type3DirectLoadShowsBankZeroAddressZero) {
  StartBoard(3);
  ConnectHost();
  const std::string img = Pattern(98304, 7);
  ASSERT_EQ(host.Write(48, 0, simtest::SdramLineWord(0, 98304), img), 98304u);
  EXPECT_EQ(host.Exchange(10, 0x50000000, 0x000C0000, 0).w[3], 0u);
  EXPECT_EQ(host.Exchange(19).w[3], 0u);
  const auto shown = board->Board().Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].direct);
  EXPECT_EQ(shown[0].space, sim::MemorySpace::Sdram0);
  EXPECT_EQ(shown[0].hash, simtest::Fnv(img));
  EXPECT_EQ(host.Exchange(21).w[3], 0u);
  EXPECT_EQ(board->Board().State().display, sim::DisplayState::Blank);
  // A register write without the register bit is refused.
  EXPECT_EQ(host.Exchange(10, 0x10000000).w[3], 2u);
}

TEST_F(ExecutionTest, InternalTriggersRunAtTheirCount) {
  struct Case {
    int type;
    uint16_t command;
    uint32_t w1, w2, w3;
  };
  // 15 triggers: type 4 count 15 with a period of 5000 x 40 ns; type 3 high 100 + low 100 us.
  for (Case c : {Case{4, 28, 15, 5000, 0}, Case{3, 25, 100, 100, 15}}) {
    SCOPED_TRACE(c.type);
    host = RawHost{};
    StartBoard(c.type);
    ConnectHost();
    EXPECT_EQ(host.Exchange(c.command, c.w1, c.w2, c.w3).w[3], 0u);
    ASSERT_TRUE(board->WaitTriggersDone(5000));
    Reply r = host.Exchange(c.type == 4 ? 29 : 26);
    EXPECT_EQ(r.w[1], 15u);
    EXPECT_EQ(r.w[0], 0u);  // no run: all missed
    EXPECT_EQ(r.w[2], 15u);
    // A long series stops on all-zero words.
    EXPECT_EQ(host.Exchange(c.command, c.type == 4 ? 60000 : 100, c.type == 4 ? 5000 : 100,
                            c.type == 4 ? 0 : 60000)
                  .w[3],
              0u);
    EXPECT_GT(board->PendingInternalTriggers(), 0u);
    EXPECT_EQ(host.Exchange(c.command, 0, 0, 0).w[3], 0u);
    EXPECT_EQ(board->PendingInternalTriggers(), 0u);
    // Out-of-range words are refused.
    EXPECT_EQ(host.Exchange(c.command, 0x1000000, 0x1000000, 0x10000).w[3], 2u);
    board->Stop();
  }
}

// ---- restart ----

TEST_F(BoardTest, RestartSendsNoReplyDropsEveryConnectionAndKeepsMemory) {
  StartBoard(4);
  ConnectHost();
  const sim::FormatterPorts p = board->BoundPorts();
  simtest::RawSocket in = simtest::RawSocket::Tcp("127.0.0.1", p.serialIn);
  simtest::RawSocket out = simtest::RawSocket::Tcp("127.0.0.1", p.serialOut);
  ASSERT_TRUE(board->WaitConnections(sim::kAllConnections, 5, 5000));
  ASSERT_EQ(host.Write(52, 0x40, 8, "persists"), 8u);
  ASSERT_TRUE(host.command.Send(simtest::Frame(3, 3)));
  EXPECT_EQ(host.command.Recv(1, 2000), std::nullopt);  // ends without a byte
  EXPECT_TRUE(host.data.WaitEnd());
  EXPECT_TRUE(host.message.WaitEnd());
  EXPECT_TRUE(in.WaitEnd());
  EXPECT_TRUE(out.WaitEnd());
  EXPECT_EQ(board->Stats().restarts, 1u);
  RawHost again;
  ConnectHost(again);
  EXPECT_EQ(again.Read(53, 0x40, 8, 8), "persists");
}

TEST_F(BoardTest, LogicClearOfOtherLevelsRepliesAndKeepsConnections) {
  StartBoard(4);
  ConnectHost();
  host.Exchange(11, 1, 768u << 16, 0);
  host.Exchange(16);
  Reply r = host.Exchange(3, 1);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.w[3], 0u);
  EXPECT_EQ(host.Exchange(12).w[0], 0u);  // the run was cleared
  EXPECT_EQ(host.Exchange(2).w[3], 0u);
}

TEST_F(BoardTest, ConnectionsAreRefusedWhileRestarting) {
  StartBoard(4, 0, [](sim::FormatterSimConfig& c) { c.restartMs = 400; });
  ConnectHost();
  ASSERT_TRUE(host.command.Send(simtest::Frame(3, 2)));
  ASSERT_TRUE(host.command.WaitEnd());
  const int64_t restarted = simtest::NowMs();
  // A connection during the restart is closed at once; later ones are served.
  for (;;) {
    simtest::RawSocket c = simtest::RawSocket::Tcp("127.0.0.1", board->BoundPorts().command);
    ASSERT_TRUE(c.Send(simtest::Frame(2)));
    if (c.Recv(20, 1000)) break;
    ASSERT_LT(simtest::NowMs() - restarted, 5000);
  }
  EXPECT_GE(simtest::NowMs() - restarted, 300);
}

// ---- status values and messages ----

TEST_F(BoardTest, StatusValuesComeBackInTheirWords) {
  StartBoard(4);
  ConnectHost();
  sim::FormatterBoardModel& m = board->Board();
  m.SetTemperature(0, 0x19);
  m.SetTemperature(1, 0x2A);
  m.SetTemperature(2, -5);
  m.SetTemperatureRecord(3, 40, 60, 10);
  m.SetLight(0x1234, 0x0321);
  m.SetOnTime(777);
  Reply t = host.Exchange(35);
  EXPECT_EQ(t.w[0] & 0xFFFF, 0x2A19u);
  EXPECT_EQ((t.w[0] >> 16) & 0xFF, 0xFBu);  // -5 as a byte
  EXPECT_EQ(t.w[0] >> 24, 40u);
  EXPECT_EQ((t.w[1] >> 8) & 0xFF, 0x2Au);    // maximum followed the actual value
  EXPECT_EQ((t.w[2] >> 16) & 0xFF, 0xFBu);   // minimum too
  EXPECT_EQ(t.w[1] >> 24, 60u);
  EXPECT_EQ(t.w[2] >> 24, 10u);
  EXPECT_EQ(host.Exchange(36).w[0], 777u);
  EXPECT_EQ(host.Exchange(38).w[0], 0x321u);
  EXPECT_EQ(host.Exchange(39, 0x123, 0).w[3], 0u);
  EXPECT_EQ(host.Exchange(39, 0x4567, 1).w[3], 0u);
  Reply l = host.Exchange(37);
  EXPECT_EQ(l.w[0], 0x1234u);
  EXPECT_EQ(l.w[2], 0x45670123u);
  EXPECT_EQ(host.Exchange(39, 0x1000, 0).w[3], 2u);   // beyond 12 bits
  EXPECT_EQ(host.Exchange(39, 0x10000, 1).w[3], 2u);  // beyond 16 bits
  EXPECT_EQ(host.Exchange(39, 1, 2).w[3], 2u);        // no such sensor
  EXPECT_EQ(host.Exchange(37).w[2], 0x45670123u);
}

TEST_F(BoardTest, MessagesGoOutOnTheMessageConnection) {
  StartBoard(4);
  ConnectHost();
  EXPECT_EQ(board->PushMessage("Lamp warm"), 1u);
  EXPECT_EQ(host.message.Recv(11), "Lamp warm\r\n");
  EXPECT_EQ(board->PushRawMessage("raw"), 1u);
  EXPECT_EQ(host.message.Recv(3), "raw");
}

}  // namespace

namespace {

TEST_F(BoardTest, ReceivedFramesAreRecordedInOrderWithinTheirBound) {
  StartBoard(4);
  ConnectHost();
  EXPECT_EQ(host.Exchange(11, 1, 0x03000000, 0x26000).w[3], 0u);
  EXPECT_EQ(host.Exchange(16).w[3], 0u);
  std::vector<sim::fmt::Frame> frames = board->ReceivedFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].command, 11);
  EXPECT_EQ(frames[0].word[0], 1u);
  EXPECT_EQ(frames[0].word[1], 0x03000000u);
  EXPECT_EQ(frames[0].word[2], 0x26000u);
  EXPECT_EQ(frames[1].command, 16);
  board->ClearReceivedFrames();
  for (size_t i = 0; i < sim::FormatterBoardSim::kFrameRecordLimit + 10; ++i) host.Exchange(36);
  frames = board->ReceivedFrames();
  EXPECT_EQ(frames.size(), sim::FormatterBoardSim::kFrameRecordLimit);
}

}  // namespace
