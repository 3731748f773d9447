// CanTestBench: what a test of the CAN classes needs, for tests only (header-only): the
// test environment (registry, clock, logs), a named virtual bus that the manager's
// "ApplicationName" selects, the registry settings of CAN nodes in the predefined
// connection set, a watching station that records every frame, and bounded waits.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "platform/Waitable.h"

class CanTestBench {
 public:
  explicit CanTestBench(std::string busName)
      : busName_(std::move(busName)), bus_(VirtualCanBus::Named(busName_)), watcher_(bus_->Attach("watcher", 100000)) {}

  TestEnvironment& Env() { return env_; }
  VirtualCanBus& Bus() { return *bus_; }
  std::unique_ptr<CanTransportInterface> Attach(const std::string& name) { return bus_->Attach(name); }
  std::string ApplicationName() const { return "virtual:" + busName_; }

  // "ApplicationName" and "Bitrate" of the CAN key.
  void ConfigureBus(uint32_t bitrate = 500) {
    RegistryAccess r;
    r.WriteString(CanBusManager::kCanKey, "ApplicationName", ApplicationName());
    r.WriteDword(CanBusManager::kCanKey, "Bitrate", bitrate);
  }
  // SDO client 1 and the given PDOs of a node, with the predefined identifiers.
  void ConfigureNode(int node, std::vector<int> txPdos = {1}, std::vector<int> rxPdos = {1}, bool sdo = true) {
    RegistryAccess r;
    const std::string key = std::string(CanBusManager::kCanKey) + "\\Node" + std::to_string(node);
    if (sdo) {
      r.WriteDword(key, "rxSdo1", 0x580u + static_cast<uint32_t>(node));
      r.WriteDword(key, "txSdo1", 0x600u + static_cast<uint32_t>(node));
    }
    for (int i : txPdos)
      r.WriteDword(key + "\\txPdo" + std::to_string(i) + "\\", "id", 0x180u + 0x100u * static_cast<uint32_t>(i - 1) + static_cast<uint32_t>(node));
    for (int i : rxPdos)
      r.WriteDword(key + "\\rxPdo" + std::to_string(i) + "\\", "id", 0x200u + 0x100u * static_cast<uint32_t>(i - 1) + static_cast<uint32_t>(node));
  }
  void SetCanDword(const std::string& name, uint32_t value) {
    RegistryAccess().WriteDword(CanBusManager::kCanKey, name, value);
  }

  // Every frame the watcher has seen since the last call (or since construction).
  std::vector<CanFrame> Frames() {
    CanFrame f;
    while (watcher_->TryReceive(f)) seen_.push_back(f);
    std::vector<CanFrame> out;
    out.swap(seen_);
    return out;
  }
  // Frames with one identifier, in order (others are dropped from the record).
  std::vector<CanFrame> FramesWithId(uint32_t id) {
    std::vector<CanFrame> out;
    for (const CanFrame& f : Frames())
      if (f.id == id) out.push_back(f);
    return out;
  }
  // Waits until count frames with the identifier have been seen; returns them (all seen
  // frames of other identifiers are dropped).
  std::vector<CanFrame> WaitFrames(uint32_t id, size_t count, int ms = 3000) {
    std::vector<CanFrame> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      CanFrame f;
      if (watcher_->TryReceive(f)) {
        if (f.id == id) out.push_back(f);
      } else {
        platform::WaitOne(watcher_->Readable(), 5, false);
      }
    }
    return out;
  }

  static bool WaitFor(const std::function<bool()>& pred, int ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      platform::SleepMs(1, false);
    }
    return true;
  }

 private:
  TestEnvironment env_;
  std::string busName_;
  std::shared_ptr<VirtualCanBus> bus_;
  std::unique_ptr<CanTransportInterface> watcher_;
  std::vector<CanFrame> seen_;
};
