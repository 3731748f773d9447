#include "fieldio/can/canopen/UnixCanTransport.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fieldio/can/canopen/CanDatagram.h"

std::unique_ptr<UnixCanTransport> UnixCanTransport::Open(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<UnixCanTransport> {
    if (error != nullptr) *error = what;
    return nullptr;
  };
  sockaddr_un server{};
  server.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof server.sun_path || path.find('\0') != std::string::npos)
    return fail("socket path empty or too long: " + path);
  std::memcpy(server.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // An address of our own (abstract, chosen by the kernel), so the server can answer.
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(sa_family_t)) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    const std::string text = "connect " + path + ": " + std::strerror(errno);
    ::close(fd);
    return fail(text);
  }
  timeval timeout{0, kSendTimeoutMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::unique_ptr<UnixCanTransport> transport(new UnixCanTransport(fd, path));
  const auto join = candgram::Encode(candgram::Kind::Join);
  if (::send(fd, join.data(), join.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(join.size()))
    return fail("join " + path + ": " + std::strerror(errno));
  return transport;
}

UnixCanTransport::UnixCanTransport(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), readable_(fd) {}

UnixCanTransport::~UnixCanTransport() {
  const auto leave = candgram::Encode(candgram::Kind::Leave);
  [[maybe_unused]] ssize_t n = ::send(fd_, leave.data(), leave.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd_);
}

CanError UnixCanTransport::Send(const CanFrame& frame) {
  if (!frame.Valid()) return CAN_ERR_PARAMETER;
  const auto bytes = candgram::Encode(candgram::Kind::Frame, frame);
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(bytes.size())) return CAN_OK;
  if (n < 0 && (errno == EAGAIN || errno == ECONNREFUSED || errno == ENOENT || errno == ENOTCONN))
    return CAN_OUTGOING_TX_TIMEOUT;
  return CAN_ERR_TRANSPORT;
}

bool UnixCanTransport::TryReceive(CanFrame& frame) {
  for (;;) {
    uint8_t bytes[candgram::kSize + 1];
    const ssize_t n = ::recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ECONNREFUSED reports a server that went away; nothing to take either way.
      return false;
    }
    const std::optional<candgram::Datagram> d = candgram::Decode(bytes, static_cast<size_t>(n));
    if (!d || d->kind != candgram::Kind::Frame) {
      dropped_.fetch_add(1);
      continue;
    }
    frame = d->frame;
    return true;
  }
}
