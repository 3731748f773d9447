/*
 * Provides IPv4 TCP streams, listeners and UDP sockets over plain descriptors, plus checks on
 * address texts. Connect, Listen and Open resolve the address, create the descriptor and hand it
 * to an owning object, whose destructor closes it if a later step fails. Calls that wait turn
 * their time-out into one Deadline and go back to poll() with what remains, so signals and false
 * wake-ups do not lengthen the wait. System call failures in the main operations go to the last
 * error, while receive time-outs are told apart by -2. A listener also polls an eventfd, through
 * which Shutdown wakes an Accept in another thread.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Deadline.h"
#include "platform/LastError.h"

namespace platform {
namespace {

// poll() on one descriptor that retries EINTR within the deadline: 1 ready, 0 time-out, -1 error.
int PollOne(int fd, short events, const Deadline& deadline, short* revents = nullptr) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is computed anew on each turn, so repeated signals cannot restart the
    // time-out.
    int r = ::poll(&p, 1, deadline.RemainingPollMs());
    if (r > 0) {
      // Error and hang-up events also count as ready; the caller's next socket call then reports
      // what happened.
      if (revents) *revents = p.revents;
      return 1;
    }
    if (r == 0) return 0;
    // errno is left as poll() set it, for the caller to record.
    if (errno != EINTR) return -1;
  }
}

// Fills addr from a dotted address or a host name (IPv4). False with the last error set.
bool Resolve(const std::string& address, uint16_t port, sockaddr_in& addr) {
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // A dotted address needs no resolver and so no network traffic.
  if (IsIPv4Address(address)) {
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1) return true;
    SetLastErrorFromErrno(EINVAL);
    return false;
  }
  // Keeps texts such as "1.2.3" away from getaddrinfo(), which would accept them as short forms of
  // an address.
  if (!IsAddressOrHostName(address)) {
    SetLastErrorFromErrno(EINVAL);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &result);
  if (rc != 0 || !result) {
    // getaddrinfo() returns its own codes, which are not errno values; only EAI_SYSTEM means that
    // errno holds the reason. The others are reported as EHOSTUNREACH.
    SetLastErrorFromErrno(rc == EAI_SYSTEM ? errno : EHOSTUNREACH);
    if (result) ::freeaddrinfo(result);
    return false;
  }
  // Only the first address of the list is used, and it must be copied before the list is freed.
  addr.sin_addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
  ::freeaddrinfo(result);
  return true;
}

std::string AddressText(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return {};
  return text;
}

// The family check matters because callers read the result as an IPv4 address.
bool LocalName(int fd, sockaddr_in& addr) {
  socklen_t len = sizeof addr;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET;
}

bool PeerName(int fd, sockaddr_in& addr) {
  socklen_t len = sizeof addr;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET;
}

// Reads the flags first so that the other status flags of the descriptor are kept.
bool SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// At most three digits, so stoi() can neither overflow nor throw. "0" and "255" pass; "256" fails
// on its value and "010" on its leading zero, which some parsers take for octal.
bool IsDecimalPart(const std::string& part) {
  if (part.empty() || part.size() > 3) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  if (part.size() > 1 && part[0] == '0') return false;
  return std::stoi(part) <= 255;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TcpStream

std::unique_ptr<TcpStream> TcpStream::Connect(const std::string& address, uint16_t port, int64_t timeoutMs) {
  sockaddr_in addr;
  if (!Resolve(address, port, addr)) return nullptr;
  // Non-blocking during the handshake only, so that poll() and not connect() bounds the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // From here on the stream owns fd, and each early return closes it.
  auto stream = std::make_unique<TcpStream>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // After EINTR the handshake goes on in the kernel, so it is awaited like EINPROGRESS; a second
    // connect() would fail with EALREADY.
    if (errno != EINPROGRESS && errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    // The bound covers the handshake; Resolve has already run.
    const Deadline deadline(timeoutMs);
    int r = PollOne(fd, POLLOUT, deadline);
    if (r <= 0) {
      SetLastErrorFromErrno(r == 0 ? ETIMEDOUT : errno);
      return nullptr;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, or for
    // example ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      SetLastErrorFromErrno(err);
      return nullptr;
    }
  }
  // Reads wait in poll() with their own bound; sends block until the kernel took everything.
  if (!SetBlocking(fd, true)) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return stream;
}

TcpStream::TcpStream(int fd) : fd_(fd) {}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

// send() may take only a part: of 10000 bytes it might accept 4000, then p moves on by 4000 and
// 6000 remain. On false some bytes may already be on their way, and their number is not reported,
// so the message cannot simply be repeated on this stream.
bool TcpStream::SendAll(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a connection closed by the peer into EPIPE instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns the number of bytes, 0 at end of stream, -2 on time-out and -1 on error. A size of 0
// also gives 0, so callers must not read that as the end.
int64_t TcpStream::Receive(void* buffer, size_t size, int64_t timeoutMs) {
  if (size == 0) return 0;
  const Deadline deadline(timeoutMs);
  for (;;) {
    int r = PollOne(fd_, POLLIN, deadline);
    if (r == 0) return -2;
    if (r < 0) {
      SetLastErrorFromErrno(errno);
      return -1;
    }
    // MSG_DONTWAIT: another reader may have taken the bytes that woke us.
    ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      // Ends the loop even if wake-ups without data keep coming.
      if (deadline.Expired()) return -2;
      continue;
    }
    SetLastErrorFromErrno(errno);
    return -1;
  }
}

// One deadline spans all parts: if the first Receive uses 300 of 1000 ms, the next gets 700. A
// size of 0 succeeds without touching the socket.
bool TcpStream::ReceiveExact(void* buffer, size_t size, int64_t timeoutMs, size_t* got) {
  const Deadline deadline(timeoutMs);
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    int64_t n = Receive(p + done, size - done, deadline.RemainingMs());
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // Receive reports a time-out only by its result, so the last error is set here. End of stream
    // sets none.
    if (n == -2) SetLastErrorFromErrno(ETIMEDOUT);
    ok = false;  // 0: end of stream; -1: error (last error set)
    break;
  }
  // Filled on failure too, because these bytes have left the socket and a later read will not
  // return them.
  if (got) *got = done;
  return ok;
}

// Never waits: -2 means nothing has arrived yet, 0 that the peer has finished sending. The bytes
// stay queued for the next Receive.
int64_t TcpStream::Peek(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    SetLastErrorFromErrno(errno);
    return -1;
  }
}

// Keeps the descriptor open, so a thread waiting in Receive wakes with end of stream and cannot
// meet a reused descriptor number. The destructor does the closing.
void TcpStream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// The peer sees end of stream after the data already sent, while this side can still receive.
void TcpStream::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void TcpStream::SetNoDelay(bool on) {
  int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) SetLastErrorFromErrno(errno);
}

// Limits each blocking send() of SendAll, not the whole transfer. When it runs out with nothing
// taken, send() fails with EAGAIN and SendAll returns false.
bool TcpStream::SetSendTimeout(int64_t timeoutMs) {
  timeval tv{};
  if (timeoutMs < 0) timeoutMs = 0;  // 0: no bound
  tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  // 1500 ms becomes 1 s and 500000 microseconds; tv_usec must stay below one million.
  tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

std::string TcpStream::PeerAddress() const {
  sockaddr_in addr{};
  return PeerName(fd_, addr) ? AddressText(addr) : std::string();
}

uint16_t TcpStream::PeerPort() const {
  sockaddr_in addr{};
  return PeerName(fd_, addr) ? ntohs(addr.sin_port) : 0;
}

std::string TcpStream::LocalAddress() const {
  sockaddr_in addr{};
  return LocalName(fd_, addr) ? AddressText(addr) : std::string();
}

// ---------------------------------------------------------------------------------------
// TcpListener

std::unique_ptr<TcpListener> TcpListener::Listen(const std::string& address, uint16_t port, int backlog) {
  sockaddr_in addr;
  if (!Resolve(address.empty() ? std::string("127.0.0.1") : address, port, addr)) return nullptr;
  // Non-blocking: a client that vanishes between poll() and accept() must not block Accept.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    SetLastErrorFromErrno(errno);
    ::close(fd);
    return nullptr;
  }
  // Now the listener owns both descriptors; before this point the error path had to close fd by
  // hand.
  std::unique_ptr<TcpListener> listener(new TcpListener(fd, wakeFd));
  int one = 1;
  // SO_REUSEADDR must come before bind() to have an effect. It lets a restarted program bind while
  // old connections on the port are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return listener;
}

// Accept uses both descriptors, so no thread may still be inside it; call Shutdown and wait for
// that thread first.
TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Null stands for shutdown, time-out and error alike; only an error sets the last error.
std::unique_ptr<TcpStream> TcpListener::Accept(int64_t timeoutMs) {
  const Deadline deadline(timeoutMs);
  for (;;) {
    if (shutdown_.load()) return nullptr;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, deadline.RemainingPollMs());
    if (r < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    // Shutdown goes before a waiting client: if both are ready, the client is not accepted.
    if (shutdown_.load() || (p[1].revents & POLLIN)) return nullptr;
    if (r == 0) return nullptr;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);  // blocking, unlike the listener
    if (client >= 0) return std::make_unique<TcpStream>(client);
    // Gone again before we took it, or taken by another acceptor: keep waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR || errno == EPROTO) {
      if (deadline.Expired()) return nullptr;
      continue;
    }
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
}

void TcpListener::Shutdown() {
  // Set before the write, so an Accept woken by it finds the flag. There is no way back: later
  // calls of Accept return null at once.
  shutdown_.store(true);
  // An eventfd takes exactly an 8-byte integer.
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof one);  // never read: stays readable
  (void)ignored;
}

// Tells the port the kernel chose when Listen was given 0.
uint16_t TcpListener::Port() const {
  sockaddr_in addr{};
  return LocalName(fd_, addr) ? ntohs(addr.sin_port) : 0;
}

// ---------------------------------------------------------------------------------------
// UdpSocket

std::unique_ptr<UdpSocket> UdpSocket::Open(const std::string& bindAddress, uint16_t bindPort) {
  sockaddr_in addr{};
  // With an empty bindAddress the socket stays unbound and bindPort is ignored; the kernel assigns
  // a port at the first send, and Port gives 0 until then.
  if (!bindAddress.empty() && !Resolve(bindAddress, bindPort, addr)) return nullptr;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  std::unique_ptr<UdpSocket> socket(new UdpSocket(fd));
  if (!bindAddress.empty() && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return socket;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The address is resolved on each call, so a host name can cost a lookup per datagram. A size of 0
// sends an empty datagram and succeeds.
bool UdpSocket::SendTo(const std::string& address, uint16_t port, const void* data, size_t size) {
  sockaddr_in addr;
  if (!Resolve(address, port, addr)) return false;
  for (;;) {
    ssize_t n = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (n >= 0) {
      if (static_cast<size_t>(n) == size) return true;
      SetLastErrorFromErrno(EMSGSIZE);
      return false;
    }
    if (errno == EINTR) continue;
    SetLastErrorFromErrno(errno);
    return false;
  }
}

// Each call takes one datagram. Here 0 means an empty datagram, not an end, and whatever exceeds
// size is cut off and lost.
int64_t UdpSocket::ReceiveFrom(void* buffer, size_t size, int64_t timeoutMs, std::string* fromAddress,
                               uint16_t* fromPort) {
  const Deadline deadline(timeoutMs);
  for (;;) {
    int r = PollOne(fd_, POLLIN, deadline);
    if (r == 0) return -2;
    if (r < 0) {
      SetLastErrorFromErrno(errno);
      return -1;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The socket itself blocks, and Linux may report a datagram as ready and then drop it for a
    // bad checksum. MSG_DONTWAIT keeps recvfrom() from hanging then.
    ssize_t n = ::recvfrom(fd_, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      if (fromAddress) *fromAddress = AddressText(from);
      if (fromPort) *fromPort = ntohs(from.sin_port);
      return n;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (deadline.Expired()) return -2;
      continue;
    }
    SetLastErrorFromErrno(errno);
    return -1;
  }
}

uint16_t UdpSocket::Port() const {
  sockaddr_in addr{};
  return LocalName(fd_, addr) ? ntohs(addr.sin_port) : 0;
}

// ---------------------------------------------------------------------------------------

bool IsIPv4Address(const std::string& text) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = text.find('.', start);
    // The last part must run to the end of the text, so a further dot, as in "1.2.3.4.5", is
    // refused.
    if (part == 3) {
      if (end != std::string::npos) return false;
      end = text.size();
    } else if (end == std::string::npos) {
      return false;
    }
    // An empty part, as in "1..2.3", fails here.
    if (!IsDecimalPart(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool IsAddressOrHostName(const std::string& text) {
  // 253 characters is the longest host name DNS allows in text form.
  if (text.empty() || text.size() > 253) return false;
  if (IsIPv4Address(text)) return true;
  std::string name = text;
  if (name.back() == '.') name.pop_back();  // fully qualified form
  if (name.empty()) return false;
  bool onlyDigitsAndDots = true;
  size_t labelLength = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      // Refuses a leading dot and empty labels such as in "a..b".
      if (labelLength == 0) return false;
      labelLength = 0;
      continue;
    }
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
    if (c == '-' && labelLength == 0) return false;  // "-x" would read as an option
    if (!digit) onlyDigitsAndDots = false;
    // DNS limits one label to 63 characters.
    if (++labelLength > 63) return false;
  }
  // Catches "a..": one dot was removed above, and the other leaves an empty last label.
  if (labelLength == 0) return false;
  // "1.2.3" or "300.1.1.1" are not names, and other resolvers read them as odd addresses.
  return !onlyDigitsAndDots;
}

// ---------------------------------------------------------------------------------------
// Local addresses

bool IsLocalAddress(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
  if (!isV4) {
    // Host names end here as not local, without a lookup and without setting the last error.
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
      isV4 = true;
    }
  }
  if (isV4 && (ntohl(v4.s_addr) >> 24) == 127) return true;

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  bool found = false;
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // getifaddrs() may list an interface without an address.
    if (it->ifa_addr == nullptr) continue;
    if (isV4 && it->ifa_addr->sa_family == AF_INET) {
      found = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (!isV4 && it->ifa_addr->sa_family == AF_INET6) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
  }
  // The loop stops through found instead of returning, so the list is freed on a match too.
  freeifaddrs(list);
  return found;
}

}  // namespace platform
