// UnixCanTransport: a station of a virtual CAN bus that a CanSocketServer serves in
// another process (or this one) at a socket path. Opening joins the bus; destruction
// leaves it. The station's own socket has an abstract, kernel-chosen name and is
// connected to the server, so it takes datagrams from the server only.
//
// Send waits at most kSendTimeoutMs while the server's queue is full, then answers
// CAN_OUTGOING_TX_TIMEOUT; a server that is gone also gives CAN_OUTGOING_TX_TIMEOUT
// (nobody acknowledges). Received datagrams that are not well-formed frames are dropped
// and counted. A server that restarts forgets the station until it sends again.
//
// Threads: as CanTransportInterface.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include "fieldio/can/canopen/CanTransportInterface.h"
#include "platform/UnixSocket.h"

class UnixCanTransport final : public CanTransportInterface {
 public:
  static constexpr int kSendTimeoutMs = 200;

  // Null with a message in error when the socket cannot be made or the server is not
  // there.
  static std::unique_ptr<UnixCanTransport> Open(const std::string& path, std::string* error = nullptr);
  ~UnixCanTransport() override;

  CanError Send(const CanFrame& frame) override;
  platform::Waitable& Readable() override { return *socket_; }
  bool TryReceive(CanFrame& frame) override;
  uint64_t DroppedCount() const override { return dropped_.load(); }
  std::string Description() const override { return "unix:" + path_; }

 private:
  UnixCanTransport(std::unique_ptr<platform::UnixSocket> socket, std::string path);
  const std::unique_ptr<platform::UnixSocket> socket_;
  const std::string path_;
  std::atomic<uint64_t> dropped_{0};
};
