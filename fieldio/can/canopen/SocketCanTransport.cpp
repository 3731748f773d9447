#include "fieldio/can/canopen/SocketCanTransport.h"

#include <cstring>

#include "platform/LastError.h"

std::unique_ptr<SocketCanTransport> SocketCanTransport::Open(const std::string& interfaceName,
                                                             std::string* error) {
  platform::CanSocket::OpenStep failed = platform::CanSocket::OpenStep::None;
  auto socket = platform::CanSocket::Open(interfaceName, kSendTimeoutMs, &failed);
  if (socket) return std::unique_ptr<SocketCanTransport>(new SocketCanTransport(std::move(socket), interfaceName));
  if (error != nullptr) {
    // strerror, not SystemErrorText: the texts are errno texts even where a Windows-style
    // code shares the number.
    const std::string reason = std::strerror(static_cast<int>(platform::GetLastError()));
    switch (failed) {
      case platform::CanSocket::OpenStep::Socket: *error = "CAN socket: " + reason; break;
      case platform::CanSocket::OpenStep::Interface: *error = "CAN interface " + interfaceName + ": " + reason; break;
      case platform::CanSocket::OpenStep::Bind: *error = "bind " + interfaceName + ": " + reason; break;
      default: *error = "invalid CAN interface name: " + interfaceName; break;
    }
  }
  return nullptr;
}

SocketCanTransport::SocketCanTransport(std::unique_ptr<platform::CanSocket> socket, std::string interfaceName)
    : socket_(std::move(socket)), interface_(std::move(interfaceName)) {}

SocketCanTransport::~SocketCanTransport() = default;

CanError SocketCanTransport::Send(const CanFrame& frame) {
  if (!frame.Valid()) return CAN_ERR_PARAMETER;
  switch (socket_->Send(frame)) {
    case platform::CanSocket::SendResult::Sent: return CAN_OK;
    case platform::CanSocket::SendResult::Busy: return CAN_OUTGOING_TX_TIMEOUT;
    default: return CAN_ERR_TRANSPORT;
  }
}
