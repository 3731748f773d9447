// OneWireBus: the simulated 1-Wire wire itself, at the level of time slots: a trunk with
// devices on it, DS2409 couplers whose main and aux lines connect the devices below them,
// reset pulses, single time slots and the strong pull-up. Every slot reaches only the
// devices connected at that moment. It knows nothing of any host's driver; adapters
// (the DS2480B simulator, the in-process network) are built on it.
//
// Wire model: a reset pulse resets every connected device that answers and reports a
// presence if there is one. In a slot the host either writes a 0 (pulls the line low)
// or leaves it high (a write-1 or read slot); each connected device may pull it low too;
// the line is the wired-AND. The strong pull-up powers parasite thermometers; a reset or
// slot while it is on ends it first, as an adapter does.
//
// Time: thermometer conversions take their data-sheet time on the clock given at
// construction; without a clock they finish at once.
//
// Thread-safe: one recursive lock serialises the adapters' calls and the test controls
// (the devices' setters take it too).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "sim/onewire/OneWireDevices.h"

namespace sim::onewire {

class OneWireBus {
 public:
  struct Counters {
    int resets = 0;
    int slots = 0;
    int strongPullUps = 0;    // times the line went to the strong pull-up
    int convertCommands = 0;  // a skip ROM followed by convert T (0x44) right after a reset
  };

  // clock (may be null: conversions take no time) outlives the bus.
  explicit OneWireBus(const platform::Clock* clock = nullptr);
  ~OneWireBus();
  OneWireBus(const OneWireBus&) = delete;
  OneWireBus& operator=(const OneWireBus&) = delete;

  // Devices; parent null puts the device on the trunk, else on the coupler's line. The
  // serial gives the ROM id (MakeRom); the bus owns the devices.
  Coupler& AddCoupler(uint64_t serial, Coupler* parent = nullptr, Device::Line line = Device::Line::Main);
  Thermometer& AddThermometer(uint64_t serial, Coupler* parent, Device::Line line = Device::Line::Main);
  AtoDConverter& AddConverter(uint64_t serial, Coupler* parent, Device::Line line = Device::Line::Main);

  // A reset pulse; true when a device answered with a presence pulse.
  bool Reset();
  // One time slot; hostBit false writes a 0. Returns the line's level in the slot.
  bool Slot(bool hostBit);
  void SetStrongPullUp(bool on);
  Level GetLevel() const;

  Counters GetCounters() const;
  // Waits until pred(counters) holds or timeoutMs (real) passes; true when it holds.
  template <class Pred>
  bool WaitFor(Pred pred, int64_t timeoutMs) const {
    std::unique_lock<std::recursive_mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(counters_); });
  }

  const platform::Clock* GetClock() const { return clock_; }
  // For adapters built on the bus that keep state of their own under the same lock.
  std::recursive_mutex& Lock() const { return lock_; }
  std::condition_variable_any& Changed() const { return changed_; }

 private:
  bool Connected(const Device& d) const;
  std::vector<Device*> Participants() const;
  void Normal();  // ends the strong pull-up, lock held

  const platform::Clock* clock_;
  mutable std::recursive_mutex lock_;
  mutable std::condition_variable_any changed_;
  std::vector<std::unique_ptr<Device>> owned_;
  std::vector<Device*> all_;
  Level level_ = Level::Normal;
  Counters counters_;
  // The bytes since the last reset, framed from its slots, for the convert counter.
  int slotInByte_ = 0;
  int byteIndex_ = 0;
  uint8_t byte_ = 0;
  bool skipRomFirst_ = false;
};

}  // namespace sim::onewire
