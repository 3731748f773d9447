// Test support: a raw client of the formatter LAN protocol and of the control socket, written
// from the wire layout alone (it does not use the simulator's codec, so each checks the
// other). Every wait is bounded; failures are reported as gtest failures by the callers.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

inline int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A connected stream socket (TCP or Unix) with bounded receives.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  ~RawSocket() { Close(); }
  RawSocket(RawSocket&& o) noexcept : fd_(o.fd_), buffer_(std::move(o.buffer_)), ended_(o.ended_) { o.fd_ = -1; }
  RawSocket& operator=(RawSocket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      buffer_ = std::move(o.buffer_);
      ended_ = o.ended_;
      o.fd_ = -1;
    }
    return *this;
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Connects to address:port, from source when given (a distinct peer address).
  static RawSocket Tcp(const std::string& address, uint16_t port, const std::string& source = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &s.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
        ::close(fd);
        return RawSocket();
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return RawSocket();
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return RawSocket(fd);
  }
  static RawSocket Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return RawSocket();
    }
    return RawSocket(fd);
  }

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    ended_ = false;
  }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes within timeoutMs; nullopt on time-out, end of stream or error.
  std::optional<std::string> Recv(size_t n, int timeoutMs = 5000) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (buffer_.size() < n) {
      if (!Fill(deadline)) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  // Whatever arrives within timeoutMs (one read); "" on time-out or end.
  std::string RecvSome(int timeoutMs = 5000) {
    if (buffer_.empty() && !Fill(NowMs() + timeoutMs)) return "";
    std::string out;
    out.swap(buffer_);
    return out;
  }
  // True when the peer ends the stream (or resets it) within timeoutMs. Bytes before the
  // end are skipped.
  bool WaitEnd(int timeoutMs = 5000) {
    const int64_t deadline = NowMs() + timeoutMs;
    buffer_.clear();
    while (Fill(deadline)) buffer_.clear();
    return ended_;
  }
  // A line (without LF) within timeoutMs.
  std::optional<std::string> RecvLine(int timeoutMs = 5000) {
    const int64_t deadline = NowMs() + timeoutMs;
    size_t eol;
    while ((eol = buffer_.find('\n')) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    std::string line = buffer_.substr(0, eol);
    buffer_.erase(0, eol + 1);
    return line;
  }

 private:
  // One read into the buffer before the deadline. False on time-out or end (ended_ set).
  bool Fill(int64_t deadline) {
    for (;;) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) {
        ended_ = true;
        return false;
      }
      buffer_.append(buf, static_cast<size_t>(r));
      return true;
    }
  }

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

inline void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}
inline uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

// 20 bytes: u16 magic 55555, u16 command, four u32 words, little-endian.
inline std::string Frame(uint16_t command, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0, uint32_t w4 = 0,
                         uint16_t magic = 55555) {
  std::string f;
  f.push_back(static_cast<char>(magic & 0xFF));
  f.push_back(static_cast<char>(magic >> 8));
  f.push_back(static_cast<char>(command & 0xFF));
  f.push_back(static_cast<char>(command >> 8));
  Put32(f, w1);
  Put32(f, w2);
  Put32(f, w3);
  Put32(f, w4);
  return f;
}

struct Reply {
  uint16_t magic = 0;
  uint16_t command = 0;
  std::array<uint32_t, 4> w{};  // w[3] is the status
  std::string extra;
  bool ok = false;  // the whole reply arrived
};

inline Reply ParseReply(const std::string& b) {
  Reply r;
  r.magic = Get16(b, 0);
  r.command = Get16(b, 2);
  for (int i = 0; i < 4; ++i) r.w[i] = Get32(b, 4 + 4 * i);
  r.extra = b.substr(20);
  r.ok = true;
  return r;
}

// The three LAN connections of one host.
struct RawHost {
  RawSocket command, data, message;

  bool Connect(const std::string& address, uint16_t commandPort, uint16_t dataPort, uint16_t messagePort,
               const std::string& source = "") {
    command = RawSocket::Tcp(address, commandPort, source);
    message = RawSocket::Tcp(address, messagePort, source);
    data = RawSocket::Tcp(address, dataPort, source);
    return command.Valid() && data.Valid() && message.Valid();
  }

  // Sends a frame and reads the 20-byte reply plus extraBytes.
  Reply Exchange(uint16_t cmd, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0, uint32_t w4 = 0,
                 size_t extraBytes = 0, int timeoutMs = 5000) {
    if (!command.Send(Frame(cmd, w1, w2, w3, w4))) return Reply{};
    auto b = command.Recv(20 + extraBytes, timeoutMs);
    return b ? ParseReply(*b) : Reply{};
  }

  // A memory write: command, reply, data, 4-byte acknowledgement (returned, or nullopt).
  std::optional<uint32_t> Write(uint16_t cmd, uint32_t w1, uint32_t w2, const std::string& bytes,
                                Reply* reply = nullptr) {
    Reply r = Exchange(cmd, w1, w2);
    if (reply) *reply = r;
    if (!r.ok || r.w[3] != 0) return std::nullopt;
    if (!data.Send(bytes)) return std::nullopt;
    auto ack = data.Recv(4);
    if (!ack) return std::nullopt;
    return Get32(*ack, 0);
  }

  // A memory read of size bytes: command, reply, data, acknowledgement sent.
  std::optional<std::string> Read(uint16_t cmd, uint32_t w1, uint32_t w2, size_t size, Reply* reply = nullptr) {
    Reply r = Exchange(cmd, w1, w2);
    if (reply) *reply = r;
    if (!r.ok || r.w[3] != 0) return std::nullopt;
    auto bytes = data.Recv(size);
    if (!bytes) return std::nullopt;
    std::string ack;
    Put32(ack, static_cast<uint32_t>(size));
    data.Send(ack);
    return bytes;
  }
};

// SDRAM line fields of a transfer: lines of 256 eight-byte words.
inline uint32_t SdramLineWord(uint32_t address, uint32_t size) {
  const uint32_t W = 256, words = size / 8;
  uint32_t first = words < W ? words : W;
  const uint32_t room = W - ((address / 8) % W);
  if (room < first) first = room;
  uint32_t last = 0, lines = 1;
  if (words != first) {
    const uint32_t rest = words - first;
    if (rest % W != 0) {
      last = rest % W;
      lines = rest / W + 2;
    } else {
      last = W;
      lines = rest / W + 1;
    }
  }
  return first << 23 | (last & 0x1FF) << 14 | (lines & 0x3FFF);
}

// A control-socket client.
struct Control {
  RawSocket s;
  explicit Control(const std::string& path) : s(RawSocket::Unix(path)) {}
  // The first answer line.
  std::string Ask(const std::string& request, int timeoutMs = 5000) {
    if (!s.Send(request + "\n")) return "<send failed>";
    auto line = s.RecvLine(timeoutMs);
    return line ? *line : "<no answer>";
  }
  // Lines that follow an "OK <n>" answer.
  std::vector<std::string> Lines(size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) {
      auto l = s.RecvLine();
      if (!l) break;
      v.push_back(*l);
    }
    return v;
  }
};

// FNV-1a 64.
inline uint64_t Fnv(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace simtest
