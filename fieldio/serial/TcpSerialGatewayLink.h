// TcpSerialGatewayLink: SerialGatewayLink over two TCP connections (platform::TcpStream).
// Thread-safe as the interface requires: Send and Receive each hold their own reference
// to their connection, so a Disconnect from another thread never frees a connection
// under a call that uses it (the call ends at once: the connection is shut down).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "fieldio/serial/SerialGatewayLink.h"

namespace platform {
class TcpStream;
}

class TcpSerialGatewayLink final : public SerialGatewayLink {
 public:
  static constexpr int64_t kConnectTimeoutMs = 5000;

  TcpSerialGatewayLink();
  ~TcpSerialGatewayLink() override;

  int32_t Connect(const std::string& address, uint16_t sendPort, uint16_t receivePort) override;
  int32_t Disconnect() override;
  int32_t Send(std::string_view bytes) override;
  int32_t Receive(std::string& text) override;

  // Which connections are up (for tests and diagnostics).
  bool SendConnected() const;
  bool ReceiveConnected() const;

 private:
  mutable std::mutex mutex_;  // guards the two pointers, never held during I/O
  std::shared_ptr<platform::TcpStream> send_;
  std::shared_ptr<platform::TcpStream> receive_;
};
