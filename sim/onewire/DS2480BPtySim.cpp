#include "sim/onewire/DS2480BPtySim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim::onewire {

DS2480BPtySim::DS2480BPtySim(OneWireBus& bus, int64_t lagReportMs)
    : bus_(bus), lagReportMs_(lagReportMs), adapter_(bus) {}

DS2480BPtySim::~DS2480BPtySim() {
  stop_ = true;
  if (wake_[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) ::close(master_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (!linkPath_.empty()) ::unlink(linkPath_.c_str());
}

bool DS2480BPtySim::OpenPty(int* master, std::string* slavePath, std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    if (*master >= 0) ::close(*master);
    *master = -1;
    return false;
  };
  *master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*master < 0 || ::grantpt(*master) != 0 || ::unlockpt(*master) != 0) return fail("posix_openpt");
  char name[128] = {};
  if (::ptsname_r(*master, name, sizeof name) != 0) return fail("ptsname_r");
  // Raw from the start, so no byte is taken for line editing before the host configures.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail("open slave");
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::close(slave);
  *slavePath = name;
  return true;
}

bool DS2480BPtySim::Link(const std::string& slave, std::string* error) {
  if (linkPath_.empty()) return true;
  // A new link beside the old one, renamed over it: the name never points nowhere.
  const std::string fresh = linkPath_ + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(slave.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), linkPath_.c_str()) != 0) {
    if (error) *error = "link " + linkPath_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool DS2480BPtySim::Start(std::string* error) {
  if (!OpenPty(&master_, &slavePath_, error) || !Link(slavePath_, error)) return false;
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe2: ") + std::strerror(errno);
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void DS2480BPtySim::HangUp() {
  std::lock_guard lock(adapterLock_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool DS2480BPtySim::PlugIn(std::string* error) {
  std::lock_guard lock(adapterLock_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  int master = -1;
  std::string slave;
  if (!OpenPty(&master, &slave, error)) return false;
  if (!Link(slave, error)) {
    ::close(master);
    return false;
  }
  adapter_.PowerUp();
  master_ = master;
  slavePath_ = slave;
  return true;
}

void DS2480BPtySim::SetRevision(int revision) {
  std::lock_guard lock(adapterLock_);
  adapter_.SetRevision(revision);
}

void DS2480BPtySim::SetResetBit5(bool set) {
  std::lock_guard lock(adapterLock_);
  adapter_.SetResetBit5(set);
}

uint8_t DS2480BPtySim::Parameter(int code) {
  std::lock_guard lock(adapterLock_);
  return adapter_.Parameter(code);
}

void DS2480BPtySim::Late(int64_t lateMs) {
  const platform::Clock* clock = bus_.GetClock();
  const double factor = clock != nullptr ? clock->SpeedFactor() : 1.0;
  const int64_t worldMs = static_cast<int64_t>(static_cast<double>(lateMs) * factor);
  if (worldMs <= lagReportMs_) return;
  ++lags_;
  const int64_t now = platform::WaitClock().NowMs();
  if (now - lastLagReportMs_ < 1000) return;
  lastLagReportMs_ = now;
  std::fprintf(stderr,
               "orvix-onewire-sim: simulated 1-Wire adapter lag: its thread ran %lld ms of world time late "
               "(host latency at speed factor %g); a late answer now is the simulation's, not the adapter's\n",
               static_cast<long long>(worldMs), factor);
}

void DS2480BPtySim::Run() {
  const platform::Clock& real = platform::WaitClock();
  while (!stop_.load()) {
    int master = -1;
    int timeoutMs = kTickMs;
    {
      std::lock_guard lock(adapterLock_);
      master = master_;
      const int64_t dueUs = adapter_.UsUntilDue();
      if (dueUs >= 0) {
        const platform::Clock* clock = bus_.GetClock();
        const double factor = clock != nullptr ? clock->SpeedFactor() : 1.0;
        const int64_t realMs = static_cast<int64_t>(static_cast<double>(dueUs) / 1000.0 / factor) + 1;
        if (realMs < timeoutMs) timeoutMs = static_cast<int>(realMs);
      }
    }
    const int64_t asleepMs = real.NowMs();
    pollfd fds[2] = {{master, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready == 0) Late(real.NowMs() - asleepMs - timeoutMs);
    if (ready > 0 && fds[1].revents != 0) return;
    std::string reply;
    std::lock_guard lock(adapterLock_);
    reply = adapter_.Due();
    if (ready > 0 && (fds[0].revents & POLLIN) != 0 && master_ >= 0) {
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        fromHost_ += static_cast<uint64_t>(n);
        reply += adapter_.Feed(std::string(buffer, static_cast<size_t>(n)));
      }
    } else if (ready > 0 && fds[0].revents != 0) {
      // No host holds the slave (POLLHUP): wait for one to open it.
      ::poll(nullptr, 0, 10);
    }
    if (silent_.load() || reply.empty() || master_ < 0) continue;
    size_t done = 0;
    while (done < reply.size()) {
      const ssize_t w = ::write(master_, reply.data() + done, reply.size() - done);
      if (w > 0) done += static_cast<size_t>(w);
      else if (w < 0 && errno == EINTR) continue;
      else break;
    }
  }
}

}  // namespace sim::onewire
