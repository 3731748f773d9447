#include "sim/onewire/OneWireNetworkSim.h"

namespace sim::onewire {

OneWireNetworkSim::OneWireNetworkSim() = default;
OneWireNetworkSim::~OneWireNetworkSim() = default;

Coupler& OneWireNetworkSim::AddCoupler(uint64_t serial, Coupler* parent, Device::Line line) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto d = std::make_unique<Coupler>(lock_, MakeRom(0x1F, serial), parent, line, &all_);
  Coupler& ref = *d;
  all_.push_back(d.get());
  owned_.push_back(std::move(d));
  return ref;
}

Thermometer& OneWireNetworkSim::AddThermometer(uint64_t serial, Coupler* parent, Device::Line line) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto d = std::make_unique<Thermometer>(lock_, MakeRom(0x22, serial), parent, line);
  Thermometer& ref = *d;
  all_.push_back(d.get());
  owned_.push_back(std::move(d));
  return ref;
}

AtoDConverter& OneWireNetworkSim::AddConverter(uint64_t serial, Coupler* parent, Device::Line line) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto d = std::make_unique<AtoDConverter>(lock_, MakeRom(0x20, serial), parent, line);
  AtoDConverter& ref = *d;
  all_.push_back(d.get());
  owned_.push_back(std::move(d));
  return ref;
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
  return counters_;
}

bool OneWireNetworkSim::IsAcquired(int port) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return acquired_.count(port) != 0;
}

Level OneWireNetworkSim::GetLevel() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return level_;
}

bool OneWireNetworkSim::Usable(int port) const { return !linkFailed_ && acquired_.count(port) != 0; }

bool OneWireNetworkSim::Connected(const Device& d) const {
  const Coupler* p = d.Parent();
  Device::Line line = d.ParentLine();
  while (p != nullptr) {
    if (!p->LineOn(line)) return false;
    line = p->ParentLine();
    p = p->Parent();
  }
  return true;
}

std::vector<Device*> OneWireNetworkSim::Participants() const {
  std::vector<Device*> out;
  for (Device* d : all_)
    if (d->Answers() && Connected(*d)) out.push_back(d);
  return out;
}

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
  if (acquired_.empty() && level_ == Level::StrongPullUp) {
    level_ = Level::Normal;
    for (Device* d : Participants()) d->OnLevel(Level::Normal);
  }
  Changed();
}

OneWireAdapterInterface::ResetResult OneWireNetworkSim::Reset(int port) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  WaitWhileHeld(g);
  if (!Usable(port)) return ResetResult::Failed;
  if (level_ == Level::StrongPullUp) {  // a reset pulse ends the pull-up
    level_ = Level::Normal;
    for (Device* d : Participants()) d->OnLevel(Level::Normal);
  }
  bool presence = false;
  for (Device* d : Participants()) {
    d->OnReset();
    presence = true;
  }
  ++counters_.resets;
  afterReset_ = true;
  lastByte_ = -1;
  Changed();
  return presence ? ResetResult::Presence : ResetResult::NoPresence;
}

int OneWireNetworkSim::TouchByte(int port, uint8_t byte) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  WaitWhileHeld(g);
  if (!Usable(port)) return -1;
  const std::vector<Device*> devices = Participants();
  uint8_t line = byte;
  for (Device* d : devices) line &= d->Drive();
  for (Device* d : devices) d->Receive(line);
  if (afterReset_) {
    if (lastByte_ == 0xCC && line == 0x44) {
      ++counters_.convertCommands;
      Changed();
    }
    if (lastByte_ == -1 && line == 0xCC) {
      lastByte_ = 0xCC;
    } else {
      afterReset_ = false;
      lastByte_ = -1;
    }
  }
  return line;
}

OneWireAdapterInterface::SearchResult OneWireNetworkSim::SearchPass(int port, const uint8_t choose[8],
                                                                    uint8_t rom[8],
                                                                    uint8_t discrepancies[8]) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  WaitWhileHeld(g);
  if (!Usable(port)) return SearchResult::Failed;
  afterReset_ = false;
  for (int i = 0; i < 8; ++i) rom[i] = discrepancies[i] = 0;
  std::vector<Device*> devices;
  for (Device* d : Participants())
    if (d->Searching()) devices.push_back(d);
  for (int position = 0; position < 64; ++position) {
    bool bit = true, complement = true;  // wired-AND of the devices' slots
    for (Device* d : devices) {
      const bool b = d->SearchBit(position);
      bit = bit && b;
      complement = complement && !b;
    }
    if (bit && complement) {
      for (Device* d : devices) d->Disconnect();
      return SearchResult::NoResponse;
    }
    bool direction = bit;
    if (!bit && !complement) {
      direction = (choose[position / 8] >> (position % 8)) & 1;
      discrepancies[position / 8] |= static_cast<uint8_t>(1u << (position % 8));
    }
    if (direction) rom[position / 8] |= static_cast<uint8_t>(1u << (position % 8));
    std::vector<Device*> staying;
    for (Device* d : devices) {
      d->SearchWritten(position, direction);
      if (d->SearchBit(position) == direction) staying.push_back(d);
    }
    devices.swap(staying);
  }
  return SearchResult::Done;
}

bool OneWireNetworkSim::SetLevel(int port, LineLevel level) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  WaitWhileHeld(g);
  if (!Usable(port)) return false;
  const Level next = level == LineLevel::StrongPullUp ? Level::StrongPullUp : Level::Normal;
  if (next == level_) return true;
  level_ = next;
  for (Device* d : Participants()) d->OnLevel(next);
  if (next == Level::StrongPullUp) ++counters_.strongPullUps;
  afterReset_ = false;
  Changed();
  return true;
}

}  // namespace sim::onewire
