#include "sim/world/SimulatedMachine.h"

#include <string>

#include "app/Error.h"
#include "fieldio/IOEngine.h"
#include "heads/ScrollingExposureHead.h"
#include "machine/Flatbed.h"

namespace sim::world {

namespace {

// The default machine's wire places (node, bit).
constexpr WireBit kLiquidLevel{32, 1};
constexpr WireBit kCoolerNotError{32, 2};
constexpr WireBit kCoolerPower{40, 1};
constexpr WireBit kPinChecker[] = {{5, 1}, {5, 2}};
constexpr WireBit kPinValve[] = {{6, 1}, {6, 2}};
constexpr WireBit kZoneValve[] = {{3, 1}, {3, 2}, {3, 3}};
constexpr WireBit kZoneVacuum[] = {{4, 1}, {4, 2}, {4, 3}};
constexpr WireBit kVacuumPump{0, 1};
constexpr WireBit kVacuumOk{1, 1};
constexpr CoverWires kCover{{10, 2}, {10, 3}, {10, 4}, {10, 1}, {20, 2}, {20, 3}};

constexpr int64_t kPinMoveMs = 300;
constexpr int64_t kCoolerReadyMs = 200;
constexpr int64_t kVacuumMs = 300;
constexpr int64_t kCoverTravelMs = 2000;
constexpr int64_t kCoverSwitchMs = 100;

}  // namespace

SimulatedMachine::SimulatedMachine(SimWorld& world, bool coverOpen)
    : world_(world), bus_(std::make_shared<MemoryFieldBus>("Interbus")) {
  plant_ = std::make_unique<sim::Plant>(*bus_);
  for (size_t pin = 0; pin < std::size(kPinValve); ++pin)
    AddPinRule(*plant_, kPinValve[pin], kPinChecker[pin], kPinMoveMs);
  AddCoolerRule(*plant_, kCoolerPower, kCoolerNotError, kCoolerReadyMs);
  for (size_t zone = 0; zone < std::size(kZoneValve); ++zone)
    plant_->Follow(kZoneVacuum[zone], Plant::Output(kZoneValve[zone]), kVacuumMs);
  plant_->Follow(kVacuumOk, Plant::Output(kVacuumPump), kVacuumMs);
  AddCoverRules(*plant_, kCover, kCoverTravelMs, kCoverSwitchMs);
  // A machine without cover drive: the switch is where the operator left it.
  plant_->Force(kCover.coverSwitch, !coverOpen);
  plant_->Force(kLiquidLevel, true);
  plant_->Step();
  runner_ = std::make_unique<sim::PlantRunner>(*plant_);

  std::shared_ptr<MemoryFieldBus> bus = bus_;
  IOEngine::SetBusFactory([bus] {
    FieldBuses buses = IOEngine::ProcessBuses();
    buses.interbus = bus;
    return buses;
  });
}

SimulatedMachine::~SimulatedMachine() {
  IOEngine::SetBusFactory({});
  runner_.reset();
}

MachineOptions SimulatedMachine::Options() {
  MachineOptions options;
  SimWorld* world = &world_;
  options.head = [world](const MachineHeadContext& c) {
    if (c.index < 0 || c.index >= world->Heads())
      throw Error(Error::FATAL, 10000, -1, "The simulated machine has no head %d", c.index + 1);
    ScrollingHeadParts parts;
    parts.setPosJudge = c.setPosJudge;
    parts.imageJudge = c.imageJudge;
    parts.seams.machine = c.ports;
    const int head = c.index;
    parts.seams.installMotor = [world, head](const std::string& axis, const std::string&) -> MotorXYInterface* {
      return axis == "MotorX" ? &world->DriveX(head) : &world->DriveY(head);
    };
    return std::make_unique<ScrollingExposureHead>(c.index, c.engine, c.flatbed, c.supply, parts);
  };
  // The motor test machine's axes: first X, first Y, second Y.
  options.installMotor = [world](IOEngine&, const std::string& name, const std::string& path) -> MotorXYInterface* {
    const int head = path.find("SecondHead") != std::string::npos && world->Heads() > 1 ? 1 : 0;
    return name == "MotorX" ? &world->DriveX(head) : &world->DriveY(head);
  };
  return options;
}

}  // namespace sim::world
