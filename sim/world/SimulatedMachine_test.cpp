// orvix-sim's machine around the world: an engine built the plain way reaches the
// simulated Interbus controller through the process's master, and on its ring the
// default machine's I/O configuration, whose sensors follow their actuators after their
// delays (pins, cooler, vacuum zones, flatbed vacuum), the cover switch stays where the
// operator left it; the heads' axes are servo drives on the ring, installed through the
// engine, which the world moves and which refuse what the drive refuses.
#include "sim/world/SimulatedMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/Error.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MotorXYProxy.h"
#include "heads/ScrollingExposureHead.h"
#include "platform/RegFile.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TriggerCardHost.h"
#include "trigger_focus/triggercard/Tr8CardCommands.h"

namespace {

using sim::world::SimulatedMachine;
using sim::world::SimWorld;

class SimulatedMachineTest : public ::testing::Test {
 protected:
  SimulatedMachineTest() {
    // The controller's socket in this test's own run folder: tests run side by side.
    ::setenv("ORVIX_RUN_DIR", env.Dir().c_str(), 1);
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
    cards.clear();
    world.reset();
    ::unsetenv("ORVIX_RUN_DIR");
  }

  // Both heads' cards open and idle: every servo clearance high.
  void OpenCards() {
    for (int head = 0; head < 2; ++head) {
      cards.push_back(std::make_unique<Tr8CardCommands>(false, false, false, 15, &world->Pacer()));
      ASSERT_EQ(cards.back()->Open(head), 0);
      testhost::ResetTr8FormatCard(*cards.back(), 2, -2, testworld::kIdleOutputs);
    }
  }

  // An engine of the machine: opening the master waits on the clock, so the world runs
  // meanwhile and is stepped by hand again afterwards.
  std::unique_ptr<IOEngine> OpenEngine() {
    world->StartRunner(50.0);
    auto engine = std::make_unique<IOEngine>();
    world->StopRunner();
    return engine;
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
  std::vector<std::unique_ptr<Tr8CardCommands>> cards;
  std::unique_ptr<SimulatedMachine> machine;
};

TEST_F(SimulatedMachineTest, SensorsFollowTheirActuatorsAfterTheirDelays) {
  machine = std::make_unique<SimulatedMachine>(*world);
  std::unique_ptr<IOEngine> opened = OpenEngine();
  IOEngine& engine = *opened;
  ASSERT_TRUE(engine.IsBusAvailable(BUS_INTERBUS));
  ASSERT_FALSE(engine.IsSimulating());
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
    std::unique_ptr<IOEngine> engine = OpenEngine();
    const int coverSwitch = engine->InstallIOModule("CoverSwitch", "Cover");
    Run(500);
    EXPECT_FALSE(engine->GetDigital(coverSwitch));
  }
  machine.reset();
  // Without the simulated machine the Interbus of the configuration is the process's
  // (no controller here): not available.
  IOEngine engine;
  EXPECT_FALSE(engine.IsBusAvailable(BUS_INTERBUS));
}

TEST_F(SimulatedMachineTest, HeadAxesAreServoDrivesOnTheRingThatTheWorldMoves) {
  machine = std::make_unique<SimulatedMachine>(*world);
  const MachineOptions options = machine->Options();
  EXPECT_FALSE(options.installMotor);  // the motor test machine installs from the registry too
  ASSERT_TRUE(options.head);
  for (const char* axis : {"FirstHead.MotorX", "FirstHead.MotorY", "SecondHead.MotorX", "SecondHead.MotorY"})
    EXPECT_TRUE(machine->Servo(axis)) << axis;
  OpenCards();
  world->StartRunner(50.0);
  {
    IOEngine engine;
    MotorXYProxy* y = engine.InstallMotor("MotorY", "Heads\\FirstHead");
    const auto servo = machine->Servo("FirstHead.MotorY");
    EXPECT_TRUE(y->IsMotorCalibrated());
    EXPECT_FALSE(y->GetPower());
    y->SetPower(true);
    EXPECT_TRUE(servo->Power());
    // 10 mm/s over 20 mm: the world takes two seconds of its time, and the drive, the
    // world and the card's position register end at one place.
    const int64_t startUs = world->NowUs();
    y->SetPosition(20000.0, 600, 0);
    EXPECT_TRUE(y->WaitComplete(60000));
    EXPECT_GE(world->NowUs() - startUs, 2'000'000);
    EXPECT_DOUBLE_EQ(world->PositionY(0), 20000.0);
    EXPECT_EQ(servo->Position(), 20000);
    EXPECT_EQ(y->GetCurrentPos(), 20000);
    // The exposure asks each axis for its speed-change parameters: an Interbus drive has
    // none, and that is no fault.
    int32_t timeMs = 0;
    int32_t distance = 0;
    EXPECT_FALSE(y->GetSpeedChangeParameter(20000, timeMs, distance));
    // The world has two heads: a third is refused before anything is built.
    MachineHeadContext third{2, engine, nullptr, nullptr, nullptr, nullptr};
    try {
      options.head(third);
      ADD_FAILURE() << "a third head was built";
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 10000);
    }
  }
  world->StopRunner();
}

// A drive left without enable or without reference answers a move with its own error,
// which ends the axis' wait (1711 with the code), and the axis stays where it is.
TEST_F(SimulatedMachineTest, ADriveWithoutEnableOrReferenceRefusesTheMoveWithItsError) {
  struct Case {
    const char* faults;
    bool calibrated;
  };
  for (const Case& c : {Case{"FirstHead.MotorX=unpowered", true}, Case{"FirstHead.MotorX=unreferenced", false}}) {
    SCOPED_TRACE(c.faults);
    SimulatedMachine::DriveFaults faults;
    ASSERT_TRUE(SimulatedMachine::ParseDriveFaults(c.faults, faults, nullptr));
    machine = std::make_unique<SimulatedMachine>(*world, false, faults);
    if (cards.empty()) OpenCards();
    const auto servo = machine->Servo("FirstHead.MotorX");
    const uint16_t code = c.calibrated ? servo->RefusalCode() : servo->UnreferencedCode();
    world->StartRunner(50.0);
    {
      IOEngine engine;
      MotorXYProxy* x = engine.InstallMotor("MotorX", "Heads\\FirstHead");
      EXPECT_EQ(x->IsMotorCalibrated(), c.calibrated);
      x->SetPower(true);
      x->SetPosition(5000.0, 600, 0);
      try {
        x->WaitComplete(60000);
        ADD_FAILURE() << "the move was not refused";
      } catch (const Error& e) {
        EXPECT_EQ(e.GetCode(), 1711);
        EXPECT_NE(e.GetInfo().find(std::to_string(code)), std::string::npos) << e.GetInfo();
      }
      EXPECT_EQ(x->GetErrorCode(), code);
      EXPECT_EQ(servo->Refused(), 1u);
      EXPECT_EQ(servo->Position(), 0);
    }
    world->StopRunner();
    machine.reset();
  }
}

TEST(SimulatedMachineFaults, ParsesAxesAndFaultsAndRefusesAnythingElse) {
  SimulatedMachine::DriveFaults faults;
  ASSERT_TRUE(SimulatedMachine::ParseDriveFaults("FirstHead.MotorY=unpowered,SecondHead.MotorX=unreferenced",
                                                 faults, nullptr));
  EXPECT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults["FirstHead.MotorY"], SimulatedMachine::DriveFault::Unpowered);
  EXPECT_EQ(faults["SecondHead.MotorX"], SimulatedMachine::DriveFault::Unreferenced);
  EXPECT_TRUE(SimulatedMachine::ParseDriveFaults("", faults, nullptr));
  EXPECT_TRUE(faults.empty());
  for (const char* bad : {"FirstHead.MotorZ=unpowered", "FirstHead.MotorX", "FirstHead.MotorX=off",
                          "FirstHead.MotorX=unpowered,", "ThirdHead.MotorX=unreferenced"}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(SimulatedMachine::ParseDriveFaults(bad, faults, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(faults.empty());
  }
}

}  // namespace
