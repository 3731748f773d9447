// orvix-sim's machine around the world: an engine built the plain way reaches the memory
// Interbus ring of the default machine's I/O configuration, whose sensors follow their
// actuators after their delays (pins, cooler, vacuum zones, flatbed vacuum), the cover
// switch stays where the operator left it; the heads' and the motor test's axes are the
// world's drives.
#include "sim/world/SimulatedMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/Error.h"
#include "fieldio/IOEngine.h"
#include "heads/ScrollingExposureHead.h"
#include "platform/RegFile.h"
#include "tests/support/TestEnvironment.h"

namespace {

using sim::world::SimulatedMachine;
using sim::world::SimWorld;

class SimulatedMachineTest : public ::testing::Test {
 protected:
  SimulatedMachineTest() {
    std::ifstream file(ORVIX_SOURCE_DIR "/resources/default-machine.reg", std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::string error;
    if (!platform::ImportRegFile(env.Store(), bytes.str(), platform::kRegistryImportRoot, &error))
      ADD_FAILURE() << error;
    SimWorld::Config config;
    config.heads = 2;
    world = std::make_unique<SimWorld>(config);
  }
  ~SimulatedMachineTest() override {
    machine.reset();
    world.reset();
  }

  // Moves the world's clock on by ms in steps of 10 ms, the plant stepping after each.
  void Run(int64_t ms) {
    for (int64_t done = 0; done < ms; done += 10) {
      world->Advance(10'000);
      machine->Plant().Step();
    }
  }

  TestEnvironment env;
  std::unique_ptr<SimWorld> world;
  std::unique_ptr<SimulatedMachine> machine;
};

TEST_F(SimulatedMachineTest, SensorsFollowTheirActuatorsAfterTheirDelays) {
  machine = std::make_unique<SimulatedMachine>(*world);
  IOEngine engine;
  ASSERT_TRUE(engine.IsBusAvailable(BUS_INTERBUS));
  struct Rule {
    const char* output[2];  // name, path
    const char* input[2];
    int64_t delayMs;
    bool inverted;  // the sensor reports the output's opposite (a pin is down while its valve is off)
  };
  const Rule rules[] = {
      {{"SinkablePinValve", "Pins\\Pin00"}, {"SinkablePinChecker", "Pins\\Pin00"}, 300, true},
      {{"SinkablePinValve", "Pins\\Pin01"}, {"SinkablePinChecker", "Pins\\Pin01"}, 300, true},
      {{"CoolerPower", "Cooler"}, {"NotError", "Cooler"}, 200, false},
      {{"vac0", "Vacuum"}, {"Presentvac0", "Vacuum"}, 300, false},
      {{"vac2", "Vacuum"}, {"Presentvac2", "Vacuum"}, 300, false},
      {{"VacuumPump", "Flatbed"}, {"VacuumOk", "Flatbed"}, 300, false},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.input[0]);
    const int out = engine.InstallIOModule(rule.output[0], rule.output[1]);
    const int in = engine.InstallIOModule(rule.input[0], rule.input[1]);
    for (const bool on : {true, false}) {
      engine.SetDigital(out, on);
      Run(rule.delayMs - 50);
      EXPECT_EQ(engine.GetDigital(in), on == rule.inverted) << "before the delay, output " << on;
      Run(100);
      EXPECT_EQ(engine.GetDigital(in), on != rule.inverted) << "after the delay, output " << on;
    }
  }
  // The operator closed the cover and it stays closed; the cooler is full.
  EXPECT_TRUE(engine.GetDigital(engine.InstallIOModule("CoverSwitch", "Cover")));
  EXPECT_TRUE(engine.GetDigital(engine.InstallIOModule("LiquidLevel", "Cooler")));
}

TEST_F(SimulatedMachineTest, AnOpenCoverStaysOpenAndEnginesBuiltAfterwardsGetTheProcessBuses) {
  machine = std::make_unique<SimulatedMachine>(*world, true);
  {
    IOEngine engine;
    const int coverSwitch = engine.InstallIOModule("CoverSwitch", "Cover");
    Run(500);
    EXPECT_FALSE(engine.GetDigital(coverSwitch));
  }
  machine.reset();
  // Without the simulated machine the Interbus of the configuration is the process's
  // (no controller here): not available.
  IOEngine engine;
  EXPECT_FALSE(engine.IsBusAvailable(BUS_INTERBUS));
}

TEST_F(SimulatedMachineTest, HeadsAndTheMotorTestDriveTheWorldsAxes) {
  machine = std::make_unique<SimulatedMachine>(*world);
  const MachineOptions options = machine->Options();
  ASSERT_TRUE(options.installMotor);
  ASSERT_TRUE(options.head);
  IOEngine engine;
  EXPECT_EQ(options.installMotor(engine, "MotorX", "Heads\\FirstHead\\"), &world->DriveX(0));
  EXPECT_EQ(options.installMotor(engine, "MotorY", "Heads\\FirstHead\\"), &world->DriveY(0));
  EXPECT_EQ(options.installMotor(engine, "MotorY", "Heads\\SecondHead\\"), &world->DriveY(1));
  // The exposure asks each axis for its speed-change parameters: like the machine's
  // Interbus drives they have none, and that is no fault.
  int32_t timeMs = 0;
  int32_t distance = 0;
  EXPECT_FALSE(world->DriveX(0).GetSpeedChangeParameter(20000, timeMs, distance));
  // The world has two heads: a third is refused before anything is built.
  MachineHeadContext third{2, engine, nullptr, nullptr, nullptr, nullptr};
  try {
    options.head(third);
    ADD_FAILURE() << "a third head was built";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 10000);
  }
}

}  // namespace
