#include "sim/onewire/OneWireNetworkSim.h"

namespace sim::onewire {

OneWireNetworkSim::OneWireNetworkSim() : lock_(bus_.Lock()), changed_(bus_.Changed()) {}
OneWireNetworkSim::~OneWireNetworkSim() = default;

Coupler& OneWireNetworkSim::AddCoupler(uint64_t serial, Coupler* parent, Device::Line line) {
  return bus_.AddCoupler(serial, parent, line);
}

Thermometer& OneWireNetworkSim::AddThermometer(uint64_t serial, Coupler* parent, Device::Line line) {
  return bus_.AddThermometer(serial, parent, line);
}

AtoDConverter& OneWireNetworkSim::AddConverter(uint64_t serial, Coupler* parent, Device::Line line) {
  return bus_.AddConverter(serial, parent, line);
}

void OneWireNetworkSim::FailAcquires(int count) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  failAcquires_ = count;
}

void OneWireNetworkSim::SetLinkFailed(bool failed) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  linkFailed_ = failed;
}

void OneWireNetworkSim::SetPortNames(std::set<std::string> names) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  portNames_ = std::move(names);
}

void OneWireNetworkSim::HoldTransfers(bool hold) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  held_ = hold;
  Changed();
}

void OneWireNetworkSim::WaitWhileHeld(std::unique_lock<std::recursive_mutex>& lock) {
  if (!held_) return;
  ++counters_.heldCalls;
  Changed();
  changed_.wait(lock, [&] { return !held_; });
}

OneWireNetworkSim::Counters OneWireNetworkSim::GetCounters() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  Counters c = counters_;
  const OneWireBus::Counters wire = bus_.GetCounters();
  c.resets = wire.resets;
  c.strongPullUps = wire.strongPullUps;
  c.convertCommands = wire.convertCommands;
  return c;
}

bool OneWireNetworkSim::IsAcquired(int port) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return acquired_.count(port) != 0;
}

Level OneWireNetworkSim::GetLevel() const { return bus_.GetLevel(); }

bool OneWireNetworkSim::Usable(int port) const { return !linkFailed_ && acquired_.count(port) != 0; }

bool OneWireNetworkSim::Acquire(int port, const std::string& portName) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const bool refused = linkFailed_ || failAcquires_ > 0 ||
                       (!portNames_.empty() && portNames_.count(portName) == 0);
  if (failAcquires_ > 0) --failAcquires_;
  if (refused) {
    ++counters_.failedAcquires;
    Changed();
    return false;
  }
  acquired_.insert(port);
  ++counters_.acquires;
  Changed();
  return true;
}

void OneWireNetworkSim::Release(int port) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (acquired_.erase(port) == 0) return;
  ++counters_.releases;
  if (acquired_.empty()) bus_.SetStrongPullUp(false);
  Changed();
}

OneWireAdapterInterface::ResetResult OneWireNetworkSim::Reset(int port) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  WaitWhileHeld(g);
  if (!Usable(port)) return ResetResult::Failed;
  return bus_.Reset() ? ResetResult::Presence : ResetResult::NoPresence;
}

int OneWireNetworkSim::TouchByte(int port, uint8_t byte) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  WaitWhileHeld(g);
  if (!Usable(port)) return -1;
  int line = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (bus_.Slot((byte >> bit) & 1)) line |= 1 << bit;
  return line;
}

OneWireAdapterInterface::SearchResult OneWireNetworkSim::SearchPass(int port, const uint8_t choose[8],
                                                                    uint8_t rom[8],
                                                                    uint8_t discrepancies[8]) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  WaitWhileHeld(g);
  if (!Usable(port)) return SearchResult::Failed;
  for (int i = 0; i < 8; ++i) rom[i] = discrepancies[i] = 0;
  for (int position = 0; position < 64; ++position) {
    const bool bit = bus_.Slot(true);
    const bool complement = bus_.Slot(true);
    if (bit && complement) return SearchResult::NoResponse;
    bool direction = bit;
    if (!bit && !complement) {
      direction = (choose[position / 8] >> (position % 8)) & 1;
      discrepancies[position / 8] |= static_cast<uint8_t>(1u << (position % 8));
    }
    if (direction) rom[position / 8] |= static_cast<uint8_t>(1u << (position % 8));
    bus_.Slot(direction);
  }
  return SearchResult::Done;
}

bool OneWireNetworkSim::SetLevel(int port, LineLevel level) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  WaitWhileHeld(g);
  if (!Usable(port)) return false;
  bus_.SetStrongPullUp(level == LineLevel::StrongPullUp);
  return true;
}

}  // namespace sim::onewire
