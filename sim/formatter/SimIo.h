// Small POSIX helpers of the simulated peers: an owned descriptor, a stop signal that wakes
// every blocked wait, bounded exact receives and sends, loopback listeners. Independent of
// the platform layer on purpose: a peer must not share code with the clients it checks.
//
// Every blocking call here also watches a StopSignal, so that Stop() of the owner ends
// all waits at once. All functions may be called from any thread.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A one-way signal on an eventfd: once raised, it stays readable for every poller.
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void Raise();
  bool Raised() const;
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

// Threads started per connection. Reap joins those that finished, JoinAll every one (their
// owner must first make them end, e.g. with a StopSignal). Thread-safe.
class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { JoinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  void Spawn(std::function<void()> fn);
  void Reap() { Join(false); }
  void JoinAll() { Join(true); }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Join(bool all);
  std::mutex mu_;
  std::list<Entry> threads_;
};

enum class IoResult { Ok, Closed, Timeout, Stopped, Error };
const char* IoResultName(IoResult r);

// Waits until fd has one of events (POLLIN/POLLOUT), the stop signal is raised or timeoutMs
// passes (negative: no limit). Ok when ready (also on hang-up or error: the next call tells).
IoResult WaitFd(int fd, short events, const StopSignal& stop, int timeoutMs);

// Receives exactly size bytes within timeoutMs in all (negative: no limit).
// Closed when the peer ended the stream first. got (optional) receives the count received.
IoResult RecvExact(int fd, void* buffer, size_t size, const StopSignal& stop, int timeoutMs,
                   size_t* got = nullptr);
// Sends all bytes (MSG_NOSIGNAL) within timeoutMs in all (negative: no limit).
IoResult SendAll(int fd, const void* data, size_t size, const StopSignal& stop, int timeoutMs);

// Milliseconds on the steady clock.
int64_t NowMs();
// Sleeps ms or until the stop signal; false when stopped.
bool SleepUnlessStopped(int ms, const StopSignal& stop);

// True when text is a dotted IPv4 address inside 127.0.0.0/8; the address is stored.
bool ParseLoopbackIPv4(const std::string& text, in_addr* address);

// A TCP listener (SO_REUSEADDR, non-blocking accept) on a loopback address; port 0 binds an
// ephemeral port. Invalid with error set when the address is not loopback or bind fails.
UniqueFd ListenTcp(const std::string& address, uint16_t port, std::string* error);
// A Unix stream listener at path (an existing socket file is replaced).
UniqueFd ListenUnix(const std::string& path, std::string* error);
uint16_t LocalPort(int fd);
// The peer's dotted address of a connected TCP socket ("" when unknown).
std::string PeerAddress(int fd);
// Accepts one pending connection (non-blocking, close-on-exec); invalid when none.
UniqueFd AcceptOne(int listenFd);

// Hex text of bytes (lower case, no separators) and back; false on odd length or a
// non-hex character.
std::string ToHex(const uint8_t* data, size_t size);
inline std::string ToHex(const std::string& s) {
  return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
bool FromHex(const std::string& hex, std::string* out);

// Parses a whole text as an unsigned number: decimal or 0x-prefixed hex, at most max.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value);
bool ParseSigned(const std::string& text, int64_t min, int64_t max, int64_t* value);

}  // namespace sim
