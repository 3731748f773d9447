// The control socket: fault injection seen by a raw host, triggers, counters, the
// shown-lines record, memory read-back, status values and refusal of bad requests.
// ORVIX_CONCURRENCY_TEST: control clients, command threads and triggers run at once.
#include "sim/formatter/SimControlServer.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "sim/formatter/FormatterBoardSim.h"
#include "tests/support/TestRawClient.h"

namespace {

using simtest::Control;
using simtest::Put32;
using simtest::RawHost;
using simtest::Reply;

// key=value words of an "OK ..." answer.
std::map<std::string, std::string> Values(const std::string& answer) {
  std::map<std::string, std::string> m;
  std::istringstream in(answer);
  std::string word;
  in >> word;  // OK
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) m[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return m;
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/fmtsim-ctl-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/control";
  }
  void TearDown() override {
    board.reset();
    ::rmdir(dir_.c_str());
  }
  void StartBoard(int type = 4) {
    sim::FormatterSimConfig c;
    c.address = "127.0.0.1";
    c.ports = sim::FormatterPorts::FromBase(0);
    c.serial = sim::SerialSide::None;
    c.controlPath = path_;
    c.board.boardType = type;
    board = std::make_unique<sim::FormatterBoardSim>(c);
    std::string error;
    ASSERT_TRUE(board->Start(&error)) << error;
    control = std::make_unique<Control>(path_);
    ASSERT_TRUE(control->s.Valid());
    const sim::FormatterPorts p = board->BoundPorts();
    ASSERT_TRUE(host.Connect("127.0.0.1", p.command, p.data, p.message));
    ASSERT_TRUE(board->WaitConnections(sim::kLanConnections, 3, 5000));
  }

  std::string dir_, path_;
  std::unique_ptr<sim::FormatterBoardSim> board;
  std::unique_ptr<Control> control;
  RawHost host;
};

TEST_F(ControlTest, DropEndsTheNamedConnectionsOnly) {
  StartBoard();
  EXPECT_EQ(control->Ask("DROP data"), "OK 1");
  EXPECT_TRUE(host.data.WaitEnd());
  EXPECT_EQ(host.Exchange(2).w[3], 0u);  // the command connection lives on
  EXPECT_EQ(control->Ask("DROP command"), "OK 1");
  EXPECT_TRUE(host.command.WaitEnd());
  EXPECT_EQ(control->Ask("DROP all"), "OK 1");  // the message connection was left
  EXPECT_TRUE(host.message.WaitEnd());
  EXPECT_EQ(control->Ask("DROP lan"), "OK 0");
}

TEST_F(ControlTest, DelayedReplyArrivesAfterTheDelay) {
  StartBoard();
  EXPECT_EQ(control->Ask("DELAY 300 32"), "OK");
  int64_t start = simtest::NowMs();
  Reply r = host.Exchange(32, 0, 0, 0, 0, 64);
  const int64_t took = simtest::NowMs() - start;
  ASSERT_TRUE(r.ok);
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 5000);
  // Other commands are not delayed; DELAY 0 ends it.
  EXPECT_TRUE(host.Exchange(2, 0, 0, 0, 0, 0, 250).ok);
  EXPECT_EQ(control->Ask("DELAY 0"), "OK");
  EXPECT_TRUE(host.Exchange(32, 0, 0, 0, 0, 64, 250).ok);
}

TEST_F(ControlTest, FailedRepliesCarryTheStatusAndDoNothing) {
  StartBoard();
  EXPECT_EQ(control->Ask("FAIL 32 1"), "OK");
  Reply r = host.Exchange(32, 0, 0, 0, 0, 0);  // a failed reply has no text
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.command, 32);
  EXPECT_EQ(r.w[3], 1u);
  EXPECT_EQ(host.Exchange(32, 0, 0, 0, 0, 64).w[3], 0u);  // only once
  EXPECT_EQ(control->Ask("FAIL any 0x80000002 2"), "OK");
  EXPECT_EQ(host.Exchange(17).w[3], 0x80000002u);
  // A failed memory command moves nothing; a type-4 board ends the data connection.
  Reply w = host.Exchange(52, 0, 8);
  EXPECT_EQ(w.w[3], 0x80000002u);
  EXPECT_TRUE(host.data.WaitEnd());
  EXPECT_EQ(host.Exchange(2).w[3], 0u);
  EXPECT_EQ(control->Ask("FAIL 2 7 0"), "OK");  // until cleared
  EXPECT_EQ(host.Exchange(2).w[3], 7u);
  EXPECT_EQ(host.Exchange(2).w[3], 7u);
  EXPECT_EQ(control->Ask("CLEAR-FAULTS"), "OK");
  EXPECT_EQ(host.Exchange(2).w[3], 0u);
}

TEST_F(ControlTest, MemoryReadsBackAsHexOrBinaryAndWrites) {
  StartBoard();
  ASSERT_EQ(host.Write(52, 0x100, 8, std::string("\x01\x02\x03\x04\xAA\xBB\xCC\xDD", 8)), 8u);
  EXPECT_EQ(control->Ask("READ ddr 0x100 8"), "OK 01020304aabbccdd");
  EXPECT_EQ(control->Ask("READ ddr 0x4000100 4 hex"), "OK 01020304");  // DDR repeats
  ASSERT_TRUE(control->s.Send("READ ddr 0x102 4 bin\n"));
  EXPECT_EQ(control->s.RecvLine(), "OK 4");
  EXPECT_EQ(control->s.Recv(4), std::string("\x03\x04\xAA\xBB", 4));
  EXPECT_EQ(control->Ask("WRITE overlay 0x10 cafe"), "OK");
  EXPECT_EQ(host.Read(51, 0x10, 8, 8), std::string("\xCA\xFE\0\0\0\0\0\0", 8));
  EXPECT_EQ(control->Ask("PING"), "OK pong");  // the stream stays in step
}

TEST_F(ControlTest, BadRequestsAreRefusedWithAReason) {
  StartBoard();
  const char* bad[] = {
      "",
      "NOSUCH",
      "READ sdram0 0 8",           // type 4 has no SDRAM
      "READ overlay 0x1FFFC 8",    // past the end
      "READ ddr 0 0",
      "READ ddr 0 0x2000000",      // beyond 16 MiB
      "READ ddr 0 8 octal",
      "WRITE ddr 0 abc",           // odd hex
      "WRITE ddr 0 zz",
      "TEMP 4 20",
      "TEMP 0 200",
      "TEMP 0 -129",
      "TRIGGER",
      "TRIGGER -1",
      "TRIGGER 99999999999999999999",
      "DROP everything",
      "FAIL 32",
      "DELAY x",
      "SHOWN x",
      "FRAME 0",                   // nothing shown yet
      "SERIAL-RULE 41",
      "MESSAGE",
  };
  for (const char* request : bad) {
    SCOPED_TRACE(request);
    EXPECT_EQ(control->Ask(request).substr(0, 4), "ERR ");
  }
  EXPECT_EQ(control->Ask("PING"), "OK pong");
}

TEST_F(ControlTest, OverlongRequestLineEndsTheControlConnection) {
  StartBoard();
  // The board may close before the last bytes are taken; the answer is there all the same.
  control->s.Send(std::string((1 << 20) + 10, 'A'));
  auto line = control->s.RecvLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, 4), "ERR ");
  EXPECT_TRUE(control->s.WaitEnd());
  Control fresh(path_);
  EXPECT_EQ(fresh.Ask("PING"), "OK pong");
}

TEST_F(ControlTest, TriggersAtARateCountersAndShownLines) {
  StartBoard();
  std::string list;
  for (uint32_t i = 0; i < 10; ++i) Put32(list, 0x10000 * (i + 1));
  Put32(list, 0xFFFFFFFF);
  Put32(list, 0);
  ASSERT_EQ(host.Write(52, 0x800000, 48, list), 48u);
  host.Exchange(11, 1, 768u << 16, 0x800000);
  host.Exchange(23, 1, 0, 0);
  host.Exchange(16);
  EXPECT_EQ(control->Ask("TRIGGER 12 2000"), "OK");
  EXPECT_EQ(control->Ask("WAIT-TRIGGERS 5000"), "OK");
  auto c = Values(control->Ask("COUNTERS"));
  EXPECT_EQ(c["processed"], "10");
  EXPECT_EQ(c["received"], "12");
  EXPECT_EQ(c["most-missed-in-row"], "2");
  EXPECT_EQ(c["running"], "0");
  const std::string shown = control->Ask("SHOWN 1");
  ASSERT_EQ(shown, "OK 10");
  const auto lines = control->Lines(10);
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    auto v = Values("OK " + lines[i]);
    std::ostringstream image;
    image << "0x" << std::hex << 0x10000 * (i + 1);
    EXPECT_EQ(v["image"], image.str());
    EXPECT_EQ(v["count"], "768");
    EXPECT_EQ(v["space"], "ddr");
  }
  // The frame of entry 0 renders from memory (all zero there).
  const std::string frame = control->Ask("FRAME 0 1");
  EXPECT_EQ(frame, "OK " + std::string(98304 * 2, '0'));
  EXPECT_EQ(control->Ask("SHOWN-CLEAR"), "OK");
  EXPECT_EQ(control->Ask("SHOWN"), "OK 0");
  // Synchronous triggers while nothing runs are all missed.
  EXPECT_EQ(control->Ask("RESET-COUNTERS"), "OK");
  EXPECT_EQ(control->Ask("TRIGGER 3"), "OK");
  c = Values(control->Ask("COUNTERS"));
  EXPECT_EQ(c["received"], "3");
  EXPECT_EQ(c["processed"], "0");
}

TEST_F(ControlTest, MissMakesTheBoardSkipTriggersDuringARun) {
  StartBoard();
  std::string list;
  for (uint32_t i = 0; i < 4; ++i) Put32(list, 0x1000 * i);
  Put32(list, 0xFFFFFFFF);
  Put32(list, 0);
  ASSERT_EQ(host.Write(52, 0x10000, 24, list), 24u);
  host.Exchange(11, 1, 768u << 16, 0x10000);
  host.Exchange(16);
  EXPECT_EQ(control->Ask("MISS 2"), "OK");
  EXPECT_EQ(control->Ask("TRIGGER 6"), "OK");
  Reply r = host.Exchange(29);
  EXPECT_EQ(r.w[0], 4u);
  EXPECT_EQ(r.w[1], 6u);
  EXPECT_EQ(r.w[2], 2u);
  Reply m = host.Exchange(27, 0, 0, 0, 0, 16);
  EXPECT_EQ(m.w[0], 2u);
  EXPECT_EQ(simtest::Get32(m.extra, 4), 0x10000u);  // the first instruction stayed due
}

TEST_F(ControlTest, StatusValuesAndMessages) {
  StartBoard();
  EXPECT_EQ(control->Ask("TEMP 1 -20"), "OK");
  EXPECT_EQ(control->Ask("TEMP 2 50 70 5"), "OK");
  EXPECT_EQ(control->Ask("LIGHT 0x5000 0x800"), "OK");
  EXPECT_EQ(control->Ask("LIGHT-LIMITS 0x00100200"), "OK");
  EXPECT_EQ(control->Ask("ON-TIME 600"), "OK");
  Reply t = host.Exchange(35);
  EXPECT_EQ((t.w[0] >> 8) & 0xFF, 0xECu);  // -20
  EXPECT_EQ((t.w[0] >> 16) & 0xFF, 50u);
  EXPECT_EQ((t.w[1] >> 16) & 0xFF, 70u);
  EXPECT_EQ((t.w[2] >> 16) & 0xFF, 5u);
  Reply l = host.Exchange(37);
  EXPECT_EQ(l.w[0], 0x5000u);
  EXPECT_EQ(l.w[2], 0x00100200u);
  EXPECT_EQ(host.Exchange(38).w[0], 0x800u);
  EXPECT_EQ(host.Exchange(36).w[0], 600u);
  EXPECT_EQ(control->Ask("MESSAGE Lamp 2 over temperature"), "OK 1");
  EXPECT_EQ(host.message.Recv(25), "Lamp 2 over temperature\r\n");
  EXPECT_EQ(control->Ask("MESSAGE-HEX 4142"), "OK 1");
  EXPECT_EQ(host.message.Recv(2), "AB");
}

TEST_F(ControlTest, InfoStateStatsAndRestart) {
  StartBoard(3);
  auto info = Values(control->Ask("INFO"));
  EXPECT_EQ(info["type"], "3");
  EXPECT_EQ(info["command"], std::to_string(board->BoundPorts().command));
  EXPECT_EQ(info["nios"], "0x30c");
  host.Exchange(10, (1u | 4u) << 28, 3u << 20, 0, 0x4000);
  auto state = Values(control->Ask("STATE"));
  EXPECT_EQ(state["register"], "0x4000");
  EXPECT_EQ(state["run-mode"], "1");
  EXPECT_EQ(state["strip"], "3");
  EXPECT_EQ(control->Ask("RESTART"), "OK");
  EXPECT_TRUE(host.command.WaitEnd());
  auto stats = Values(control->Ask("STATS"));
  EXPECT_EQ(stats["restarts"], "1");
  EXPECT_EQ(stats["frames"], "1");
  EXPECT_EQ(Values(control->Ask("STATE"))["register"], "0x0");
}

TEST_F(ControlTest, QuitRunsTheOwnersHandler) {
  StartBoard();
  std::atomic<bool> quit{false};
  board->SetQuitHandler([&] { quit = true; });
  EXPECT_EQ(control->Ask("QUIT"), "OK");
  EXPECT_TRUE(quit.load());
}

// Hosts transfer, control clients trigger and read counters, all at once; the counts add up.
TEST_F(ControlTest, ConcurrentHostsTriggersAndControlClientsStayConsistent) {
  StartBoard();
  std::atomic<bool> failed{false};
  std::thread transfers([&] {
    for (uint32_t i = 0; i < 50 && !failed; ++i) {
      const std::string data(4096, static_cast<char>(i));
      if (host.Write(52, 0x100000 + i * 4096, 4096, data) != 4096u) failed = true;
      if (host.Read(53, 0x100000 + i * 4096, 4096, 4096) != data) failed = true;
    }
  });
  std::thread triggers([&] {
    Control c(path_);
    for (int i = 0; i < 20; ++i) {
      if (c.Ask("TRIGGER 5") != "OK") failed = true;
    }
    if (c.Ask("TRIGGER 100 20000") != "OK" || c.Ask("WAIT-TRIGGERS 5000") != "OK") failed = true;
  });
  std::thread readers([&] {
    Control c(path_);
    for (int i = 0; i < 50; ++i) {
      if (c.Ask("COUNTERS").substr(0, 3) != "OK ") failed = true;
      if (c.Ask("READ ddr 0x100000 64").substr(0, 3) != "OK ") failed = true;
    }
  });
  transfers.join();
  triggers.join();
  readers.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(Values(control->Ask("COUNTERS"))["received"], "200");
}

}  // namespace
