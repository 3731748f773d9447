// The automations' door: an automation holding only the reply interface and the services
// port drives pins, blow air, the red lamp, the main air valve and the job lists of a
// machine whose flatbed, air points and signal tower sit on an Interbus memory bus,
// checked on the bus's outputs; a machine without flatbed answers the pin services soundly.
#include <gtest/gtest.h>

#include <memory>

#include "fieldio/DigitalIn.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/SignalTower.h"
#include "heads/judges/SetPosJudge.h"
#include "machine/Flatbed.h"
#include "machine/TowerLamps.h"
#include "platform/DrivePacer.h"
#include "tests/support/DoorAutomation.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"
#include "tests/support/ThrownError.h"

namespace {

using namespace flatbedtest;

constexpr int32_t kTowerNode = 7;
const char* const kTowerPath = "Automation\\SignalTower";
constexpr int32_t kAirNode = 8;
constexpr int32_t kCompressorNode = 9;
const char* const kAirPath = "Automation\\Veltrum";

class MachineAutomationSideTest : public ::testing::Test {
 protected:
  MachineAutomationSideTest() {
    ConfigureInterbus();
    WriteMachine85Flatbed();
    WriteDigital(kTowerPath, "Red", true, kTowerNode, 1);
    WriteDigital(kTowerPath, "Yellow", true, kTowerNode, 2);
    WriteDigital(kTowerPath, "Green", true, kTowerNode, 3);
    WriteDigital(kAirPath, "MainAirValve", true, kAirNode, 1);
    WriteDigital(kAirPath, "CompressorSensor", false, kCompressorNode, 1);
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    flatbed = std::make_unique<Flatbed>(*engine, judge, pacer);
    const std::string path = std::string(kTowerPath) + "\\";
    tower = std::make_unique<SignalTower>(SignalTowerParams{engine.get(), {"Red", path}, {"Yellow", path}, {"Green", path}});
    const std::string air = std::string(kAirPath) + "\\";
    valve = std::make_unique<DigitalOut>(*engine, "MainAirValve", air);
    sensor = std::make_unique<DigitalIn>(*engine, "CompressorSensor", air);
    Machine::Parts parts{engine.get(), flatbed.get(), nullptr, nullptr, {}};
    parts.mainAirValve = valve->GetHandle();
    parts.compressorSensor = sensor->GetHandle();
    machine = std::make_unique<TestMachine>(parts);
    machine->AutomationSide().Lamps().Attach(tower.get());
  }
  bool Out(int32_t node, int32_t bit) { return bus->GetOutput(node, bit); }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  SetPosJudge judge;
  platform::DrivePacer pacer;
  std::unique_ptr<Flatbed> flatbed;
  std::unique_ptr<SignalTower> tower;
  std::unique_ptr<DigitalOut> valve;
  std::unique_ptr<DigitalIn> sensor;
  std::unique_ptr<TestMachine> machine;
};

JobList OnDock(int32_t dock) {
  EXPOSUREJOBSTRUCT job;
  job.dockpoint = dock;
  JobList jobs;
  jobs.AddTail(job);
  return jobs;
}

TEST_F(MachineAutomationSideTest, AnAutomationWithTheTwoInterfacesDrivesTheMachine) {
  DoorAutomation automation(*machine, machine->AutomationSide());
  flatbed->DropOnDock(0);
  ASSERT_TRUE(Out(kPinValveNode, 1) || Out(kPinValveNode, 2)) << "dock 0's pins up";

  automation.BlowPlatesFree();
  EXPECT_FALSE(Out(kPinValveNode, 1));
  EXPECT_FALSE(Out(kPinValveNode, 2));
  EXPECT_TRUE(Out(kValveNode, kBlowValveBit));
  EXPECT_TRUE(Out(kValveNode, kVacuumValveBit));
  EXPECT_FALSE(Out(kValveNode, kBlowerBit)) << "blow air without the side-channel blower";
  EXPECT_TRUE(Out(kTowerNode, 1)) << "red";

  automation.EndBlowing();
  EXPECT_FALSE(Out(kValveNode, kBlowValveBit));
  EXPECT_FALSE(Out(kValveNode, kVacuumValveBit));
  EXPECT_FALSE(Out(kTowerNode, 1));

  JobList table, unload, current;
  EXPOSUREJOBSTRUCT stale;
  stale.jobID = 7;
  table.AddTail(stale);
  unload.AddTail(stale);
  current.AddTail(stale);
  EXPECT_TRUE(automation.ReadJobs(table, unload, current));
  EXPECT_EQ(table.GetCount(), 0) << "a machine without a table answers empty lists";
  EXPECT_EQ(unload.GetCount(), 0);
  EXPECT_EQ(current.GetCount(), 0);
  // The services reach the machine type's own answers.
  machine->exposing = false;
  EXPECT_TRUE(automation.MachineIdle());
  machine->exposing = true;
  EXPECT_FALSE(automation.MachineIdle());
}

TEST_F(MachineAutomationSideTest, TheAutomationHoldsTheMainAirValveAndReadsTheCompressorSensor) {
  DoorAutomation automation(*machine, machine->AutomationSide());
  EXPECT_FALSE(automation.HoldMainAir()) << "no compressed air yet";
  EXPECT_TRUE(Out(kAirNode, 1));
  bus->SetInput(kCompressorNode, 1, true);
  EXPECT_TRUE(automation.HoldMainAir());
  automation.ReleaseMainAir();
  EXPECT_FALSE(Out(kAirNode, 1));
  EXPECT_TRUE(machine->AutomationSide().GetCompressorSensor()) << "the sensor does not follow the valve";
}

TEST_F(MachineAutomationSideTest, TheAutomationRaisesTheJobsPinsAndWaitsForThemDown) {
  DoorAutomation automation(*machine, machine->AutomationSide());
  MachineServicesInterface& services = machine->AutomationSide();
  automation.RaiseJobPins(OnDock(0));
  EXPECT_TRUE(Out(kPinValveNode, 1));
  EXPECT_TRUE(Out(kPinValveNode, 2));
  // The checkers still read the pins up (off).
  EXPECT_FALSE(automation.LowerPinsAndCheck());
  EXPECT_FALSE(Out(kPinValveNode, 1) || Out(kPinValveNode, 2));
  bus->SetInput(kCheckerNode, 1, true);
  EXPECT_FALSE(services.ArePinsUp()) << "one pin of the dock still up";
  bus->SetInput(kCheckerNode, 2, true);
  EXPECT_TRUE(automation.LowerPinsAndCheck());

  services.RaiseAlignmentPins(OnDock(0));
  EXPECT_TRUE(Out(kPinValveNode, 1));
  EXPECT_FALSE(Out(kPinValveNode, 2)) << "pin 01 is no alignment pin";
  services.RaiseNonAlignmentPins(OnDock(0));
  EXPECT_FALSE(Out(kPinValveNode, 1));
  EXPECT_TRUE(Out(kPinValveNode, 2));
  automation.LowerPinsAndCheck();
  EXPECT_EQ(services.DropOnDocks(0x1u), 1);
  EXPECT_TRUE(Out(kPinValveNode, 1) && Out(kPinValveNode, 2));
}

// A machine without flatbed has no pin: the pin services move nothing and answer as a
// flatbed without docks would; the alignment needs sensors it has not and says so.
TEST(MachineAutomationSideWithoutFlatbedTest, PinServicesAreSoundAndAlignmentIsRefused) {
  TestEnvironment env;
  TestMachine machine;
  MachineServicesInterface& services = machine.AutomationSide();
  EXPECT_NO_THROW(services.RaisePins(OnDock(0)));
  EXPECT_NO_THROW(services.RaiseAlignmentPins(OnDock(0)));
  EXPECT_NO_THROW(services.RaiseNonAlignmentPins(OnDock(0)));
  EXPECT_NO_THROW(machine.DropOnDock(0));
  EXPECT_EQ(services.DropOnDocks(0xFFFFFFFFu), 1);
  EXPECT_TRUE(services.ArePinsUp());
  EXPECT_NO_THROW(services.SetMainAirValve(true));
  EXPECT_FALSE(services.GetCompressorSensor());
  EXPECT_EQ(ThrownError([&] { services.ArePlatesAligned(OnDock(0)); }),
            std::make_pair(int32_t{10000}, std::string("Machine::ArePlatesAligned")));
  EXPECT_EQ(ThrownError([&] { services.CheckPlateAlignment(OnDock(0)); }),
            std::make_pair(int32_t{10000}, std::string("Machine::CheckPlateAlignment")));
}

}  // namespace
