// MachineOptions: what a machine takes besides the registry: the makers of its I/O engine
// and its heads, the pacer of its waits and the bounds of its thread ends. Production
// leaves everything empty; tests hand in the engine over a memory bus, heads on
// simulated drives and a stepping pacer.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "heads/HeadMachinePorts.h"
#include "platform/Thread.h"

class AutomationMakers;
class CanBusManager;
class Flatbed;
class MemoryManager;
class StripProducer;
class ImageJudge;
class IOEngine;
class MotorXYInterface;
class ScrollingExposureHead;
class SetPosJudge;
struct OneWireSupply;
namespace platform {
class DrivePacer;
}

// What a head is built from: its index and the machine's parts.
struct MachineHeadContext {
  int index;
  IOEngine& engine;
  Flatbed* flatbed;
  OneWireSupply* supply;
  SetPosJudge* setPosJudge;
  ImageJudge* imageJudge;
  // What the head and its parts reach of the machine (closed while the machine is built).
  HeadMachinePorts ports = {};
};

struct MachineOptions {
  // Empty: an engine on the process's buses.
  std::function<std::unique_ptr<IOEngine>(bool firstInitialisation)> engine;
  // Empty: a ScrollingExposureHead registered with the machine's judges.
  std::function<std::unique_ptr<ScrollingExposureHead>(const MachineHeadContext&)> head;
  // Empty: a platform::Thread; tests refuse a start with a Thread that did not start.
  std::function<std::unique_ptr<platform::Thread>(std::string name, platform::Thread::Body body)> thread;
  // Empty: the engine installs the motor from the I/O configuration (the motor test
  // machine's axes); tests hand in simulated drives. The motor outlives the machine.
  std::function<MotorXYInterface*(IOEngine& engine, const std::string& name, const std::string& path)> installMotor;
  platform::DrivePacer* pacer = nullptr;  // null: platform::DrivePacer::Default()
  // The CAN bus of the external pre-bump's drive; null: the process's manager. It
  // outlives the machine.
  CanBusManager* canManager = nullptr;
  // The health watch's own time (its 5000 ms start and 500 ms cycles); null: the
  // process's default pacer. A stepping pacer shared with the machine would let the
  // watch's sleeps run the test's clock on.
  platform::DrivePacer* healthPacer = nullptr;
  // False: the construction builds the watch without its thread (a test runs the cycles).
  bool healthThread = true;
  // The process's strip memory (program/ hands in its one); it outlives the machine.
  // Null: the machine makes its own at its first heads.
  MemoryManager* memory = nullptr;
  // Runs on each strip producer the exposure makes (tests enter their own producers).
  std::function<void(StripProducer&)> configureProducer;
  // The makers of the automations that automated machine types hold (the composition
  // root's); null: none, so no automated type is built. They outlive the machine.
  const AutomationMakers* automations = nullptr;
  int64_t threadEndMs = 3000;             // each machine thread's bound in the destructor
  int32_t shutdownWaitChecks = 100;       // Shutdown's wait for a cancelled exposure
  int64_t shutdownWaitStepMs = 100;
};
