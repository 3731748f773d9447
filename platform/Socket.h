// RAII TCP and UDP sockets over POSIX (IPv4). Sends use MSG_NOSIGNAL; listeners SO_REUSEADDR;
// every descriptor is close-on-exec. Failures return false/-1 and set the last error from
// errno. Shutdown() from another thread unblocks a thread waiting in Accept or Receive.
// Addresses are dotted IPv4 addresses or host names (IsAddressOrHostName); anything else
// fails with EINVAL before the network is touched.
//
// Threads: one thread may receive while another sends or calls Shutdown. Destroy an
// object only after every thread using it has returned.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include "platform/Waitable.h"

namespace platform {

// True when address (dotted IPv4, or IPv6 text) is this computer's: a loopback address
// (127.0.0.0/8, ::1, ::ffff:127.x.y.z) or an address of one of its network interfaces.
// False for anything else, also for empty or malformed text. Any thread.
bool IsLocalAddress(const std::string& address);

class TcpStream : public Waitable {
 public:
  // Connects with a bound (ms). Null on failure or time-out (ETIMEDOUT).
  static std::unique_ptr<TcpStream> Connect(const std::string& address, uint16_t port,
                                            int64_t timeoutMs = 5000);
  explicit TcpStream(int fd);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Sends all bytes. False on failure (peer gone).
  bool SendAll(const void* data, size_t size);
  bool SendAll(const std::string& data) { return SendAll(data.data(), data.size()); }
  // Receives up to size bytes, waiting at most timeoutMs for the first.
  // Returns the count, 0 at orderly end of stream, -1 on error, -2 on time-out.
  int64_t Receive(void* buffer, size_t size, int64_t timeoutMs);
  // Receives exactly size bytes within timeoutMs in all (kInfinite: no bound), in as many
  // pieces as the peer sends. True when complete. got receives the count received (also
  // on failure: end of stream, error, or time-out with ETIMEDOUT).
  bool ReceiveExact(void* buffer, size_t size, int64_t timeoutMs, size_t* got = nullptr);
  // Looks at what has arrived without taking it or waiting (REQUIRES: size > 0): the count, 0
  // once the peer ended the stream with nothing left, -1 on error, -2 while nothing came.
  int64_t Peek(void* buffer, size_t size);
  // Shuts both directions down; a blocked Receive returns 0, a blocked send fails. The
  // descriptor stays open until destruction, so another thread never uses a reused one.
  void Shutdown();
  // Ends the sending direction only: the peer reads what was sent, then end of stream.
  void ShutdownWrite();
  void SetNoDelay(bool on);
  // Bounds each send (SO_SNDTIMEO): a peer that stops reading fails SendAll with EAGAIN
  // once timeoutMs passed without progress; kInfinite (or 0) removes the bound. False
  // (last error set) when the option failed.
  bool SetSendTimeout(int64_t timeoutMs);
  // Dotted addresses and the port; empty / 0 when unknown (not connected).
  std::string PeerAddress() const;
  uint16_t PeerPort() const;
  std::string LocalAddress() const;
  int Fd() const override { return fd_; }
  bool TryConsume() override { return true; }

 private:
  int fd_;
};

class TcpListener : public Waitable {
 public:
  // Binds and listens; an empty address means loopback (127.0.0.1), "0.0.0.0" every
  // interface. Null on failure (last error set).
  static std::unique_ptr<TcpListener> Listen(const std::string& address, uint16_t port, int backlog = 8);
  ~TcpListener() override;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  // Waits at most timeoutMs (kInfinite: no bound) for a client. Null on time-out, shutdown
  // or error (last error set on error only).
  std::unique_ptr<TcpStream> Accept(int64_t timeoutMs);
  // Wakes a blocked Accept (any thread) and fails every later one.
  void Shutdown();
  // Signalled for good once Shutdown ran, for waits over the listener and other objects.
  Waitable& ShutdownSignal() { return shutdownSignal_; }
  uint16_t Port() const;  // the bound port (useful with port 0)
  int Fd() const override { return fd_; }
  bool TryConsume() override { return true; }

 private:
  TcpListener(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd), shutdownSignal_(wakeFd) {}
  int fd_;
  int wakeFd_;  // eventfd, readable once Shutdown ran
  DescriptorWaitable shutdownSignal_;
  std::atomic<bool> shutdown_{false};
};

class UdpSocket : public Waitable {
 public:
  // Opens a UDP socket bound to bindAddress:bindPort (port 0: an ephemeral port). With an
  // empty bindAddress nothing is bound; the first send then binds an ephemeral port.
  static std::unique_ptr<UdpSocket> Open(const std::string& bindAddress = {}, uint16_t bindPort = 0);
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  bool SendTo(const std::string& address, uint16_t port, const void* data, size_t size);
  // -1 error, -2 time-out, else the datagram size (a datagram longer than size is cut to size).
  int64_t ReceiveFrom(void* buffer, size_t size, int64_t timeoutMs, std::string* fromAddress = nullptr,
                      uint16_t* fromPort = nullptr);
  uint16_t Port() const;
  int Fd() const override { return fd_; }
  bool TryConsume() override { return true; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_;
};

// True when text is a dotted IPv4 address or a host name (letters, digits, '-', '.';
// no leading '-'), at most 253 characters. Host names: labels of 1 to 63 characters, none
// starting with '-', one trailing '.' allowed; digits and dots alone must form an IPv4 address.
// Use it on every address from outside before it reaches a program's argument list.
bool IsAddressOrHostName(const std::string& text);
// Exactly four decimal parts 0..255, no leading zeros ("010" would read as octal elsewhere).
bool IsIPv4Address(const std::string& text);

}  // namespace platform
