#include "sim/world/SimulatedMachine.h"

#include <set>
#include <stdexcept>
#include <string>

#include "app/Error.h"
#include "app/IOConfigRecords.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/interbus/InterbusFactory.h"
#include "heads/ScrollingExposureHead.h"
#include "machine/Flatbed.h"
#include "platform/Path.h"
#include "sim/interbus/InterbusSimWire.h"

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
// The first head's lens sensor (PT 100, hundredths of a degree).
constexpr int32_t kLensTemperatureNode = 3;
constexpr uint16_t kLensTemperature = 2500;

constexpr int64_t kPinMoveMs = 300;
constexpr int64_t kCoolerReadyMs = 200;
constexpr int64_t kVacuumMs = 300;
constexpr int64_t kCoverTravelMs = 2000;
constexpr int64_t kCoverSwitchMs = 100;

constexpr int kWords = static_cast<int>(interbus_sim::kImageBytes / 2);
constexpr int kServoWords = 4;
// A drive's maximum speed: axis speed 6000 (100 mm/s) at scale 1.
constexpr double kMaximumAxisSpeed = 6000.0;
constexpr double kSpeedUnit = 546.133;

const char* const kHeadNames[] = {"FirstHead", "SecondHead"};

// The plant behind the ring's input and output modules: every word that no drive holds is
// the plant's wire word of the same node (bit 1 the word's lowest bit, as the modules
// read and write it).
class PlantModules final : public interbus_sim::SimBusDevice {
 public:
  PlantModules(MemoryFieldBus& wire, std::set<int> inputsTaken, std::set<int> outputsTaken)
      : wire_(wire), inputsTaken_(std::move(inputsTaken)), outputsTaken_(std::move(outputsTaken)) {}

  void OnOutputs(const uint8_t* outputs, int64_t) override {
    for (int w = 0; w < kWords; ++w)
      if (outputsTaken_.count(w) == 0) wire_.WriteOutputWord(w, interbus_sim::GetU16(outputs + 2 * w));
  }
  void UpdateInputs(uint8_t* inputs, int64_t) override {
    for (int w = 0; w < kWords; ++w) {
      if (inputsTaken_.count(w) != 0) continue;
      const uint16_t value = wire_.ReadInputWord(w);
      inputs[2 * w] = static_cast<uint8_t>(value >> 8);
      inputs[2 * w + 1] = static_cast<uint8_t>(value);
    }
  }

 private:
  MemoryFieldBus& wire_;
  const std::set<int> inputsTaken_;
  const std::set<int> outputsTaken_;
};

void AddBlock(std::set<int>& words, int first) {
  for (int w = first; w < first + kServoWords; ++w) words.insert(w);
}

}  // namespace

bool SimulatedMachine::ParseDriveFaults(const std::string& text, DriveFaults& out, std::string* error) {
  out.clear();
  if (text.empty()) return true;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const size_t equals = item.find('=');
    const std::string axis = item.substr(0, equals);
    const std::string fault = equals == std::string::npos ? "" : item.substr(equals + 1);
    const bool axisKnown = axis == "FirstHead.MotorX" || axis == "FirstHead.MotorY" ||
                           axis == "SecondHead.MotorX" || axis == "SecondHead.MotorY";
    if (!axisKnown || (fault != "unpowered" && fault != "unreferenced")) {
      if (error != nullptr) *error = "\"" + item + "\" is not <head>.Motor<X|Y>=unpowered|unreferenced";
      out.clear();
      return false;
    }
    out[axis] = fault == "unpowered" ? DriveFault::Unpowered : DriveFault::Unreferenced;
    at = end + 1;
  }
  return true;
}

SimulatedMachine::SimulatedMachine(SimWorld& world, bool coverOpen, const DriveFaults& faults)
    : world_(world), bus_(std::make_shared<MemoryFieldBus>("Interbus")) {
  bus_->Open("");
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
  bus_->SetInputWord(kLensTemperatureNode, kLensTemperature);
  plant_->Step();
  runner_ = std::make_unique<sim::PlantRunner>(*plant_);

  // The controller on the socket the process's masters use.
  const std::string socketPath = InterbusDrivers::DefaultSocketPath();
  const size_t slash = socketPath.rfind('/');
  if (slash != std::string::npos && slash > 0) platform::MakeDirectories(socketPath.substr(0, slash));
  interbus_sim::InterbusControllerSim::Options options;
  options.socketPath = socketPath;
  std::string error;
  controller_ = interbus_sim::InterbusControllerSim::Start(options, &error);
  if (!controller_) throw std::runtime_error("the Interbus controller does not start: " + error);

  // A drive for each head axis the registry puts on the ring.
  std::set<int> inputsTaken;
  std::set<int> outputsTaken;
  RegistryAccess registry;
  for (int head = 0; head < world.Heads(); ++head) {
    const std::string path = std::string("Heads\\") + kHeadNames[head];
    for (const char* axisName : {"MotorX", "MotorY"}) {
      MOTORCONFIG motor;
      if (!registry.ReadMotorConfig(std::string(IOEngine::kIOConfigKey) + path + "\\", axisName, motor) || motor.version != 0) continue;
      const std::string axis = std::string(kHeadNames[head]) + "." + axisName;
      std::shared_ptr<interbus_sim::SimServoDrive> servo = controller_->AddServoDrive(motor.nodeIn, motor.nodeOut);
      const int32_t scale = motor.scale == 2 || motor.scale == 4 ? motor.scale : 1;
      servo->SetMaximumSpeed(static_cast<int32_t>(kMaximumAxisSpeed * kSpeedUnit * scale));
      const auto fault = faults.find(axis);
      const DriveFault f = fault == faults.end() ? DriveFault::None : fault->second;
      servo->SetCalibrated(f != DriveFault::Unreferenced);
      servo->SetEnabled(f != DriveFault::Unpowered);
      AddBlock(inputsTaken, motor.nodeIn);
      AddBlock(outputsTaken, motor.nodeOut);
      servos_[axis] = servo;
      const SimWorld::AxisName name = axisName[5] == 'X' ? SimWorld::AxisName::X : SimWorld::AxisName::Y;
      axes_.push_back({head, name, std::make_unique<ServoAxisDrive>(servo, scale)});
      world_.SetAxisDrive(head, name, axes_.back().drive.get());
    }
  }
  controller_->AddDevice(std::make_shared<PlantModules>(*bus_, std::move(inputsTaken), std::move(outputsTaken)));
  InterbusFactory::Instance().SetDrivers(InterbusDrivers::OverSocket(socketPath));
}

SimulatedMachine::~SimulatedMachine() {
  for (const AxisBinding& axis : axes_) world_.SetAxisDrive(axis.head, axis.name, nullptr);
  // The master goes with its controller; later ones look where the process looks.
  InterbusFactory::Instance().Destroy();
  InterbusFactory::Instance().SetDrivers(InterbusDrivers::OverSocket(InterbusDrivers::DefaultSocketPath()));
  controller_.reset();
  runner_.reset();
}

void SimulatedMachine::LimitServoRecords(size_t commands) {
  for (auto& [axis, servo] : servos_) servo->LimitRecords(commands);
}

std::shared_ptr<interbus_sim::SimServoDrive> SimulatedMachine::Servo(const std::string& axis) const {
  const auto it = servos_.find(axis);
  return it == servos_.end() ? nullptr : it->second;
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
    // The axes come from the engine, as on a machine.
    return std::make_unique<ScrollingExposureHead>(c.index, c.engine, c.flatbed, c.supply, parts);
  };
  return options;
}

}  // namespace sim::world
