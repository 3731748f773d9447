// SocketCanTransport: the production transport, the platform's CAN socket bound to one
// CAN interface ("can0"). The interface's bit rate is the system's configuration (ip
// link); this class does not change it. Own frames are not looped back to this socket.
//
// Send waits at most kSendTimeoutMs for room in the interface's queue, then answers
// CAN_OUTGOING_TX_TIMEOUT (what an unacknowledged frame ends in on a real bus).
//
// Threads: as CanTransportInterface.
#pragma once
#include <memory>
#include <string>
#include "fieldio/can/canopen/CanTransportInterface.h"
#include "platform/CanSocket.h"

class SocketCanTransport final : public CanTransportInterface {
 public:
  static constexpr int kSendTimeoutMs = 100;

  // Null with a message in error when the kernel has no CAN support, the interface name
  // is invalid or missing, or the socket cannot be bound.
  static std::unique_ptr<SocketCanTransport> Open(const std::string& interfaceName,
                                                  std::string* error = nullptr);
  ~SocketCanTransport() override;

  CanError Send(const CanFrame& frame) override;
  platform::Waitable& Readable() override { return *socket_; }
  bool TryReceive(CanFrame& frame) override { return socket_->TryReceive(frame); }
  uint64_t DroppedCount() const override { return socket_->SkippedCount(); }
  std::string Description() const override { return "socketcan:" + interface_; }

 private:
  SocketCanTransport(std::unique_ptr<platform::CanSocket> socket, std::string interfaceName);
  const std::unique_ptr<platform::CanSocket> socket_;
  const std::string interface_;
};
