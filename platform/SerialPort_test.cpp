// The serial port over a pseudo-terminal: the line it sets, who may hold it, reads that
// wait, time out and end on a hang-up or an exit request, writes with a deadline and a
// cancel, and the queues it discards.
// ORVIX_CONCURRENCY_TEST: reads and writes end from other threads.
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/Thread.h"
#include "tests/support/PtyPeer.h"

namespace platform {
namespace {

int64_t Now() { return WaitClock().NowMs(); }

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port.Open(peer.SlavePath())) << SystemErrorText(GetLastError());
    ASSERT_TRUE(port.Configure(SerialSettings{19200}));
  }
  termios Slave() const {
    termios t{};
    ::tcgetattr(peer.SlaveFd(), &t);
    return t;
  }
  std::string ReadAll(size_t want, int64_t boundMs = 5000) {
    std::string out;
    const int64_t end = Now() + boundMs;
    while (out.size() < want && Now() < end) {
      char buffer[256];
      const int64_t n = port.Read(buffer, sizeof buffer, end - Now());
      if (n < 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  PtyPeer peer;
  SerialPort port;
};

TEST_F(SerialPortTest, ConfigureSetsARawLineInTheFormatGiven) {
  // A pseudo-terminal forces 8 data bits and no parity whatever is asked (the kernel
  // clears CSIZE and PARENB); the rate, the stop bits and the parity's sense stay.
  using Parity = SerialSettings::Parity;
  const struct {
    SerialSettings settings;
    speed_t speed;
    bool odd;
    bool twoStops;
  } cases[] = {
      {{9600, 8, Parity::None, 1}, B9600, false, false},
      {{115200, 7, Parity::Even, 2}, B115200, false, true},
      {{300, 5, Parity::Odd, 1}, B300, true, false},
      {{921600, 6, Parity::None, 2}, B921600, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.baudRate);
    ASSERT_TRUE(port.Configure(c.settings));
    const termios t = Slave();
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST_F(SerialPortTest, AFormatItCannotSetLeavesTheLineAlone) {
  ASSERT_TRUE(port.Configure(SerialSettings{4800}));
  const SerialSettings bad[] = {{12345}, {0}, {9600, 9}, {9600, 4}, {9600, 8, SerialSettings::Parity::None, 3}};
  for (const SerialSettings& settings : bad) {
    SCOPED_TRACE(settings.baudRate);
    SetLastError(0);
    EXPECT_FALSE(port.Configure(settings));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
    const termios t = Slave();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
  }
  EXPECT_TRUE(SerialPort::SupportsBaudRate(57600));
  EXPECT_FALSE(SerialPort::SupportsBaudRate(12345));
}

TEST_F(SerialPortTest, OpenFailuresSayWhy) {
  const std::string file = std::filesystem::temp_directory_path() / ("orvix-serial-" + std::to_string(::getpid()));
  std::ofstream(file) << "not a line";
  const struct {
    std::string path;
    uint32_t error;
  } cases[] = {
      {"/nonexistent/ttyS9", ENOENT},
      {file, ENOTTY},
      {peer.SlavePath(), EBUSY},  // held by the fixture's port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SerialPort other;
    EXPECT_FALSE(other.Open(c.path));
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(other.Fd(), -1);
    EXPECT_EQ(GetLastError(), c.error) << SystemErrorText(GetLastError());
  }
  EXPECT_EQ(std::filesystem::file_size(file), 10u);
  std::filesystem::remove(file);

  // Released, the line can be held by the next one.
  EXPECT_TRUE(port.Close());
  EXPECT_TRUE(port.Close());  // twice is fine
  SerialPort next;
  EXPECT_TRUE(next.Open(peer.SlavePath()));
  EXPECT_EQ(next.Path(), peer.SlavePath());
}

TEST_F(SerialPortTest, AClosedPortFailsEveryOperation) {
  port.Close();
  EXPECT_TRUE(port.Path().empty());
  char buffer[4];
  const struct {
    const char* what;
    bool ok;
  } calls[] = {
      {"Configure", port.Configure(SerialSettings{})},
      {"ReadAvailable", port.ReadAvailable(buffer, sizeof buffer) >= 0},
      {"Read", port.Read(buffer, sizeof buffer, 10) >= 0},
      {"Write", port.Write("A", 1, 10)},
      {"Flush", port.Flush()},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.ok);
  }
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EBADF));
  EXPECT_EQ(port.Release(), -1);
}

TEST_F(SerialPortTest, ReadsTakeWhatCameAndTimeOutWithNothing) {
  char buffer[16];
  EXPECT_EQ(port.ReadAvailable(buffer, sizeof buffer), 0);
  const int64_t start = Now();
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 100), 0);
  const int64_t took = Now() - start;
  EXPECT_GE(took, 100);
  EXPECT_LT(took, 2000);

  const std::string bytes("\x00\x11\x13\r\n\xff", 6);  // no translation, no flow control
  ASSERT_TRUE(peer.Write(bytes));
  EXPECT_EQ(ReadAll(bytes.size()), bytes);

  // The port is one object of a wait among others.
  Event other(Event::Reset::Auto);
  EXPECT_EQ(WaitAny({&other, &port}, 20, false).status, WaitStatus::Timeout);
  ASSERT_TRUE(peer.Write("x"));
  EXPECT_EQ(WaitAny({&other, &port}, 5000, false), (WaitResult{WaitStatus::Object, 1}));
  EXPECT_EQ(port.ReadAvailable(buffer, sizeof buffer), 1);
}

std::atomic<int64_t> gLateClockMs{0};

// On a clock 100 times real time a read bound of 100 ms is 1 ms of host time, shorter
// than a busy host takes to run the peer: the read still waits the real-time floor, and
// an answer taken in it is reported as late, not lost.
TEST_F(SerialPortTest, UnderAFastClockAReadWaitsThePeersHostTimeAndSaysTheAnswerWasLate) {
  ScaledClock fast(100.0, 0, 0);
  SetClock(&fast);
  SerialPort::SetLateAnswerObserver([](int64_t lateClockMs) { gLateClockMs = lateClockMs; });
  char buffer[4];
  const int64_t start = Now();
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 100), 0);
  EXPECT_GE(Now() - start, 100) << "nothing came: the whole floor of host time was waited";
  EXPECT_EQ(gLateClockMs.load(), 0);

  Thread peerThread("peer", [&] {
    SleepMs(1000, false);  // 10 ms of host time: ten times the read's bound in clock time
    return peer.Write("x") ? 0 : 1;
  });
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 100), 1);
  EXPECT_TRUE(peerThread.Join(5000));
  EXPECT_GT(gLateClockMs.load(), 0);

  // At real time nothing changes: the bound is the bound.
  SetClock(nullptr);
  gLateClockMs = 0;
  ASSERT_TRUE(peer.Write("y"));
  EXPECT_EQ(port.Read(buffer, sizeof buffer, 100), 1);
  EXPECT_EQ(gLateClockMs.load(), 0);
  SerialPort::SetLateAnswerObserver(nullptr);
}

TEST_F(SerialPortTest, AHangUpEndsAWaitingRead) {
  std::atomic<int64_t> result{1};
  Thread reader("reader", [&] {
    char buffer[4];
    result = port.Read(buffer, sizeof buffer, kInfinite);
    return 0;
  });
  SleepMs(20, false);
  peer.HangUp();
  ASSERT_TRUE(reader.Join(5000));
  EXPECT_EQ(result.load(), -1);
}

TEST_F(SerialPortTest, AnExitRequestEndsAnAlertableRead) {
  std::atomic<bool> returned{false};
  Thread reader("reader", [&] {
    char buffer[4];
    port.Read(buffer, sizeof buffer, kInfinite);
    returned = true;  // never reached: ThreadExit leaves the wait
    return 1;
  });
  SleepMs(20, false);
  reader.RequestExit();
  ASSERT_TRUE(reader.Join(5000));
  EXPECT_EQ(reader.ExitCode(), 0);
  EXPECT_FALSE(returned);
  // The port still works.
  ASSERT_TRUE(peer.Write("ok"));
  EXPECT_EQ(ReadAll(2), "ok");
}

TEST_F(SerialPortTest, WritesArriveWhole) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i % 251);
  ASSERT_TRUE(port.Write(bytes.data(), bytes.size(), 5000));
  EXPECT_EQ(peer.Read(bytes.size()), bytes);
  EXPECT_TRUE(port.Write("", 0, 0));
}

TEST_F(SerialPortTest, AWriteNobodyTakesEndsAtItsDeadlineOrItsCancel) {
  const std::string big(1 << 20, 'x');  // far more than the line buffers; nobody reads
  int64_t start = Now();
  EXPECT_FALSE(port.Write(big.data(), big.size(), 100));
  int64_t took = Now() - start;
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT_CODE);
  EXPECT_GE(took, 100);
  EXPECT_LT(took, 3000);
  // What was left queued is discarded: the next write starts with an empty queue.
  ASSERT_TRUE(port.Write("Z", 1, 1000));

  Event cancel(Event::Reset::Manual);
  std::atomic<bool> written{true};
  Thread writer("writer", [&] {
    written = port.Write(big.data(), big.size(), kInfinite, &cancel);
    return static_cast<int>(GetLastError());
  });
  SleepMs(20, false);
  start = Now();
  cancel.Set();
  ASSERT_TRUE(writer.Join(5000));
  EXPECT_LT(Now() - start, 3000);
  EXPECT_FALSE(written);
  EXPECT_EQ(static_cast<uint32_t>(writer.ExitCode()), ERROR_OPERATION_ABORTED_CODE);
}

TEST_F(SerialPortTest, FlushDiscardsWhatArrived) {
  ASSERT_TRUE(peer.Write("old"));
  char buffer[8];
  const int64_t end = Now() + 5000;
  // Until the bytes are in the line's input queue (the descriptor is readable).
  while (WaitOne(port, 0, false).status != WaitStatus::Object && Now() < end) SleepMs(1, false);
  ASSERT_TRUE(port.Flush(SerialPort::Queue::Input));
  EXPECT_EQ(port.ReadAvailable(buffer, sizeof buffer), 0);
  ASSERT_TRUE(peer.Write("new"));
  EXPECT_EQ(ReadAll(3), "new");
}

TEST_F(SerialPortTest, ReleaseHandsOverTheDescriptorAndTheExclusiveHoldEndsWithIt) {
  const int fd = port.Release();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(port.IsOpen());
  SerialPort other;
  EXPECT_FALSE(other.Open(peer.SlavePath()));  // the flock lives as long as the descriptor
  ::close(fd);
  EXPECT_TRUE(other.Open(peer.SlavePath()));
}

}  // namespace
}  // namespace platform
