#include "sim/onewire/OneWireBus.h"

namespace sim::onewire {

OneWireBus::OneWireBus(const platform::Clock* clock) : clock_(clock) {}
OneWireBus::~OneWireBus() = default;

Coupler& OneWireBus::AddCoupler(uint64_t serial, Coupler* parent, Device::Line line) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto d = std::make_unique<Coupler>(lock_, MakeRom(0x1F, serial), parent, line, &all_);
  Coupler& ref = *d;
  all_.push_back(d.get());
  owned_.push_back(std::move(d));
  return ref;
}

Thermometer& OneWireBus::AddThermometer(uint64_t serial, Coupler* parent, Device::Line line) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto d = std::make_unique<Thermometer>(lock_, MakeRom(0x22, serial), parent, line, clock_);
  Thermometer& ref = *d;
  all_.push_back(d.get());
  owned_.push_back(std::move(d));
  return ref;
}

AtoDConverter& OneWireBus::AddConverter(uint64_t serial, Coupler* parent, Device::Line line) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto d = std::make_unique<AtoDConverter>(lock_, MakeRom(0x20, serial), parent, line);
  AtoDConverter& ref = *d;
  all_.push_back(d.get());
  owned_.push_back(std::move(d));
  return ref;
}

bool OneWireBus::Connected(const Device& d) const {
  const Coupler* p = d.Parent();
  Device::Line line = d.ParentLine();
  while (p != nullptr) {
    if (!p->LineOn(line)) return false;
    line = p->ParentLine();
    p = p->Parent();
  }
  return true;
}

std::vector<Device*> OneWireBus::Participants() const {
  std::vector<Device*> out;
  for (Device* d : all_)
    if (d->Answers() && Connected(*d)) out.push_back(d);
  return out;
}

void OneWireBus::Normal() {
  if (level_ != Level::StrongPullUp) return;
  level_ = Level::Normal;
  for (Device* d : Participants()) d->OnLevel(Level::Normal);
}

Level OneWireBus::GetLevel() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return level_;
}

OneWireBus::Counters OneWireBus::GetCounters() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return counters_;
}

bool OneWireBus::Reset() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  Normal();
  bool presence = false;
  for (Device* d : Participants()) {
    d->OnReset();
    presence = true;
  }
  ++counters_.resets;
  slotInByte_ = byteIndex_ = 0;
  byte_ = 0;
  skipRomFirst_ = false;
  changed_.notify_all();
  return presence;
}

bool OneWireBus::Slot(bool hostBit) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  Normal();
  const std::vector<Device*> devices = Participants();
  bool line = hostBit;
  for (Device* d : devices) line = d->SlotDrive() && line;
  for (Device* d : devices) d->SlotSeen(line);
  ++counters_.slots;
  if (line) byte_ = static_cast<uint8_t>(byte_ | (1u << slotInByte_));
  if (++slotInByte_ == 8) {
    if (byteIndex_ == 0) skipRomFirst_ = byte_ == 0xCC;
    if (byteIndex_ == 1 && skipRomFirst_ && byte_ == 0x44) {
      ++counters_.convertCommands;
      changed_.notify_all();
    }
    ++byteIndex_;
    slotInByte_ = 0;
    byte_ = 0;
  }
  return line;
}

void OneWireBus::SetStrongPullUp(bool on) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!on) return Normal();
  if (level_ == Level::StrongPullUp) return;
  level_ = Level::StrongPullUp;
  for (Device* d : Participants()) d->OnLevel(Level::StrongPullUp);
  ++counters_.strongPullUps;
  changed_.notify_all();
}

}  // namespace sim::onewire
