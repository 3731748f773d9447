#include "fieldio/can/canopen/UnixCanTransport.h"

#include <cerrno>

#include "fieldio/can/canopen/CanDatagram.h"
#include "platform/LastError.h"

namespace {

std::string LastErrorText() { return platform::SystemErrorText(platform::GetLastError()); }

}  // namespace

std::unique_ptr<UnixCanTransport> UnixCanTransport::Open(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<UnixCanTransport> {
    if (error != nullptr) *error = what;
    return nullptr;
  };
  auto socket = platform::UnixSocket::Connect(platform::UnixSocket::Kind::Datagram, path);
  if (!socket) return fail("connect " + path + ": " + LastErrorText());
  const auto join = candgram::Encode(candgram::Kind::Join);
  if (!socket->Send(join.data(), join.size(), kSendTimeoutMs)) return fail("join " + path + ": " + LastErrorText());
  return std::unique_ptr<UnixCanTransport>(new UnixCanTransport(std::move(socket), path));
}

UnixCanTransport::UnixCanTransport(std::unique_ptr<platform::UnixSocket> socket, std::string path)
    : socket_(std::move(socket)), path_(std::move(path)) {}

UnixCanTransport::~UnixCanTransport() {
  const auto leave = candgram::Encode(candgram::Kind::Leave);
  socket_->Send(leave.data(), leave.size(), 0);
}

CanError UnixCanTransport::Send(const CanFrame& frame) {
  if (!frame.Valid()) return CAN_ERR_PARAMETER;
  const auto bytes = candgram::Encode(candgram::Kind::Frame, frame);
  if (socket_->Send(bytes.data(), bytes.size(), kSendTimeoutMs)) return CAN_OK;
  // A full queue past the send time-out, or a server that is gone: nobody acknowledged.
  switch (platform::GetLastError()) {
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ENOENT:
    case ENOTCONN:
      return CAN_OUTGOING_TX_TIMEOUT;
    default:
      return CAN_ERR_TRANSPORT;
  }
}

bool UnixCanTransport::TryReceive(CanFrame& frame) {
  for (;;) {
    uint8_t bytes[candgram::kSize + 1];
    const int64_t n = socket_->TryReceive(bytes, sizeof bytes);
    // Nothing waits; a failure (ECONNREFUSED: the server went away) gives nothing either.
    if (n < 0) return false;
    const std::optional<candgram::Datagram> d =
        static_cast<size_t>(n) > sizeof bytes ? std::nullopt : candgram::Decode(bytes, static_cast<size_t>(n));
    if (!d || d->kind != candgram::Kind::Frame) {
      dropped_.fetch_add(1);
      continue;
    }
    frame = d->frame;
    return true;
  }
}
