// SimulatedMachine: what orvix-sim hands Orvix's machines besides the world's cards and
// boards: every engine's Interbus is one memory bus whose inputs follow the outputs
// through a plant (pins follow their valves, the cooler's "NotError" its power, each
// vacuum zone's and the flatbed's vacuum sensor their pump, the cover switch as the
// operator leaves it, the liquid level full), and each head, and the motor test
// machine, drives the world's X and Y axes. The wire places are those of the default
// machine's I/O configuration (resources/default-machine.reg).
//
// Threads: the plant runs on a thread of its own on the process clock. Build it after
// the world's runner started (the plant keeps the clock it finds) and end it after the
// program's threads ended.
#pragma once
#include <memory>

#include "fieldio/MemoryFieldBus.h"
#include "machine/MachineOptions.h"
#include "sim/plant/Plant.h"
#include "sim/world/SimWorld.h"

namespace sim::world {

class SimulatedMachine {
 public:
  // The operator's cover switch: closed unless coverOpen.
  SimulatedMachine(SimWorld& world, bool coverOpen = false);
  // Restores the process's own buses for engines built later.
  ~SimulatedMachine();
  SimulatedMachine(const SimulatedMachine&) = delete;
  SimulatedMachine& operator=(const SimulatedMachine&) = delete;

  // The options of every machine Init builds.
  MachineOptions Options();
  MemoryFieldBus& Bus() { return *bus_; }
  sim::Plant& Plant() { return *plant_; }

 private:
  SimWorld& world_;
  std::shared_ptr<MemoryFieldBus> bus_;
  std::unique_ptr<sim::Plant> plant_;
  std::unique_ptr<sim::PlantRunner> runner_;
};

}  // namespace sim::world
