#include "fieldio/serial/ComPortSCR.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/ThreadHelpers.h"
#include "fieldio/serial/ComNameTable.h"
#include "platform/LastError.h"

namespace {

// Wording of the pending-I/O state that a timed-out read leaves behind.
constexpr char kIoPendingText[] = "I/O operation is still pending.";

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

bool SpeedOf(uint32_t baud, speed_t* speed) {
  switch (baud) {
    case 1200: *speed = B1200; return true;
    case 2400: *speed = B2400; return true;
    case 4800: *speed = B4800; return true;
    case 9600: *speed = B9600; return true;
    case 19200: *speed = B19200; return true;
    case 38400: *speed = B38400; return true;
    case 57600: *speed = B57600; return true;
    case 115200: *speed = B115200; return true;
    default: return false;
  }
}

}  // namespace

// The device descriptor as a waitable: readable while input is queued or the line hung up.
class ComPortSCR::FdWaitable final : public platform::Waitable {
 public:
  explicit FdWaitable(int fd) : fd_(fd) {}
  int Fd() const override { return fd_; }
  bool TryConsume() override { return true; }

 private:
  int fd_;
};

ComPortSCR::ComPortSCR(uint32_t baudRate)
    : baudRate_(baudRate),
      readEvent_(platform::Event::Reset::Auto, false, "/ComPortSCR/hReadEvents0/" + MakeUniqueName(99)),
      abortEvent_(platform::Event::Reset::Auto),
      closeEvent_(platform::Event::Reset::Manual) {}

ComPortSCR::~ComPortSCR() {
  try {
    Close();
  } catch (const Error&) {
    // Close has reported it; a destructor cannot pass it on.
  }
}

platform::WaitResult ComPortSCR::WaitForReadEvent() {
  return platform::WaitOne(readEvent_, platform::kInfinite, true);
}

bool ComPortSCR::IsOpen() const { return handle_.load() >= 0; }

std::string ComPortSCR::DevicePath() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return devicePath_;
}

void ComPortSCR::ReportOpenFailure(const std::string& why) {
  Error(301, "ComPortSCR::Open " + LogFile::EscapeControls(PortName()) + ": " + why, Error::WARNING);
}

bool ComPortSCR::Open(const std::string& name, bool withLog) {
  if (IsOpen()) Close();
  SetPortName(name);
  if (withLog) log_.Open(PortName());

  std::string why;
  const std::string device = ComNameTable::DevicePath(PortName(), &why);
  if (device.empty()) {
    ReportOpenFailure(why);
    return false;
  }
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    platform::SetLastErrorFromErrno(errno);
    return false;
  }
  if (!::isatty(fd)) {
    ::close(fd);
    ReportOpenFailure(device + " is not a terminal");
    platform::SetLastError(platform::ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  // Not shared: a second user of the line fails here (flock also holds against root,
  // which TIOCEXCL does not stop).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    platform::SetLastErrorFromErrno(errno == EWOULDBLOCK ? EBUSY : errno);
    ::close(fd);
    return false;
  }
  ::ioctl(fd, TIOCEXCL);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    pending_.clear();
    devicePath_ = device;
    closing_ = false;
  }
  closeEvent_.Reset();
  handle_.store(fd);

  if (!Configure(fd) || !ClearBuffers()) {
    const uint32_t lastError = platform::GetLastError();
    Close();
    platform::SetLastError(lastError);
    return false;
  }
  log_.Write("\n\nOpen Com-Port.\n");
  return IsOpen();
}

bool ComPortSCR::Configure(int fd) {
  speed_t speed;
  if (!SpeedOf(baudRate_, &speed)) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    platform::SetLastErrorFromErrno(errno);
    return false;
  }
  ::cfmakeraw(&t);  // binary: no line editing, echo or character translation
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // Reads never block in the kernel (O_NONBLOCK): the waits are ours, so that cancel
  // and purge work. VMIN 1 makes an empty queue read EAGAIN; with 0 it would read as
  // end of file, which is how a hang-up shows.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &t) != 0) {
    platform::SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

void ComPortSCR::Close() {
  log_.Write("Close Com-Port.\n");
  log_.Close();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    closing_ = true;
    if (reading_) {
      readAborted_ = true;
      abortEvent_.Set();
    }
  }
  closeEvent_.Set();
  // The descriptor is closed only when no read or write uses it any more, so that no
  // thread ever polls a number the system has given to someone else.
  std::scoped_lock locks(readLock_, sendLock_);
  int fd = handle_.load();
  if (fd < 0) return;
  ::ioctl(fd, TIOCNXCL);
  handle_.store(-1);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    pending_.clear();
    devicePath_.clear();
  }
  if (!SafeCloseHandle(fd)) {
    throw Error(108, "1", Error::FATAL, platform::GetLastError());
  }
}

bool ComPortSCR::ClearBuffers() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const int fd = handle_.load();
  if (fd < 0) return false;
  const bool flushed = ::tcflush(fd, TCIOFLUSH) == 0;
  if (!flushed) platform::SetLastErrorFromErrno(errno);
  pending_.clear();
  if (reading_) {
    readAborted_ = true;
    abortEvent_.Set();
  }
  return flushed;
}

void ComPortSCR::CancelReadData() { readEvent_.Set(); }

uint32_t ComPortSCR::ReadData(uint32_t count, char* buffer, int /*channel*/, uint32_t timeoutMs) {
  if (!IsOpen()) return 0;
  std::lock_guard<std::recursive_mutex> read(readLock_);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (closing_ || handle_.load() < 0) return 0;
    reading_ = true;
    readAborted_ = false;
    abortEvent_.Reset();
  }
  struct ReadingScope {
    ComPortSCR& port;
    ~ReadingScope() {
      std::lock_guard<std::mutex> lock(port.stateMutex_);
      port.reading_ = false;
    }
  } scope{*this};

  log_.Printf("start reading:\ttimeout: %d\n", static_cast<int>(timeoutMs));
  const uint32_t result = count == 0 || buffer == nullptr ? 0 : Read(count, buffer, timeoutMs);
  if (result > 0) log_.Write("read data:\t" + PortLog::DataText(buffer, result) + "\n");
  return result;
}

uint32_t ComPortSCR::Read(uint32_t count, char* buffer, uint32_t timeoutMs) {
  const bool infinite = timeoutMs == kInfiniteTimeout;
  const int64_t deadline = infinite ? 0 : MonotonicMs() + timeoutMs;
  const int fd = handle_.load();
  FdWaitable device(fd);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (readAborted_) {
        // A purge or a close ended the read; what it had gathered was purged with it.
        log_.Write("timeout ovl\treading\n");
        return 0;
      }
      while (pending_.size() < count) {
        char chunk[512];
        const size_t want = std::min(sizeof chunk, static_cast<size_t>(count) - pending_.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n > 0) {
          pending_.append(chunk, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of the line (hang-up) or a device error: the read fails with no bytes;
        // what was gathered stays for a later read.
        platform::SetLastErrorFromErrno(n < 0 ? errno : EIO);
        return 0;
      }
      if (pending_.size() >= count) {
        pending_.copy(buffer, count);
        pending_.erase(0, count);
        return count;
      }
    }
    int64_t waitMs = platform::kInfinite;
    if (!infinite) waitMs = std::max<int64_t>(0, deadline - MonotonicMs());
    const platform::WaitResult r = platform::WaitAny({&readEvent_, &abortEvent_, &device}, waitMs, true);
    if (r.status == platform::WaitStatus::Object && r.index == 0) {
      log_.Write("cancel reading\n");
      return 0;
    }
    if (r.status == platform::WaitStatus::Object || r.status == platform::WaitStatus::Alerted) continue;
    if (r.status == platform::WaitStatus::Timeout) log_.Write("timeout\treading\n");
    const std::string line = std::string("ComPortSCR::ReadData\t") + kIoPendingText + "\n";
    Error(359, line, Error::DEBUG);
    log_.Write(line);
    return 0;
  }
}

bool ComPortSCR::SendData(const char* data, uint32_t count, uint32_t timeoutMs) {
  if (!IsOpen()) return false;
  std::lock_guard<std::recursive_mutex> send(sendLock_);
  const int fd = handle_.load();
  if (fd < 0 || closeEvent_.IsSet()) return false;
  log_.Write("Send Data:\t" + PortLog::DataText(data, data ? count : 0) + "\n");
  // Unread input belongs to earlier commands: the reply to this one must not mix with it.
  ClearBuffers();
  if (count == 0) return true;
  if (data == nullptr) return false;
  return Write(fd, data, count, timeoutMs);
}

bool ComPortSCR::Write(int fd, const char* data, uint32_t count, uint32_t timeoutMs) {
  int64_t bound = static_cast<int64_t>(count) * kWriteMsPerByte + kWriteConstantMs;
  if (timeoutMs != kInfiniteTimeout) bound = std::min<int64_t>(bound, timeoutMs);
  const int64_t deadline = MonotonicMs() + bound;
  size_t written = 0;
  while (written < count) {
    const ssize_t n = ::write(fd, data + written, count - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      platform::SetLastErrorFromErrno(errno);
      return false;
    }
    const int64_t left = deadline - MonotonicMs();
    pollfd fds[2] = {{fd, POLLOUT, 0}, {closeEvent_.Fd(), POLLIN, 0}};
    const int ready = left > 0 ? ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60'000))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && !(fds[1].revents & POLLIN) && !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
    if (ready == 0 && MonotonicMs() < deadline) continue;
    // Time-out, close or a dead line: what is still queued for output is cancelled.
    ::tcflush(fd, TCOFLUSH);
    platform::SetLastError(ready == 0 ? platform::WAIT_TIMEOUT_CODE : platform::ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  return true;
}
