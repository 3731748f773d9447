// MachineTypesBench: the machine types built by a factory from a test registry, on an
// Interbus memory bus whose inputs follow the outputs through a sim/plant (pins follow
// their valves, the cooler's "NotError" its power, the motorised cover its drive), with
// real scrolling heads on simulated drives and the process clock a ManualClock that a
// ticker of the bench moves by kTickMs about every real millisecond, stepping the plant
// and the test's tick hook after each move; every wait of the machine and the heads
// follows it (header-only, tests only).
//
// Wire places: those of MachineRegistry and FlatbedRegistry; the cover takes 2000 ms
// from limit to limit. The cover switch starts open; Close() holds it closed (the
// operator's cover of a machine without drive). The motor test machine's three axes
// are the drives 4..6 unless a test sets motorMaker.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
#include <string>

#include "app/JobQueue.h"
#include "app/MachineFactory.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/can/CanBusManager.h"
#include "heads/ScrollingExposureHead.h"
#include "machine/AutomationMakers.h"
#include "machine/Flatbed.h"
#include "machine/MachineTypes.h"
#include "platform/DrivePacer.h"
#include "tests/support/MotorDriveSim.h"
#include "sim/plant/Plant.h"
#include "tests/support/MachineRegistry.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/ScrollingHeadRegistry.h"
#include "tests/support/TestEnvironment.h"

namespace machinetest {

inline constexpr sim::WireBit kCoverSwitch{10, 1};
inline constexpr sim::WireBit kCoverOpenLimit{10, 2};
inline constexpr sim::WireBit kCoverCloseLimit{10, 3};
inline constexpr sim::WireBit kCoverLock{20, 1};
inline constexpr sim::WireBit kLiquidLevel{kCoolerInNode, 1};
inline constexpr sim::WireBit kCoolerPower{kCoolerOutNode, 1};
inline constexpr int64_t kCoverTravelMs = 2000;
inline constexpr int64_t kTickMs = 50;

class MachineTypesBench {
 public:
  // The registry of the bench's wire places; a test that imports its own registry
  // passes ownRegistry false.
  explicit MachineTypesBench(uint32_t automationType = 0, bool ownRegistry = true) {
    if (ownRegistry) {
      WriteScrollingHead(0);
      WriteScrollingHead(1, 795000);
      WriteMachineParts();
      WriteRequiredValues();
      RegistryAccess().WriteDword(Root() + "Automation\\", "AutomationType", automationType);
    }
    for (auto& d : drives) d.SetCalibrated(true);
    bus->SetInput(kLiquidLevel.node, kLiquidLevel.bit, true);
    sim::AddCoverRules(plant, sim::CoverWires{kCoverOpenLimit, kCoverCloseLimit, {10, 4}, kCoverSwitch, {20, 2}, {20, 3}},
                       kCoverTravelMs, 100);
    sim::AddCoolerRule(plant, kCoolerPower, {kCoolerInNode, 2}, 200);
    for (int pin = 0; pin < 2; ++pin)
      sim::AddPinRule(plant, {flatbedtest::kPinValveNode, pin + 1}, {flatbedtest::kCheckerNode, pin + 1}, 300);
    plant.Step();
    RegisterMachineTypes(factory, [this] { return Options(); });
    ticker_ = std::thread([this] {
      while (!stop_.load()) {
        env.Clock().Advance(kTickMs);
        plant.Step();
        {
          std::lock_guard lock(hookMutex_);
          if (onTick_) onTick_(env.Clock().NowMs());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~MachineTypesBench() { StopClock(); }
  MachineTypesBench(const MachineTypesBench&) = delete;
  MachineTypesBench& operator=(const MachineTypesBench&) = delete;

  // Ends the ticker; call after the last machine is gone at the latest.
  void StopClock() {
    stop_ = true;
    if (ticker_.joinable()) ticker_.join();
  }
  // Runs on the ticker after each move of the clock (null: nothing).
  void OnTick(std::function<void(int64_t nowMs)> hook) {
    std::lock_guard lock(hookMutex_);
    onTick_ = std::move(hook);
  }

  MachineOptions Options() {
    MachineOptions options;
    options.engine = [this](bool) { return std::make_unique<IOEngine>(FieldBuses{bus, nullptr}); };
    options.pacer = &pacer;
    options.threadEndMs = 2000;
    options.shutdownWaitChecks = 1;
    options.automations = &automations;
    options.head = machinetest::SimulatedHeadMaker(headPacer, idleCan, drives.data());
    options.installMotor = [this](IOEngine& engine, const std::string& name,
                                  const std::string& path) -> MotorXYInterface* {
      if (motorMaker) return motorMaker(engine, name, path);
      return &drives[4 + (name == "MotorX" ? 0 : path.find("Second") != std::string::npos ? 2 : 1)];
    };
    return options;
  }

  // The machine the factory builds for the pair, as the GUI's Init asks for it.
  std::unique_ptr<MachineInterface> Build(int32_t machineType, int32_t automationType) {
    return factory.Build(machineType, automationType, true, queue);
  }

  // The operator's cover of a machine without drive: closed until Open.
  void Close() { plant.Force(kCoverSwitch, true); }
  void Open() { plant.Force(kCoverSwitch, false); }
  bool Out(sim::WireBit bit) const { return bus->GetOutput(bit.node, bit.bit); }
  int64_t Now() { return env.Clock().NowMs(); }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  sim::Plant plant{*bus, env.Clock()};
  ManualPacer pacer{env.Clock(), ManualPacer::Mode::Follow};
  ManualPacer headPacer{env.Clock(), ManualPacer::Mode::Follow};
  CanBusManager idleCan;
  std::array<MotorDriveSim, 7> drives;
  std::function<MotorXYInterface*(IOEngine&, const std::string&, const std::string&)> motorMaker;
  JobQueue queue;
  // The automation makers of the machines built here (a test registers its fakes).
  AutomationMakers automations;
  MachineFactory factory;

 private:
  std::mutex hookMutex_;
  std::function<void(int64_t)> onTick_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;  // last: it uses everything above
};

}  // namespace machinetest
