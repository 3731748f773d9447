// SerialGatewayLink: the connection to a formatter board's serial gateway. Bytes sent
// on the board's first gateway port (9005) go out on its serial line; bytes that arrive
// on the line are read from the second port (9006). No framing: a send is the bytes,
// a receive is whatever has arrived.
//
// FmtComPort talks to the gateway only through this interface: SerialGatewayClient on a
// machine, a scripted link in tests.
// Threads: one thread sends while another receives; Disconnect may come from a third.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class SerialGatewayLink {
 public:
  static constexpr int32_t kConnectionClosed = 20047;  // Receive: closed or failed
  static constexpr size_t kMaxReceive = 260;           // bytes one Receive returns at most
  static constexpr int64_t kReceiveWaitMs = 10;        // how long one Receive waits

  virtual ~SerialGatewayLink() = default;

  // Connects to sendPort, then receivePort, of the board at a dotted IPv4 address.
  // 0, or the system error of the connection that failed; when only the second failed,
  // the first stays connected until Disconnect.
  virtual int32_t Connect(const std::string& address, uint16_t sendPort, uint16_t receivePort) = 0;
  // Shuts down and closes both connections. 0.
  virtual int32_t Disconnect() = 0;
  // Sends exactly the bytes given. 0, or a system error (ENOTCONN without a connection).
  virtual int32_t Send(std::string_view bytes) = 0;
  // Waits up to kReceiveWaitMs for bytes; text gets what arrived (at most kMaxReceive
  // bytes) or is emptied when nothing did: 0. kConnectionClosed when the board closed
  // the connection, it failed, or there is none (text emptied).
  virtual int32_t Receive(std::string& text) = 0;
};
