#include "platform/TerminationSignals.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/LastError.h"

namespace platform {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

bool TerminationSignals::BlockInProcess() {
  const sigset_t set = TerminationSet();
  const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return false;
  }
  return true;
}

void TerminationSignals::IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

TerminationSignals::TerminationSignals() {
  const sigset_t set = TerminationSet();
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) SetLastErrorFromErrno(errno);
}

TerminationSignals::~TerminationSignals() {
  if (fd_ >= 0) ::close(fd_);
}

int TerminationSignals::Take() {
  if (fd_ < 0) return 0;
  signalfd_siginfo info{};
  const ssize_t n = ::read(fd_, &info, sizeof info);
  if (n != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

int TerminationSignals::Wait(int64_t timeoutMs) {
  if (fd_ < 0) {
    SetLastErrorFromErrno(EBADF);
    return -1;
  }
  pollfd p{fd_, POLLIN, 0};
  const int timeout = timeoutMs < 0 ? -1 : (timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(timeoutMs));
  for (;;) {
    const int rc = ::poll(&p, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      SetLastErrorFromErrno(errno);
      return -1;
    }
    if (rc == 0) return 0;
    return Take();
  }
}

int TerminationSignals::WaitBlocked(int64_t timeoutMs) {
  const sigset_t set = TerminationSet();
  if (timeoutMs < 0) {
    int sig = 0;
    const int rc = ::sigwait(&set, &sig);
    if (rc != 0) {
      SetLastErrorFromErrno(rc);
      return -1;
    }
    return sig;
  }
  timespec wait = {static_cast<time_t>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000000)};
  const int sig = ::sigtimedwait(&set, nullptr, &wait);
  if (sig > 0) return sig;
  if (errno == EAGAIN) return 0;
  SetLastErrorFromErrno(errno);
  return -1;
}

}  // namespace platform
