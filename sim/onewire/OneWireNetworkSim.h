// OneWireNetworkSim: a serial 1-Wire adapter with its network, in-process, behind the
// adapter interface the 1-Wire driver uses (fieldio/OneWireAdapterInterface.h). The
// network is a trunk on the adapter with devices on it; DS2409 couplers on the trunk (or
// further down) connect their main and aux lines, with the devices below them, when
// switched. Every transfer reaches only the devices connected at that moment.
//
// Wire model: a reset pulse resets every connected device that answers and reports
// presence if there is one; TouchByte ANDs the host's byte with what every connected
// device drives (Devices.h); SearchPass runs the 64 bit/complement/direction slots of a
// ROM search; the strong pull-up powers parasite thermometers. Any port may be acquired;
// all acquired ports see the same network.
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
#include "sim/onewire/OneWireDevices.h"

namespace sim::onewire {

class OneWireNetworkSim final : public OneWireAdapterInterface {
 public:
  struct Counters {
    int acquires = 0;        // successful
    int failedAcquires = 0;
    int releases = 0;
    int resets = 0;
    int strongPullUps = 0;   // times the line went to the strong pull-up
    int convertCommands = 0; // convert-temperature bytes (0x44) seen after a skip ROM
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
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(counters_); });
  }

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
  bool Connected(const Device& d) const;
  std::vector<Device*> Participants() const;
  void Changed() { changed_.notify_all(); }

  mutable std::recursive_mutex lock_;
  mutable std::condition_variable_any changed_;
  std::vector<std::unique_ptr<Device>> owned_;
  std::vector<Device*> all_;
  std::set<int> acquired_;
  std::set<std::string> portNames_;
  int failAcquires_ = 0;
  bool linkFailed_ = false;
  bool held_ = false;
  Level level_ = Level::Normal;
  Counters counters_;
  // Watches the host's bytes for skip ROM followed by convert T, for the counter.
  int lastByte_ = -1;
  bool afterReset_ = false;
};

}  // namespace sim::onewire
