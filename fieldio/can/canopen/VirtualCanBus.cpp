/*
 * Hands each accepted CAN frame to the receive queues of the attached stations, in one order for
 * all of them. A Station shares ownership of its bus while the bus keeps only raw pointers back,
 * so a station must leave the list before its queue goes. Send and Inject both end in Deliver,
 * which checks the frame and then queues it under the bus mutex. Named buses sit in a process-wide
 * map of weak pointers with a lock of its own.
 */
#include "fieldio/can/canopen/VirtualCanBus.h"

#include <algorithm>
#include <map>

#include "fieldio/can/canopen/FrameQueue.h"

class VirtualCanBus::Station final : public CanTransportInterface {
 public:
  Station(std::shared_ptr<VirtualCanBus> bus, std::string name, size_t capacity)
      : bus_(std::move(bus)), name_(std::move(name)), queue_(capacity) {}
  // Detach waits for the bus mutex, so a delivery in progress ends before queue_ is destroyed.
  // bus_ is released only after this body, which keeps that mutex alive for the call.
  ~Station() override { bus_->Detach(this); }

  CanError Send(const CanFrame& frame) override { return bus_->Deliver(this, frame); }
  platform::Waitable& Readable() override { return queue_.Readable(); }
  bool TryReceive(CanFrame& frame) override { return queue_.TryPop(frame); }
  uint64_t DroppedCount() const override { return queue_.Dropped(); }
  std::string Description() const override {
    return "virtual:" + bus_->Name() + (name_.empty() ? "" : "/" + name_);
  }
  void Push(const CanFrame& frame) { queue_.Push(frame); }

 private:
  std::shared_ptr<VirtualCanBus> bus_;
  const std::string name_;
  FrameQueue queue_;
};

namespace {
// Never destroyed: a bus may go during the exit's static destruction, after these.
std::mutex& NamedLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::string, std::weak_ptr<VirtualCanBus>>& NamedBuses() {
  static auto* buses = new std::map<std::string, std::weak_ptr<VirtualCanBus>>;
  return *buses;
}
}  // namespace

std::shared_ptr<VirtualCanBus> VirtualCanBus::Named(const std::string& name) {
  std::lock_guard lock(NamedLock());
  auto& slot = NamedBuses()[name];
  if (auto bus = slot.lock()) return bus;
  auto bus = std::shared_ptr<VirtualCanBus>(new VirtualCanBus(name));
  slot = bus;
  return bus;
}

std::shared_ptr<VirtualCanBus> VirtualCanBus::Create(std::string name) {
  return std::shared_ptr<VirtualCanBus>(new VirtualCanBus(std::move(name)));
}

VirtualCanBus::VirtualCanBus(std::string name) : name_(std::move(name)) {}

VirtualCanBus::~VirtualCanBus() {
  std::lock_guard lock(NamedLock());
  auto it = NamedBuses().find(name_);
  // Only an expired entry goes: Named may have put a new bus in the slot while this destructor
  // waited for the lock, and a bus from Create can bear the name of a live named one.
  if (it != NamedBuses().end() && it->second.expired()) NamedBuses().erase(it);
}

std::unique_ptr<CanTransportInterface> VirtualCanBus::Attach(std::string stationName,
                                                             size_t queueCapacity) {
  // Declared before the lock, so if push_back throws, the mutex is free again when the station's
  // destructor calls Detach.
  auto station = std::make_unique<Station>(shared_from_this(), std::move(stationName), queueCapacity);
  std::lock_guard lock(mutex_);
  stations_.push_back(station.get());
  return station;
}

CanError VirtualCanBus::Inject(const CanFrame& frame) { return Deliver(nullptr, frame); }

void VirtualCanBus::SetSendFailure(CanError code) { failure_.store(code); }

size_t VirtualCanBus::StationCount() const {
  std::lock_guard lock(mutex_);
  return stations_.size();
}

CanError VirtualCanBus::Deliver(const Station* sender, const CanFrame& frame) {
  if (!frame.Valid()) return CAN_ERR_PARAMETER;
  if (const CanError failure = failure_.load(); failure != CAN_OK) return failure;
  std::lock_guard lock(mutex_);
  size_t receivers = 0;
  for (Station* s : stations_) {
    if (s == sender) continue;
    s->Push(frame);
    ++receivers;
  }
  if (receivers == 0) return CAN_OUTGOING_TX_TIMEOUT;
  // Counts frames, not receptions: one frame queued for three stations adds 1.
  frames_.fetch_add(1);
  return CAN_OK;
}

void VirtualCanBus::Detach(Station* station) {
  std::lock_guard lock(mutex_);
  stations_.erase(std::remove(stations_.begin(), stations_.end(), station), stations_.end());
}
