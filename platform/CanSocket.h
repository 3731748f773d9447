// CanSocket: a raw SocketCAN socket bound to one CAN interface ("can0", "vcan0"), the
// platform's CAN device. The interface's bit rate is the system's configuration (ip
// link); this class does not change it. Own frames are not looped back to this socket.
// The socket is a waitable: signalled while received frames wait (TryConsume takes
// nothing; TryReceive takes the frames).
//
// Failures return null / false and set the last error from errno.
//
// Threads: Send from any thread; TryReceive and waits on the socket from one receiving
// thread. Destroy the socket after that thread has stopped.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include "platform/CanFrame.h"
#include "platform/Waitable.h"

namespace platform {

class CanSocket final : public Waitable {
 public:
  // The step of Open that failed, so callers can say what went wrong.
  enum class OpenStep {
    None,
    Name,       // empty, too long, or not letters, digits, '-', '_', '.' (EINVAL)
    Socket,     // no CAN in this kernel (EAFNOSUPPORT, ...)
    Interface,  // no interface of that name (ENODEV)
    Bind,
  };
  enum class SendResult {
    Sent,
    Busy,    // the interface's queue stayed full for the send time-out (EAGAIN, ENOBUFS)
    Failed,  // an invalid frame (EINVAL) or a broken socket
  };

  // Opens a socket bound to interfaceName whose sends wait at most sendTimeoutMs for room
  // in the interface's queue. Null with the last error set and *failed (when given) on
  // the step that failed.
  static std::unique_ptr<CanSocket> Open(const std::string& interfaceName, int sendTimeoutMs,
                                         OpenStep* failed = nullptr);
  ~CanSocket() override;
  CanSocket(const CanSocket&) = delete;
  CanSocket& operator=(const CanSocket&) = delete;

  // Puts one frame on the bus (EINTR retried inside).
  SendResult Send(const CanFrame& frame);
  // Takes the oldest waiting data or remote frame without waiting; false when none
  // waits. Error frames and short reads on the way are skipped and counted.
  bool TryReceive(CanFrame& frame);
  // Frames TryReceive skipped so far.
  uint64_t SkippedCount() const { return skipped_.load(); }

  int Fd() const override { return fd_; }
  bool TryConsume() override { return true; }

 private:
  explicit CanSocket(int fd) : fd_(fd) {}
  const int fd_;
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace platform
