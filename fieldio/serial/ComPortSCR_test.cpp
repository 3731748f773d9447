// The serial port against a pseudo-terminal peer: line settings, reads that gather,
// time out, are cancelled or purged, sends, the port log, and the port names that must
// never reach the file system.
// ORVIX_CONCURRENCY_TEST: reads are cancelled, purged and closed from other threads.
#include "fieldio/serial/ComPortSCR.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "fieldio/serial/ComNameTable.h"
#include "tests/support/PtyPeer.h"
#include "platform/Thread.h"

namespace {

// Each test builds its ComPortSCR in its own body, so the port is gone before the peer and the
// environment are torn down.
class ComPortSCRTest : public ::testing::Test {
 protected:
  void SetUp() override { MapCom("COM3", peer.SlavePath()); }

  static void MapCom(const std::string& name, const std::string& device) {
    // A failed ASSERT leaves only this helper. Called from SetUp it still stops the test body,
    // because gtest skips the body after a fatal failure there.
    ASSERT_TRUE(RegistryAccess().WriteString(ComNameTable::kKey, name, device));
  }
  // The log file name carries the day of the month, taken in UTC from the environment's clock, so
  // the host's time zone has no influence on the path.
  std::string LogPath(const std::string& port) {
    const time_t seconds = static_cast<time_t>(env.Clock().WallMs() / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    return LogFile::DailyPath(PortLog::PathFor(port), utc.tm_mday);
  }
  std::string Log(const std::string& port = "COM3") { return TestEnvironment::ReadFile(LogPath(port)); }
  // Polls the port log until it holds text (bounded).
  bool WaitForLog(const std::string& text, const std::string& port = "COM3") {
    // The limit turns a line that is never written into a failed assertion instead of a hang.
    const int64_t deadline = PtyPeer::NowMs() + 5000;
    while (PtyPeer::NowMs() < deadline) {
      if (Log(port).find(text) != std::string::npos) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // Starts ReadData on another thread; the future gives the bytes read.
  std::future<std::string> ReadAsync(ComPortSCR& port, uint32_t count, uint32_t timeoutMs) {
    // The port is captured by reference and must outlive the future. Tests declare the future
    // after the port, so on an early exit its destructor first waits for the read to return.
    return std::async(std::launch::async, [&port, count, timeoutMs] {
      std::string buffer(count, '\0');
      // ReadData returns either count or 0, never a part, so the result is the full string or an
      // empty one.
      buffer.resize(port.ReadData(count, buffer.data(), 0, timeoutMs));
      return buffer;
    });
  }
  static std::string Read(ComPortSCR& port, uint32_t count, uint32_t timeoutMs) {
    std::string buffer(count, '\0');
    buffer.resize(port.ReadData(count, buffer.data(), 0, timeoutMs));
    return buffer;
  }

  // Declared before peer, so it is built first and destroyed last.
  TestEnvironment env;
  PtyPeer peer;
};

TEST_F(ComPortSCRTest, OpenSetsARaw8N1LineAtTheBaudRate) {
  for (const uint32_t baud : {19200u, 9600u}) {
    SCOPED_TRACE(baud);
    ComPortSCR port(baud);
    ASSERT_TRUE(port.Open("COM3", true));
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.DevicePath(), peer.SlavePath());
    const PtyPeer::LineSettings line = peer.SlaveLine();
    EXPECT_EQ(line.outputBaud, baud);
    EXPECT_EQ(line.inputBaud, baud);
    EXPECT_EQ(line.dataBits, 8);
    EXPECT_FALSE(line.parity);
    EXPECT_FALSE(line.twoStopBits);
    EXPECT_FALSE(line.lineEditing);
    EXPECT_FALSE(line.outputProcessing);
    EXPECT_FALSE(line.inputTranslation);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
  }
  // Nothing is logged between opening and closing, so the two entries must be adjacent. The time
  // stamp precedes the entry's own leading line breaks. The check follows both passes, and the
  // pair from either one satisfies it.
  EXPECT_NE(Log().find("00:00:00\t\n\nOpen Com-Port.\n00:00:00\tClose Com-Port.\n"), std::string::npos) << Log();
}

// The constructor takes the rate unchecked. It is used only after the device has been opened, so
// the second check shows that Open closed the device again when the line could not be set.
TEST_F(ComPortSCRTest, AnUnsupportedBaudRateFailsTheOpen) {
  ComPortSCR port(12345);
  EXPECT_FALSE(port.Open("COM3", false));
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(ComPortSCRTest, ReadGathersChunksUntilItHasCount) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", true));
  auto reply = ReadAsync(port, 6, 5000);
  ASSERT_TRUE(WaitForLog("start reading:\ttimeout: 5000\n"));
  ASSERT_TRUE(peer.Write("AB"));
  // The explicit length 3 carries the NUL byte, at which a plain literal would end. The pieces of
  // 2, 3 and 1 bytes make up the count of 6.
  ASSERT_TRUE(peer.Write(std::string("C\0D", 3)));
  ASSERT_TRUE(peer.Write("\r"));
  EXPECT_EQ(reply.get(), std::string("ABC\0D\r", 6));
  EXPECT_NE(Log().find("read data:\tABC\\x00D\\r\n"), std::string::npos) << Log();
}

TEST_F(ComPortSCRTest, ReadWithNoDataTimesOutAndLogsIt) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", true));
  char buffer[4];
  const int64_t start = PtyPeer::NowMs();
  EXPECT_EQ(port.ReadData(4, buffer, 0, 200), 0u);
  const int64_t elapsed = PtyPeer::NowMs() - start;
  // The lower bound shows that the read did not give up early; the upper one leaves room for a
  // slow machine.
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 2000);
  const std::string log = Log();
  EXPECT_NE(log.find("\ttimeout\treading\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tComPortSCR::ReadData\tI/O operation is still pending.\n"), std::string::npos) << log;
  // One timed-out read files exactly one report, beside its two lines in the port log.
  const auto reports = TestEnvironment::ListEntries(359);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetLevel(), Error::DEBUG);
  EXPECT_NE(TestEnvironment::ReadFile(env.ErrLogPath()).find("ComPortSCR::ReadData"), std::string::npos);

  // The next read starts clean.
  ASSERT_TRUE(peer.Write("WXYZ"));
  EXPECT_EQ(Read(port, 4, 5000), "WXYZ");
}

TEST_F(ComPortSCRTest, BytesOfAReadThatTimedOutAreKeptForTheNextRead) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", false));
  ASSERT_TRUE(peer.Write("AB"));
  // Only one byte is asked of the device, so "B" stays in its queue. The next read moves "B" into
  // pending_ and times out one byte into its four; "CDE" then completes "BCDE".
  EXPECT_EQ(Read(port, 1, 5000), "A");  // the write has arrived
  EXPECT_EQ(Read(port, 4, 100), "");
  ASSERT_TRUE(peer.Write("CDE"));
  EXPECT_EQ(Read(port, 4, 5000), "BCDE");
}

TEST_F(ComPortSCRTest, CancelEndsAWaitingReadAtOnce) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", true));
  const int64_t start = PtyPeer::NowMs();
  auto reply = ReadAsync(port, 4, 20000);
  ASSERT_TRUE(WaitForLog("start reading:"));
  // It does not matter whether the reader has reached its wait: the event stays set until a wait
  // takes it.
  port.CancelReadData();
  EXPECT_EQ(reply.get(), "");
  // Far below the 20000 ms time-out, so it was the cancel that ended the read.
  EXPECT_LT(PtyPeer::NowMs() - start, 5000);
  EXPECT_NE(Log().find("\tcancel reading\n"), std::string::npos) << Log();
}

TEST_F(ComPortSCRTest, ACancelWhileNoReadWaitsEndsTheNextWaitOnly) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", true));
  port.CancelReadData();
  const int64_t start = PtyPeer::NowMs();
  // The read first looks for data, finds none, and its wait then returns at once on the event
  // already set, which resets automatically.
  EXPECT_EQ(Read(port, 4, 20000), "");
  EXPECT_LT(PtyPeer::NowMs() - start, 5000);
  EXPECT_NE(Log().find("\tcancel reading\n"), std::string::npos);
  // The wait consumed it: the following read waits its full time-out.
  EXPECT_EQ(Read(port, 4, 50), "");
  // This line is written only when the wait runs out, so the second read was not ended by a
  // leftover cancel.
  EXPECT_NE(Log().find("\ttimeout\treading\n"), std::string::npos);
}

// The port is never opened: the wait uses only the event and not the device. Cancel and wait may
// come in either order, since an early cancel stays pending.
TEST_F(ComPortSCRTest, WaitForReadEventReturnsOnCancel) {
  ComPortSCR port(19200);
  auto waited = std::async(std::launch::async, [&port] { return port.WaitForReadEvent(); });
  port.CancelReadData();
  const platform::WaitResult r = waited.get();
  EXPECT_EQ(r.status, platform::WaitStatus::Object);
  EXPECT_EQ(r.index, 0u);
}

TEST_F(ComPortSCRTest, SendPurgesUnreadInputFirst) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", true));
  ASSERT_TRUE(peer.Write("JUNK"));
  EXPECT_EQ(Read(port, 1, 5000), "J");  // "UNK" has arrived with it and is unread
  ASSERT_TRUE(port.SendData("Q", 1, 1000));
  // Once the peer holds the command byte, the purge that precedes the write is over, so it cannot
  // swallow the reply written next.
  EXPECT_EQ(peer.Read(1), "Q");
  ASSERT_TRUE(peer.Write("OK"));
  // Without the purge in SendData this would return "UN", the front of the old input.
  EXPECT_EQ(Read(port, 2, 5000), "OK");
}

TEST_F(ComPortSCRTest, ASendEndsAReadThatWaitsWithNoBytes) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", true));
  auto reply = ReadAsync(port, 4, 20000);
  // The log line is written after reading_ is set. A purge before that point would not mark the
  // read as aborted, and it would wait out its 20000 ms.
  ASSERT_TRUE(WaitForLog("start reading:"));
  const int64_t start = PtyPeer::NowMs();
  ASSERT_TRUE(port.SendData("S", 1, 1000));
  EXPECT_EQ(reply.get(), "");
  EXPECT_LT(PtyPeer::NowMs() - start, 5000);
  // The purge also empties the output queue, but it runs before the write, so the byte itself
  // still goes out.
  EXPECT_EQ(peer.Read(1), "S");
}

TEST_F(ComPortSCRTest, SendDeliversExactlyTheBytesAndLogsThemEscaped) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", true));
  // NUL, line feed and carriage return would expose a terminal that still translates or edits what
  // passes through it.
  std::string bytes("\x00\x01\n\r\xff", 5);
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(port.SendData(bytes.data(), static_cast<uint32_t>(bytes.size()), 1000));
  EXPECT_EQ(peer.Read(bytes.size()), bytes);
  // Nothing may follow the 305 bytes, as would happen if a line feed were expanded to two
  // characters.
  EXPECT_EQ(peer.ReadAvailable(50), "");
  // Control characters are logged as escapes, while 0xff is logged as it is. The literal is split
  // because the hex escape would otherwise take "abc" as further digits.
  EXPECT_NE(Log().find("\tSend Data:\t\\x00\\x01\\n\\r\xff" "abc"), std::string::npos) << Log();
}

TEST_F(ComPortSCRTest, AWriteThatCannotGoOutTimesOut) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", false));
  const std::string big(1 << 20, 'x');  // far more than the line buffers; nobody reads
  const int64_t start = PtyPeer::NowMs();
  // The port's own limit would be 1048576 * 100 + 500 ms, so the caller's 200 ms is the smaller
  // and applies.
  EXPECT_FALSE(port.SendData(big.data(), static_cast<uint32_t>(big.size()), 200));
  const int64_t elapsed = PtyPeer::NowMs() - start;
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 5000);
}

TEST_F(ComPortSCRTest, APortNeverOpenedReadsAndSendsNothing) {
  ComPortSCR port(19200);
  char buffer[4];
  EXPECT_EQ(port.ReadData(4, buffer, 0, 5000), 0u);
  EXPECT_FALSE(port.SendData("A", 1, 1000));
  EXPECT_FALSE(port.ClearBuffers());
  port.Close();
  // Close writes to a log that was never opened; this must not create the directory.
  EXPECT_FALSE(std::filesystem::exists("logs"));
}

TEST_F(ComPortSCRTest, OpenWithoutLogWritesNoFile) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", false));
  ASSERT_TRUE(port.SendData("A", 1, 1000));
  port.Close();
  EXPECT_FALSE(std::filesystem::exists(LogPath("COM3")));
}

TEST_F(ComPortSCRTest, NamesOutsideTheTableNeverReachTheFileSystem) {
  const std::string file = env.Dir() + "/plain-file";
  TestEnvironment::WriteFile(file, "keep");
  // Three table entries that must be refused: an ordinary file, a relative path, and a path that
  // leads through ".." back to the peer's terminal, where only its form can be the reason.
  MapCom("COM5", file);
  MapCom("COM6", "dev/ttyS1");
  MapCom("COM7", "/dev/../" + peer.SlavePath());
  const char* names[] = {"", "COM0", "COM257", "COM03", "LPT1", "COM3 ", "COM3/..", "..\\COM3",
                         peer.SlavePath().c_str(), "COM5", "COM6", "COM7"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Cleared for each name, so the count below belongs to this attempt alone.
    ErrorList::Instance().Clear();
    ComPortSCR port(19200);
    EXPECT_FALSE(port.Open(name, false));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(TestEnvironment::ListEntries(301).size(), 1u);
  }
  EXPECT_EQ(TestEnvironment::ReadFile(file), "keep");
  // The device form and any case map through the table too.
  ComPortSCR port(19200);
  EXPECT_TRUE(port.Open("\\\\.\\com3", false));
}

TEST_F(ComPortSCRTest, ALogFileNameIsCleanedAndTheNameCut) {
  ComPortSCR port(19200);
  const std::string name = "../orvix-escape/COM9\\y.z";
  // Open starts the log before it resolves the device, so even a refused name leaves a log file.
  // Dots, slashes and the backslash each become an underscore, the hyphen stays, and 01 is the
  // day.
  EXPECT_FALSE(port.Open(name, true));
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator("logs")) {
    const std::string file = entry.path().filename();
    if (file.rfind("Port", 0) == 0) logs.push_back(file);
  }
  EXPECT_EQ(logs, std::vector<std::string>{"Port___orvix-escape_COM9_y_z01.log"});
  EXPECT_FALSE(std::filesystem::exists(env.Dir() + "/../orvix-escape"));

  const std::string longName(40, 'C');
  EXPECT_FALSE(port.Open(longName, false));
  // The name is stored before the device is looked up, so the cut is visible although the open
  // failed.
  EXPECT_EQ(port.PortName(), std::string(32, 'C'));
}

TEST_F(ComPortSCRTest, ALineIsHeldByOnePortAtATime) {
  ComPortSCR first(19200), second(19200);
  ASSERT_TRUE(first.Open("COM3", false));
  EXPECT_FALSE(second.Open("COM3", false));
  first.Close();
  // The refused open left the second object usable, and closing the first released the line.
  EXPECT_TRUE(second.Open("COM3", false));
}

TEST_F(ComPortSCRTest, AHangUpEndsTheReadWithNoBytes) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", true));
  auto reply = ReadAsync(port, 4, 20000);
  ASSERT_TRUE(WaitForLog("start reading:"));
  const int64_t start = PtyPeer::NowMs();
  // The hang-up wakes the wait through the port itself; the next attempt to fetch data then fails
  // and the read returns 0.
  peer.HangUp();
  EXPECT_EQ(reply.get(), "");
  EXPECT_LT(PtyPeer::NowMs() - start, 5000);
}

TEST_F(ComPortSCRTest, CloseEndsAReadThatWaitsWithoutLimit) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", true));
  auto reply = ReadAsync(port, 4, ComPortInterface::kInfiniteTimeout);
  // The time-out is logged as a signed number, so 0xFFFFFFFF appears as -1.
  ASSERT_TRUE(WaitForLog("start reading:\ttimeout: -1\n"));
  // Close marks the read as aborted, wakes it, and then waits for its lock before it closes the
  // device.
  port.Close();
  EXPECT_EQ(reply.get(), "");
  EXPECT_FALSE(port.IsOpen());
  EXPECT_NE(Log().find("\tClose Com-Port.\n"), std::string::npos);
  // Open again: the line works as before.
  ASSERT_TRUE(port.Open("COM3", false));
  // Open has to clear the closing mark that Close left, or this read would return 0 at once.
  ASSERT_TRUE(peer.Write("1234"));
  EXPECT_EQ(Read(port, 4, 5000), "1234");
}

TEST_F(ComPortSCRTest, AnExitRequestEndsABlockedReadAndReleasesThePort) {
  ComPortSCR port(19200);
  ASSERT_TRUE(port.Open("COM3", true));
  std::atomic<bool> returned{false};
  platform::Thread reader("reader", [&] {
    char buffer[4];
    port.ReadData(4, buffer, 0, ComPortInterface::kInfiniteTimeout);
    returned = true;  // never reached: the exit request leaves the wait
    return 1;
  });
  ASSERT_TRUE(WaitForLog("start reading:"));
  reader.RequestExit();
  ASSERT_TRUE(reader.Join(5000));
  // The thread function's own return would have given 1.
  EXPECT_EQ(reader.ExitCode(), 0);
  EXPECT_FALSE(returned);
  ASSERT_TRUE(peer.Write("ABCD"));
  // The exception releases the read lock on its way out of ReadData; if it were still held, this
  // read from another thread would block.
  EXPECT_EQ(Read(port, 4, 5000), "ABCD");
}

}  // namespace
