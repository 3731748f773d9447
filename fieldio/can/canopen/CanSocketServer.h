// CanSocketServer: carries an in-process VirtualCanBus to other processes over a Unix
// datagram socket bound at a path (datagram format: CanDatagram.h). A station in another
// process (UnixCanTransport) joins with its first datagram; from then on it receives
// every frame of the bus that it did not send itself, and its frames reach the
// in-process stations and every other joined station.
//
// Peers: only datagrams whose sender (as the kernel reports it with SO_PASSCRED) runs
// under this process's user id are taken; others, and datagrams that are not
// well-formed, are dropped and counted. The socket file is made private (0600). At most
// kMaxStations remote stations; a station whose socket is gone is forgotten.
//
// A path whose file is a stale socket (nobody answers on it) is reused; any other
// existing file makes Start fail, nothing is removed.
//
// Threads: one thread of its own ("CanSocketServer") moves the frames; the object's
// calls are for its owner. The thread works on a worker (socket, station, remotes) that
// it shares with the object; Stop ends it within kStopBoundMs (its waits are alertable),
// and one that still runs is named on standard error and let go with its worker.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "platform/Thread.h"
#include "platform/UnixSocket.h"

class CanSocketServer {
 public:
  static constexpr size_t kMaxStations = 64;
  static constexpr int64_t kStopBoundMs = 1000;

  CanSocketServer(std::shared_ptr<VirtualCanBus> bus, std::string path);
  ~CanSocketServer();  // Stop()
  CanSocketServer(const CanSocketServer&) = delete;
  CanSocketServer& operator=(const CanSocketServer&) = delete;

  // Binds the socket and starts the thread. False with a message in error when the path
  // is too long, in use by a live server, not a socket, or the socket cannot be made.
  bool Start(std::string* error = nullptr);
  // Ends the thread, closes the socket and removes its file. Safe to call twice.
  void Stop();

  const std::string& Path() const { return path_; }
  size_t RemoteStationCount() const;
  // Datagrams refused: from another user, malformed, or beyond kMaxStations.
  uint64_t RejectedCount() const { return worker_->rejected_.load(); }
  // Frames a remote station did not take in time (its socket queue was full).
  uint64_t DroppedCount() const { return worker_->dropped_.load(); }

 private:
  // What the thread touches; its own share keeps it while it runs.
  struct Worker {
    int Run();
    void ReceiveFromSocket();
    // To every joined station but except (a socket name; empty: to all).
    void ForwardToRemotes(const CanFrame& frame, const std::string& except);
    size_t FindRemote(const std::string& name) const;

    std::unique_ptr<CanTransportInterface> station_;
    std::unique_ptr<platform::UnixSocket> socket_;
    mutable std::mutex remotesMutex_;
    std::vector<std::string> remotes_;  // the socket names of the joined stations
    std::atomic<uint64_t> rejected_{0};
    std::atomic<uint64_t> dropped_{0};
  };

  std::shared_ptr<VirtualCanBus> bus_;
  const std::string path_;
  std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
  std::unique_ptr<platform::Thread> thread_;
};
