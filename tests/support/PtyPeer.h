// PtyPeer: the far end of a serial line for tests: a pseudo-terminal whose master the
// test reads and writes while the code under test opens the slave (SlavePath()) as its
// serial port. The peer also holds the slave open itself (never reading it), so the
// line survives the port's closes and reopens and the test can read the slave's line
// settings. For tests only (header-only, not part of any library).
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Clock.h"

class PtyPeer {
 public:
  PtyPeer() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("posix_openpt failed");
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r failed");
    slavePath_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("opening the pty slave failed");
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~PtyPeer() {
    if (slave_ >= 0) ::close(slave_);
    HangUp();
  }
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int SlaveFd() const { return slave_; }

  bool Write(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return false;
      }
    }
    return true;
  }

  // What arrives until want bytes are there or timeoutMs passed.
  std::string Read(size_t want, int64_t timeoutMs = 5000) {
    std::string out;
    const int64_t deadline = NowMs() + timeoutMs;
    while (out.size() < want) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, want - out.size()));
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
      else if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      else break;
    }
    return out;
  }

  // Whatever is there within timeoutMs (for "nothing more came").
  std::string ReadAvailable(int64_t timeoutMs) {
    std::string out;
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
      const int64_t left = deadline - NowMs();
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0) break;
      char buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  // Closes the master: the line hangs up.
  void HangUp() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // The slave's line settings as the port left them, read back from the terminal.
  struct LineSettings {
    uint32_t inputBaud = 0;
    uint32_t outputBaud = 0;
    int dataBits = 0;
    bool parity = false;
    bool twoStopBits = false;
    bool lineEditing = false;       // canonical input, echo or signal characters
    bool outputProcessing = false;  // output post-processing
    bool inputTranslation = false;  // CR to NL, XON/XOFF flow control or stripping bit 8
  };
  LineSettings SlaveLine() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    LineSettings line;
    line.inputBaud = BaudOf(cfgetispeed(&t));
    line.outputBaud = BaudOf(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
      case CS5: line.dataBits = 5; break;
      case CS6: line.dataBits = 6; break;
      case CS7: line.dataBits = 7; break;
      default: line.dataBits = 8; break;
    }
    line.parity = (t.c_cflag & PARENB) != 0;
    line.twoStopBits = (t.c_cflag & CSTOPB) != 0;
    line.lineEditing = (t.c_lflag & (ICANON | ECHO | ISIG)) != 0;
    line.outputProcessing = (t.c_oflag & OPOST) != 0;
    line.inputTranslation = (t.c_iflag & (ICRNL | IXON | ISTRIP)) != 0;
    return line;
  }

  static uint32_t BaudOf(speed_t speed) {
    switch (speed) {
      case B300: return 300;
      case B600: return 600;
      case B1200: return 1200;
      case B2400: return 2400;
      case B4800: return 4800;
      case B9600: return 9600;
      case B19200: return 19200;
      case B38400: return 38400;
      case B57600: return 57600;
      case B115200: return 115200;
      case B230400: return 230400;
      case B460800: return 460800;
      case B921600: return 921600;
      default: return 0;
    }
  }

  // The clock of the waits (never a test's manual clock, which may stand still).
  static int64_t NowMs() { return platform::WaitClock().NowMs(); }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};
