// VirtualCanBus: a CAN bus inside this process. Stations attach to it (Attach) and get a
// CanTransportInterface; a frame one station sends is queued, in bus order, for every
// other station. Like a real bus, a frame that no other station receives is not
// acknowledged: Send answers CAN_OUTGOING_TX_TIMEOUT.
//
// Named buses (Named) let the library's create("virtual:<name>", ...) and the simulated
// nodes of a test meet on one bus without passing pointers around; a named bus lives as
// long as someone holds it. CanSocketServer carries a virtual bus to other processes.
//
// Fault injection for tests: SetSendFailure makes every send fail with a code.
//
// Thread-safe. A station's transport may outlive the bus object handle it came from
// (it keeps the bus alive).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "fieldio/can/canopen/CanTransportInterface.h"

class VirtualCanBus : public std::enable_shared_from_this<VirtualCanBus> {
 public:
  // The process's bus of that name, created on first use.
  static std::shared_ptr<VirtualCanBus> Named(const std::string& name);
  // An anonymous bus.
  static std::shared_ptr<VirtualCanBus> Create(std::string name = "anonymous");

  ~VirtualCanBus();
  VirtualCanBus(const VirtualCanBus&) = delete;
  VirtualCanBus& operator=(const VirtualCanBus&) = delete;

  // A new station. queueCapacity bounds its receive queue (oldest frames dropped).
  std::unique_ptr<CanTransportInterface> Attach(std::string stationName = {},
                                                size_t queueCapacity = 4096);
  // Sends on behalf of no station (every station receives the frame). CAN_OUTGOING_TX_TIMEOUT
  // when no station is attached.
  CanError Inject(const CanFrame& frame);
  // 0 restores normal sending.
  void SetSendFailure(CanError code);
  const std::string& Name() const { return name_; }
  size_t StationCount() const;
  uint64_t FrameCount() const { return frames_.load(); }

 private:
  class Station;
  explicit VirtualCanBus(std::string name);
  CanError Deliver(const Station* sender, const CanFrame& frame);
  void Detach(Station* station);

  const std::string name_;
  mutable std::mutex mutex_;  // guards stations_ and orders every delivery
  std::vector<Station*> stations_;
  std::atomic<CanError> failure_{CAN_OK};
  std::atomic<uint64_t> frames_{0};
};
