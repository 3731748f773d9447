#include "platform/SerialPort.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/Deadline.h"
#include "platform/Descriptor.h"
#include "platform/LastError.h"

namespace platform {

namespace {

bool SpeedOf(uint32_t baud, speed_t* speed) {
  switch (baud) {
    case 300: *speed = B300; return true;
    case 600: *speed = B600; return true;
    case 1200: *speed = B1200; return true;
    case 2400: *speed = B2400; return true;
    case 4800: *speed = B4800; return true;
    case 9600: *speed = B9600; return true;
    case 19200: *speed = B19200; return true;
    case 38400: *speed = B38400; return true;
    case 57600: *speed = B57600; return true;
    case 115200: *speed = B115200; return true;
    case 230400: *speed = B230400; return true;
    case 460800: *speed = B460800; return true;
    case 921600: *speed = B921600; return true;
    default: return false;
  }
}

bool SizeOf(int dataBits, tcflag_t* size) {
  switch (dataBits) {
    case 5: *size = CS5; return true;
    case 6: *size = CS6; return true;
    case 7: *size = CS7; return true;
    case 8: *size = CS8; return true;
    default: return false;
  }
}

}  // namespace

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open(const std::string& path) {
  Close();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!::isatty(fd)) {
    ::close(fd);
    SetLastErrorFromErrno(ENOTTY);
    return false;
  }
  // flock holds against root as well, which TIOCEXCL does not stop.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    SetLastErrorFromErrno(err);
    return false;
  }
  ::ioctl(fd, TIOCEXCL);
  path_ = path;
  fd_.store(fd);
  return true;
}

bool SerialPort::SupportsBaudRate(uint32_t baudRate) {
  speed_t speed;
  return SpeedOf(baudRate, &speed);
}

bool SerialPort::Configure(const SerialSettings& settings) {
  const int fd = fd_.load();
  if (fd < 0) {
    SetLastErrorFromErrno(EBADF);
    return false;
  }
  speed_t speed;
  tcflag_t size;
  if (!SpeedOf(settings.baudRate, &speed) || !SizeOf(settings.dataBits, &size) ||
      (settings.stopBits != 1 && settings.stopBits != 2)) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  ::cfmakeraw(&t);  // binary: no line editing, echo or character translation
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= size | CREAD | CLOCAL;
  if (settings.parity != SerialSettings::Parity::None) t.c_cflag |= PARENB;
  if (settings.parity == SerialSettings::Parity::Odd) t.c_cflag |= PARODD;
  if (settings.stopBits == 2) t.c_cflag |= CSTOPB;
  // Reads never block in the kernel (O_NONBLOCK): the waits are the caller's, so that
  // cancel and purge work. VMIN 1 makes an empty queue read EAGAIN; with 0 it would read
  // as end of file, which is how a hang-up shows.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0 || ::tcsetattr(fd, TCSANOW, &t) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

int64_t SerialPort::ReadAvailable(void* buffer, size_t size) {
  const int fd = fd_.load();
  if (fd < 0) {
    SetLastErrorFromErrno(EBADF);
    return -1;
  }
  if (size == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // End of file is the hang-up of the line (VMIN 1).
    SetLastErrorFromErrno(n < 0 ? errno : EIO);
    return -1;
  }
}

namespace {
std::atomic<SerialPort::LateAnswerObserver> gLateAnswerObserver{nullptr};
}  // namespace

void SerialPort::SetLateAnswerObserver(LateAnswerObserver observer) { gLateAnswerObserver.store(observer); }

int64_t SerialPort::Read(void* buffer, size_t size, int64_t timeoutMs, bool alertable) {
  const double factor = GetClock().SpeedFactor();
  int64_t waitMs = timeoutMs;
  if (factor > 1.0 && timeoutMs > 0) {
    const double floorClockMs = static_cast<double>(std::min(timeoutMs, kPeerLatencyFloorMs)) * factor;
    waitMs = std::max(timeoutMs, static_cast<int64_t>(std::min(floorClockMs, 9.0e15)));
  }
  const int64_t startUs = WaitClock().NowUs();
  const Deadline deadline(waitMs);
  for (;;) {
    const int64_t n = ReadAvailable(buffer, size);
    if (n != 0 || size == 0) {
      if (n > 0 && waitMs > timeoutMs) {
        const int64_t lateClockMs =
            static_cast<int64_t>(static_cast<double>(WaitClock().NowUs() - startUs) * factor / 1e3) - timeoutMs;
        const LateAnswerObserver observer = gLateAnswerObserver.load();
        if (lateClockMs > 0 && observer) observer(lateClockMs);
      }
      return n;
    }
    const WaitResult r = WaitOne(*this, deadline.RemainingMs(), alertable);
    if (r.status == WaitStatus::Timeout) return 0;
    if (r.status == WaitStatus::Failed) return -1;
  }
}

bool SerialPort::Write(const void* data, size_t size, int64_t timeoutMs, Waitable* cancel) {
  const int fd = fd_.load();
  if (fd < 0) {
    SetLastErrorFromErrno(EBADF);
    return false;
  }
  const Deadline deadline(timeoutMs);
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  auto fail = [fd](uint32_t error) {
    // What is still queued would go out later, behind the next command.
    ::tcflush(fd, TCOFLUSH);
    SetLastError(error);
    return false;
  };
  // Signalled while the output queue takes bytes, or when the line failed, which the
  // next write then reports.
  DescriptorWaitable writable(fd, true);
  Waitable* objects[2] = {&writable, cancel};
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(static_cast<uint32_t>(errno));
    const WaitResult r =
        WaitAny(std::span<Waitable* const>(objects, cancel ? 2 : 1), deadline.RemainingMs(), false);
    if (r.status == WaitStatus::Object && r.index == 0) continue;
    if (r.status == WaitStatus::Timeout) return fail(WAIT_TIMEOUT_CODE);
    if (r.status == WaitStatus::Object) return fail(ERROR_OPERATION_ABORTED_CODE);
    return fail(GetLastError());
  }
  return true;
}

bool SerialPort::Flush(Queue queue) {
  const int fd = fd_.load();
  if (fd < 0) {
    SetLastErrorFromErrno(EBADF);
    return false;
  }
  const int which = queue == Queue::Input ? TCIFLUSH : queue == Queue::Output ? TCOFLUSH : TCIOFLUSH;
  if (::tcflush(fd, which) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

int SerialPort::Release() {
  const int fd = fd_.exchange(-1);
  if (fd < 0) return -1;
  ::ioctl(fd, TIOCNXCL);
  path_.clear();
  return fd;
}

bool SerialPort::Close() {
  const int fd = Release();
  return fd < 0 || CloseDescriptor(fd);
}

}  // namespace platform
