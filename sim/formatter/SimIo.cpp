#include "sim/formatter/SimIo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace sim {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::Raise() {
  uint64_t one = 1;
  // Never read back: the counter stays non-zero, so every later poll sees it.
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

bool StopSignal::Raised() const {
  pollfd p{fd_.Get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void ThreadSet::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mu_);
  threads_.push_back(Entry{std::thread([fn = std::move(fn), done] {
                             fn();
                             done->store(true);
                           }),
                           done});
}

void ThreadSet::Join(bool all) {
  std::list<Entry> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (all || it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
  }
  for (auto& e : finished) e.thread.join();
}

const char* IoResultName(IoResult r) {
  switch (r) {
    case IoResult::Ok: return "ok";
    case IoResult::Closed: return "closed";
    case IoResult::Timeout: return "time-out";
    case IoResult::Stopped: return "stopped";
    case IoResult::Error: return "error";
  }
  return "?";
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

IoResult WaitFd(int fd, short events, const StopSignal& stop, int timeoutMs) {
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - NowMs();
      if (left < 0) left = 0;
      wait = static_cast<int>(left);
    }
    pollfd p[2] = {{fd, events, 0}, {stop.Fd(), POLLIN, 0}};
    int n = ::poll(p, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoResult::Error;
    }
    if (p[1].revents) return IoResult::Stopped;
    if (p[0].revents) return IoResult::Ok;
    if (n == 0 && deadline >= 0 && NowMs() >= deadline) return IoResult::Timeout;
  }
}

IoResult RecvExact(int fd, void* buffer, size_t size, const StopSignal& stop, int timeoutMs, size_t* got) {
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  auto* p = static_cast<uint8_t*>(buffer);
  size_t have = 0;
  auto done = [&](IoResult r) {
    if (got) *got = have;
    return r;
  };
  while (have < size) {
    int left = -1;
    if (deadline >= 0) {
      int64_t l = deadline - NowMs();
      if (l <= 0) return done(IoResult::Timeout);
      left = static_cast<int>(l);
    }
    IoResult w = WaitFd(fd, POLLIN, stop, left);
    if (w != IoResult::Ok) return done(w);
    ssize_t n = ::recv(fd, p + have, size - have, MSG_DONTWAIT);
    if (n == 0) return done(IoResult::Closed);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return done(errno == ECONNRESET ? IoResult::Closed : IoResult::Error);
    }
    have += static_cast<size_t>(n);
  }
  return done(IoResult::Ok);
}

IoResult SendAll(int fd, const void* data, size_t size, const StopSignal& stop, int timeoutMs) {
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, p + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Error;
    }
    int left = -1;
    if (deadline >= 0) {
      int64_t l = deadline - NowMs();
      if (l <= 0) return IoResult::Timeout;
      left = static_cast<int>(l);
    }
    IoResult w = WaitFd(fd, POLLOUT, stop, left);
    if (w != IoResult::Ok) return w;
  }
  return IoResult::Ok;
}

bool SleepUnlessStopped(int ms, const StopSignal& stop) {
  pollfd p{stop.Fd(), POLLIN, 0};
  const int64_t deadline = NowMs() + ms;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return true;
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return false;
  }
}

bool ParseLoopbackIPv4(const std::string& text, in_addr* address) {
  // inet_pton takes exactly four dotted decimal parts, nothing else.
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  if ((ntohl(a.s_addr) >> 24) != 127) return false;
  if (address) *address = a;
  return true;
}

UniqueFd ListenTcp(const std::string& address, uint16_t port, std::string* error) {
  in_addr a{};
  if (!ParseLoopbackIPv4(address, &a)) {
    if (error) *error = "not a loopback address (127.0.0.0/8): " + address;
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return UniqueFd();
  }
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = a;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.Get(), 16) != 0) {
    if (error) {
      *error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    }
    return UniqueFd();
  }
  return fd;
}

UniqueFd ListenUnix(const std::string& path, std::string* error) {
  sockaddr_un sa{};
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    if (error) *error = "control socket path empty or too long: " + path;
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return UniqueFd();
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.Get(), 8) != 0) {
    if (error) *error = "bind " + path + ": " + std::strerror(errno);
    return UniqueFd();
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

std::string PeerAddress(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
    return "";
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return text;
}

UniqueFd AcceptOne(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return UniqueFd();
  }
}

std::string ToHex(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.resize(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FromHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  std::string r;
  r.resize(hex.size() / 2);
  for (size_t i = 0; i < r.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    r[i] = static_cast<char>(hi * 16 + lo);
  }
  *out = std::move(r);
  return true;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  size_t i = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    int d = base == 16 ? HexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) return false;
    if (static_cast<uint64_t>(d) > max || v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

bool ParseSigned(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  if (text.empty()) return false;
  if (text[0] != '-') {
    uint64_t v = 0;
    if (max < 0 || !ParseUnsigned(text, static_cast<uint64_t>(max), &v)) return false;
    if (static_cast<int64_t>(v) < min) return false;
    *value = static_cast<int64_t>(v);
    return true;
  }
  if (min >= 0) return false;
  // -(min + 1) + 1 is the magnitude of min without overflowing at INT64_MIN.
  const uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
  uint64_t m = 0;
  if (!ParseUnsigned(text.substr(1), limit, &m)) return false;
  const int64_t v = m == 0 ? 0 : -static_cast<int64_t>(m - 1) - 1;
  if (v > max) return false;
  *value = v;
  return true;
}

}  // namespace sim
