// SerialGatewayClient: the client of the formatter board's serial gateway, the
// SerialGatewayLink that FmtComPort talks through. Bytes written to the board's first
// gateway port (9005) go out on its serial line; bytes that arrive on the line are read
// from the second port (9006). No framing: a send is the bytes, a receive is whatever has
// arrived, at most kMaxReceive bytes.
//
// Results: 0, a system error number (errno values) of a failed connection or send, or
// kConnectionClosed (20047) when the receive connection was closed, failed or is missing.
//
// Threads: one thread sends while another receives (separate connections); Disconnect may
// come from a third. Each call holds its own reference to its connection, so a Disconnect
// never frees a connection under a running call (the call ends at once: the connection is
// shut down). Depends on platform/ only.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fieldio/serial/SerialGatewayLink.h"

namespace platform {
class TcpStream;
}

class SerialGatewayClient final : public SerialGatewayLink {
 public:
  static constexpr uint16_t kSendPort = 9005;
  static constexpr uint16_t kReceivePort = 9006;
  static constexpr int64_t kConnectTimeoutMs = 5000;
  static constexpr int64_t kSendTimeoutMs = 5000;  // a board that stops reading fails the send

  SerialGatewayClient();
  ~SerialGatewayClient() override;  // Disconnect
  SerialGatewayClient(const SerialGatewayClient&) = delete;
  SerialGatewayClient& operator=(const SerialGatewayClient&) = delete;

  // Connects the send port, then the receive port, of the board at a dotted IPv4 address
  // (anything else: EINVAL without traffic). An earlier connection is closed first. When
  // only the receive port fails, its error is returned and the send connection stays up
  // until Disconnect.
  int32_t Connect(const std::string& address);
  int32_t Connect(const std::string& address, uint16_t sendPort, uint16_t receivePort) override;
  // Shuts down and closes the send connection, then the receive connection. 0.
  int32_t Disconnect() override;
  // Sends exactly the bytes, no terminator. 0; ENOTCONN without a send connection;
  // ETIMEDOUT when the board took nothing for kSendTimeoutMs.
  int32_t Send(std::string_view bytes) override;
  // Waits up to kReceiveWaitMs: text gets what arrived (at most kMaxReceive bytes), or is
  // emptied when nothing did (0). kConnectionClosed with text emptied when the board closed
  // the connection, it failed, or there is none.
  int32_t Receive(std::string& text) override;

  // Which connections are up (for tests and diagnostics).
  bool SendConnected() const;
  bool ReceiveConnected() const;

 private:
  mutable std::mutex mutex_;  // guards the two pointers, never held during I/O
  std::shared_ptr<platform::TcpStream> send_;
  std::shared_ptr<platform::TcpStream> receive_;
};
