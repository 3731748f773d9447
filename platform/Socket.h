// RAII TCP and UDP sockets over POSIX. Sends use MSG_NOSIGNAL; listeners SO_REUSEADDR.
// Failures return false/-1 and set the last error from errno. Shutdown() from another
// thread unblocks a thread waiting in Accept or Receive.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "platform/Waitable.h"

namespace platform {

class TcpStream : public Waitable {
 public:
  // Connects with a bound (ms). Null on failure or time-out.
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
  // Receives exactly size bytes within timeoutMs in all. True when complete.
  // got receives the count received (also on failure).
  bool ReceiveExact(void* buffer, size_t size, int64_t timeoutMs, size_t* got = nullptr);
  // Shuts both directions down; a blocked Receive returns.
  void Shutdown();
  void SetNoDelay(bool on);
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
  // Binds and listens. Null on failure (last error set).
  static std::unique_ptr<TcpListener> Listen(const std::string& address, uint16_t port, int backlog = 8);
  ~TcpListener() override;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  // Waits at most timeoutMs for a client. Null on time-out, shutdown or error.
  std::unique_ptr<TcpStream> Accept(int64_t timeoutMs);
  // Wakes and fails every later Accept.
  void Shutdown();
  uint16_t Port() const;  // the bound port (useful with port 0)
  int Fd() const override { return fd_; }
  bool TryConsume() override { return true; }

 private:
  explicit TcpListener(int fd);
  int fd_;
  int wakeFd_;
};

class UdpSocket : public Waitable {
 public:
  // Opens a UDP socket; bindPort 0 binds an ephemeral port (bindAddress empty: no bind).
  static std::unique_ptr<UdpSocket> Open(const std::string& bindAddress = {}, uint16_t bindPort = 0);
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  bool SendTo(const std::string& address, uint16_t port, const void* data, size_t size);
  // -1 error, -2 time-out, else the datagram size.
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
// no leading '-'), at most 253 characters.
bool IsAddressOrHostName(const std::string& text);
bool IsIPv4Address(const std::string& text);

}  // namespace platform
