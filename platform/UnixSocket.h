// UnixSocket: a local (AF_UNIX) socket named by a file path: byte streams, record
// streams (SOCK_SEQPACKET) or datagrams. The channels between this program and its
// device services or their simulations (the Interbus controller, a virtual CAN bus in
// another process) run over it.
//
// Every descriptor is close-on-exec and non-blocking; all waiting is WaitAny on the
// socket itself (it is a Waitable, readable while a record, a datagram, a connection or
// the peer's end waits), so receives and accepts are alertable. Sends use MSG_NOSIGNAL:
// a peer that is gone is a failed send, never a signal.
//
// Failures return null/false/-1 and set the last error from errno. Time-outs are
// measured on WaitClock().
//
// Threads: one thread may receive (or accept) while another sends. Destroy the object
// only after every thread using it has returned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Waitable.h"

namespace platform {

// Who sent a datagram, as the kernel reports it once PassCredentials is on.
struct PeerCredentials {
  bool known = false;  // false: the kernel attached none
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Known, and the sender runs under this process's effective user id.
  bool IsThisUser() const;
};

class UnixSocket final : public Waitable {
 public:
  enum class Kind { Stream, SeqPacket, Datagram };
  // Results of the receives beside a length.
  static constexpr int64_t kFailed = -1;
  static constexpr int64_t kNothing = -2;  // nothing came in time / nothing waits

  // A socket bound at path: a listener (Stream, SeqPacket; with backlog) or a datagram
  // socket that takes datagrams from whoever can reach the file. The file gets mode
  // (0600 by default: this user only). A path whose file is a stale socket (nobody
  // serves it) is taken over; a live socket or any other file is left alone and the bind
  // fails with EADDRINUSE. Null on failure: EINVAL for an empty path or one holding a
  // NUL, ENAMETOOLONG for one longer than the system's limit (107 bytes), else errno.
  static std::unique_ptr<UnixSocket> Bind(Kind kind, const std::string& path, uint32_t mode = 0600,
                                          int backlog = 16);
  // Connects to the socket at path (ENOENT or ECONNREFUSED when nobody serves it). A
  // Datagram socket gets a name of its own (abstract, chosen by the kernel) so that the
  // peer can answer, and takes datagrams from that peer only.
  static std::unique_ptr<UnixSocket> Connect(Kind kind, const std::string& path);
  // Closes; a bound socket also removes its file while the file is still its own (a
  // later server may have taken the path).
  ~UnixSocket() override;
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;

  // A listener's next connection, waiting at most timeoutMs (0: not at all; kInfinite).
  // Null on time-out (no last error) or failure (last error set).
  std::unique_ptr<UnixSocket> Accept(int64_t timeoutMs, bool alertable = true);

  // Sends to the connected peer: one record or datagram, or (Stream) all bytes, waiting
  // at most timeoutMs (0: not at all; kInfinite) while the peer's queue is full. The wait
  // is not alertable: it is bounded, and owners send while they end. False: ETIMEDOUT
  // when the queue stayed full, ECONNREFUSED, ENOTCONN or EPIPE when the peer is gone,
  // else errno.
  bool Send(const void* data, size_t size, int64_t timeoutMs);
  // Datagram: sends one datagram to the socket named peer (a name TryReceiveFrom gave),
  // never waiting. False: EAGAIN when its queue is full, ECONNREFUSED or ENOENT when it
  // is gone, else errno.
  bool SendTo(const std::string& peer, const void* data, size_t size);

  // Waits at most timeoutMs (0: not at all; kInfinite) for one record or datagram, or
  // (Stream) for bytes, and takes it. Returns its length; a record longer than size is
  // cut to size, its full length returned and the last error set to EMSGSIZE. 0 is an
  // empty datagram. kNothing when nothing came in time (last error ETIMEDOUT); kFailed
  // on failure, also when a Stream or SeqPacket peer has closed (ECONNRESET; an empty
  // record reads as that close). Alertable waits run queued calls and end with
  // ThreadExit on an exit request.
  int64_t Receive(void* buffer, size_t size, int64_t timeoutMs, bool alertable = true);
  // Takes what waits without waiting: results as Receive, but kNothing (no last error)
  // when nothing waits.
  int64_t TryReceive(void* buffer, size_t size);
  // Datagram: TryReceive that also gives the name of the sender (empty when the sender
  // has none) and, after PassCredentials, its credentials.
  int64_t TryReceiveFrom(void* buffer, size_t size, std::string* peer, PeerCredentials* credentials);
  // Shuts both directions of a connection down: the peer sees the end, a Receive here
  // fails at once (ECONNRESET), later sends fail (EPIPE). The descriptor stays open until
  // destruction, so another thread never uses a reused number.
  void Shutdown();
  // Asks the kernel to attach the sender's credentials to every datagram received.
  bool PassCredentials();

  Kind GetKind() const { return kind_; }
  // The path a bound socket holds; empty for others.
  const std::string& Path() const { return path_; }
  int Fd() const override { return fd_; }
  bool TryConsume() override { return true; }

 private:
  UnixSocket(int fd, Kind kind) : fd_(fd), kind_(kind) {}
  const int fd_;
  const Kind kind_;
  std::string path_;  // bound sockets
  uint64_t inode_ = 0;
};

}  // namespace platform
