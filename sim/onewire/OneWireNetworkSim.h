// OneWireNetworkSim: a serial 1-Wire adapter with its network, in-process, behind the
// adapter interface the 1-Wire driver uses (fieldio/OneWireAdapterInterface.h), for
// tests that need no serial line. The network is a OneWireBus (its wire model);
// TouchByte runs eight time slots, SearchPass the 64 bit/complement/direction triplets of
// a ROM search, SetLevel the strong pull-up. Any port may be acquired; all acquired ports
// see the same network. Its bus has no clock: conversions take no time here.
//
// Test controls: devices can go silent or send bad check bytes (Device::SetFault), the
// adapter can refuse the next acquisitions or fail every call (link lost), and counters
// with a bounded wait let tests follow the host without sleeping.
//
// Thread-safe: one lock serialises the host's calls and the test controls.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "fieldio/onewire/OneWireAdapterInterface.h"
#include "sim/onewire/OneWireBus.h"

namespace sim::onewire {

class OneWireNetworkSim final : public OneWireAdapterInterface {
 public:
  struct Counters {
    int acquires = 0;        // successful
    int failedAcquires = 0;
    int releases = 0;
    int resets = 0;          // the bus's
    int strongPullUps = 0;   // the bus's: times the line went to the strong pull-up
    int convertCommands = 0; // the bus's: convert-temperature bytes (0x44) after a skip ROM
    int heldCalls = 0;       // host calls that waited while transfers were held
  };

  OneWireNetworkSim();
  ~OneWireNetworkSim() override;
  OneWireNetworkSim(const OneWireNetworkSim&) = delete;
  OneWireNetworkSim& operator=(const OneWireNetworkSim&) = delete;

  // Devices; parent null puts the device on the trunk, else on the coupler's line.
  // The serial gives the ROM id (MakeRom); the network owns the devices.
  Coupler& AddCoupler(uint64_t serial, Coupler* parent = nullptr, Device::Line line = Device::Line::Main);
  Thermometer& AddThermometer(uint64_t serial, Coupler* parent, Device::Line line = Device::Line::Main);
  AtoDConverter& AddConverter(uint64_t serial, Coupler* parent, Device::Line line = Device::Line::Main);

  // The next `count` acquisitions fail (the port does not open).
  void FailAcquires(int count);
  // Every call of the host fails while set (the adapter lost its link); acquiring fails too.
  void SetLinkFailed(bool failed);
  // Port names that may be opened; empty (the default) accepts any.
  void SetPortNames(std::set<std::string> names);
  // While held, every reset, transfer, search pass and level change of the host waits
  // (an adapter that hangs); releasing lets them go on.
  void HoldTransfers(bool hold);

  Counters GetCounters() const;
  bool IsAcquired(int port) const;
  Level GetLevel() const;
  // Waits until pred(counters) holds or timeoutMs passes; true when it holds.
  template <class Pred>
  bool WaitFor(Pred pred, int64_t timeoutMs) const {
    std::unique_lock<std::recursive_mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(GetCounters()); });
  }
  OneWireBus& Bus() { return bus_; }

  // OneWireAdapterInterface.
  bool Acquire(int port, const std::string& portName) override;
  void Release(int port) override;
  ResetResult Reset(int port) override;
  int TouchByte(int port, uint8_t byte) override;
  SearchResult SearchPass(int port, const uint8_t choose[8], uint8_t rom[8],
                          uint8_t discrepancies[8]) override;
  bool SetLevel(int port, LineLevel level) override;

 private:
  bool Usable(int port) const;  // lock held
  void WaitWhileHeld(std::unique_lock<std::recursive_mutex>& lock);
  void Changed() { changed_.notify_all(); }

  OneWireBus bus_;
  std::recursive_mutex& lock_;  // the bus's
  std::condition_variable_any& changed_;
  std::set<int> acquired_;
  std::set<std::string> portNames_;
  int failAcquires_ = 0;
  bool linkFailed_ = false;
  bool held_ = false;
  Counters counters_;  // the adapter's own; the bus keeps the wire's
};

}  // namespace sim::onewire
