// SimulatedMachine: what orvix-sim hands Orvix's machines besides the world's cards and
// boards: the Interbus controller board with its ring (sim/interbus), served on the
// socket of the process's Interbus drivers, so that every engine reaches it through the
// real master, its modules and motors. On the ring:
// - the plant behind the input and output modules: pins follow their valves, the
//   cooler's "NotError" its power, each vacuum zone's and the flatbed's vacuum sensor
//   their pump, the cover switch as the operator leaves it, the liquid level full, the
//   lens at 25 degrees;
// - one servo drive for each head axis whose motor record (IO-Config\Heads\<head>\MotorX,
//   MotorY) is an Interbus motor, at its "NodeIn" and "NodeOut" words; the world moves
//   those axes as the drives are told (ServoAxisDrive). The drives start referenced,
//   enabled and with their power stage off, as a machine's drives after a restart.
// The wire places are those of the default machine's I/O configuration
// (resources/default-machine.reg).
//
// Drive faults for a run: DriveFaults names axes ("FirstHead.MotorY") whose drive is left
// without enable (its power stage refuses to move: "unpowered") or without reference
// ("unreferenced"); the drive answers a move with its own error then.
//
// Threads: the plant runs on a thread of its own on the process clock, the controller on
// its service thread. Build it after the world's runner started (the plant keeps the
// clock it finds) and end it after the program's threads ended.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fieldio/MemoryFieldBus.h"
#include "machine/MachineOptions.h"
#include "sim/interbus/InterbusControllerSim.h"
#include "sim/plant/Plant.h"
#include "sim/world/ServoAxisDrive.h"
#include "sim/world/SimWorld.h"

namespace sim::world {

class SimulatedMachine {
 public:
  enum class DriveFault { None, Unpowered, Unreferenced };
  // Axis ("FirstHead.MotorX") to its fault.
  using DriveFaults = std::map<std::string, DriveFault>;
  // "FirstHead.MotorY=unpowered,SecondHead.MotorX=unreferenced"; false (why in *error)
  // for anything else.
  static bool ParseDriveFaults(const std::string& text, DriveFaults& out, std::string* error);

  // The operator's cover switch: closed unless coverOpen. Throws std::runtime_error when
  // the controller cannot listen.
  SimulatedMachine(SimWorld& world, bool coverOpen = false, const DriveFaults& faults = {});
  // Gives the axes back to the world's own drives, stops the controller and restores the
  // process's Interbus drivers for masters built later.
  ~SimulatedMachine();
  SimulatedMachine(const SimulatedMachine&) = delete;
  SimulatedMachine& operator=(const SimulatedMachine&) = delete;

  // The options of every machine Init builds.
  MachineOptions Options();
  // The plant's side of the ring's input and output modules.
  MemoryFieldBus& Bus() { return *bus_; }
  sim::Plant& Plant() { return *plant_; }
  interbus_sim::InterbusControllerSim& Controller() { return *controller_; }
  // The servo of an axis ("FirstHead.MotorY"); null when the axis has none on the ring.
  std::shared_ptr<interbus_sim::SimServoDrive> Servo(const std::string& axis) const;
  // Bounds every servo's command record (SimServoDrive::LimitRecords).
  void LimitServoRecords(size_t commands);

 private:
  struct AxisBinding {
    int head;
    SimWorld::AxisName name;
    std::unique_ptr<ServoAxisDrive> drive;
  };

  SimWorld& world_;
  std::shared_ptr<MemoryFieldBus> bus_;
  std::unique_ptr<sim::Plant> plant_;
  std::unique_ptr<sim::PlantRunner> runner_;
  std::unique_ptr<interbus_sim::InterbusControllerSim> controller_;
  std::map<std::string, std::shared_ptr<interbus_sim::SimServoDrive>> servos_;
  std::vector<AxisBinding> axes_;
};

}  // namespace sim::world
