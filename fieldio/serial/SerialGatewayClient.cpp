/*
 * Talks to a serial gateway over two TCP connections, one for sending and one for receiving. The
 * mutex guards only the two pointers: Send and Receive copy theirs under the lock and do the
 * transfer without it, so neither blocks the other or Disconnect. Failures come back as error
 * numbers, not exceptions.
 */
#include "fieldio/serial/SerialGatewayClient.h"

#include <cerrno>

#include "platform/LastError.h"
#include "platform/Socket.h"

namespace {

// The fallback covers a failed call that set no error, so a failure is not returned as 0, which
// means success.
int32_t SystemError(int32_t fallback) {
  const uint32_t e = platform::GetLastError();
  return e != 0 ? static_cast<int32_t>(e) : fallback;
}

std::shared_ptr<platform::TcpStream> ConnectPort(const std::string& address, uint16_t port, int32_t& error) {
  // Clears any older error, so that SystemError does not report a leftover one.
  platform::SetLastError(0);
  std::shared_ptr<platform::TcpStream> s =
      platform::TcpStream::Connect(address, port, SerialGatewayClient::kConnectTimeoutMs);
  if (!s) {
    error = SystemError(ECONNREFUSED);
    return nullptr;
  }
  s->SetSendTimeout(SerialGatewayClient::kSendTimeoutMs);
  s->SetNoDelay(true);
  error = 0;
  return s;
}

}  // namespace

SerialGatewayClient::SerialGatewayClient() = default;

SerialGatewayClient::~SerialGatewayClient() { Disconnect(); }

int32_t SerialGatewayClient::Connect(const std::string& address) { return Connect(address, kSendPort, kReceivePort); }

int32_t SerialGatewayClient::Connect(const std::string& address, uint16_t sendPort, uint16_t receivePort) {
  // Ends any earlier connections first, even if the new address then turns out to be invalid.
  Disconnect();
  if (!platform::IsIPv4Address(address)) {
    platform::SetLastErrorFromErrno(EINVAL);
    return EINVAL;
  }
  int32_t error = 0;
  std::shared_ptr<platform::TcpStream> send = ConnectPort(address, sendPort, error);
  if (!send) return error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the second connect, so Disconnect can reach it; if that connect fails, it
    // stays until Disconnect is called.
    send_ = send;
  }
  std::shared_ptr<platform::TcpStream> receive = ConnectPort(address, receivePort, error);
  if (!receive) return error;
  std::lock_guard<std::mutex> lock(mutex_);
  receive_ = receive;
  return 0;
}

int32_t SerialGatewayClient::Disconnect() {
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

int32_t SerialGatewayClient::Send(std::string_view bytes) {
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
  platform::SetLastError(0);
  if (send->SendAll(bytes.data(), bytes.size())) return 0;
  const int32_t error = SystemError(EPIPE);
  // A send that runs into its time-out fails with EAGAIN, which callers get as ETIMEDOUT.
  return error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error;
}

int32_t SerialGatewayClient::Receive(std::string& text) {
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
  // Zero means the peer closed the connection; other negative values are errors, and both are
  // reported alike.
  if (n <= 0) return kConnectionClosed;
  text.assign(buffer, static_cast<size_t>(n));
  return 0;
}

bool SerialGatewayClient::SendConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_ != nullptr;
}

bool SerialGatewayClient::ReceiveConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receive_ != nullptr;
}
