#include "fieldio/serial/TcpSerialGatewayLink.h"

#include <cerrno>

#include "platform/LastError.h"
#include "platform/Socket.h"

namespace {

// The system error of a failed connection, never 0 (a failure must not read as success).
int32_t ConnectError() {
  const uint32_t error = platform::GetLastError();
  return error != 0 ? static_cast<int32_t>(error) : ECONNREFUSED;
}

}  // namespace

TcpSerialGatewayLink::TcpSerialGatewayLink() = default;

TcpSerialGatewayLink::~TcpSerialGatewayLink() { Disconnect(); }

int32_t TcpSerialGatewayLink::Connect(const std::string& address, uint16_t sendPort, uint16_t receivePort) {
  Disconnect();
  if (!platform::IsIPv4Address(address)) {
    platform::SetLastErrorFromErrno(EINVAL);
    return EINVAL;
  }
  platform::SetLastError(0);
  std::shared_ptr<platform::TcpStream> send = platform::TcpStream::Connect(address, sendPort, kConnectTimeoutMs);
  if (!send) return ConnectError();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send_ = send;
  }
  platform::SetLastError(0);
  std::shared_ptr<platform::TcpStream> receive =
      platform::TcpStream::Connect(address, receivePort, kConnectTimeoutMs);
  if (!receive) return ConnectError();
  std::lock_guard<std::mutex> lock(mutex_);
  receive_ = receive;
  return 0;
}

int32_t TcpSerialGatewayLink::Disconnect() {
  std::shared_ptr<platform::TcpStream> send, receive;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send.swap(send_);
    receive.swap(receive_);
  }
  // A call still using a connection keeps it alive; shutting it down ends that call.
  if (send) send->Shutdown();
  if (receive) receive->Shutdown();
  return 0;
}

int32_t TcpSerialGatewayLink::Send(std::string_view bytes) {
  std::shared_ptr<platform::TcpStream> send;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send = send_;
  }
  if (!send) {
    platform::SetLastErrorFromErrno(ENOTCONN);
    return ENOTCONN;
  }
  if (bytes.empty()) return 0;
  if (!send->SendAll(bytes.data(), bytes.size())) {
    const uint32_t error = platform::GetLastError();
    return error != 0 ? static_cast<int32_t>(error) : EPIPE;
  }
  return 0;
}

int32_t TcpSerialGatewayLink::Receive(std::string& text) {
  text.clear();
  std::shared_ptr<platform::TcpStream> receive;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receive = receive_;
  }
  if (!receive) return kConnectionClosed;
  char buffer[kMaxReceive];
  const int64_t n = receive->Receive(buffer, sizeof buffer, kReceiveWaitMs);
  if (n == -2) return 0;  // nothing within the wait
  if (n <= 0) return kConnectionClosed;
  text.assign(buffer, static_cast<size_t>(n));
  return 0;
}

bool TcpSerialGatewayLink::SendConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_ != nullptr;
}

bool TcpSerialGatewayLink::ReceiveConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receive_ != nullptr;
}
