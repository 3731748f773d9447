// The automations' door: an automation holding only the reply interface and the services
// port drives pins, blow air, the red lamp and the job lists of a machine whose flatbed
// and signal tower sit on an Interbus memory bus, checked on the bus's outputs.
#include <gtest/gtest.h>

#include <memory>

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

namespace {

using namespace flatbedtest;

constexpr int32_t kTowerNode = 7;
const char* const kTowerPath = "Automation\\SignalTower";

class MachineAutomationSideTest : public ::testing::Test {
 protected:
  MachineAutomationSideTest() {
    ConfigureInterbus();
    WriteMachine85Flatbed();
    WriteDigital(kTowerPath, "Red", true, kTowerNode, 1);
    WriteDigital(kTowerPath, "Yellow", true, kTowerNode, 2);
    WriteDigital(kTowerPath, "Green", true, kTowerNode, 3);
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    flatbed = std::make_unique<Flatbed>(*engine, judge, pacer);
    const std::string path = std::string(kTowerPath) + "\\";
    tower = std::make_unique<SignalTower>(SignalTowerParams{engine.get(), {"Red", path}, {"Yellow", path}, {"Green", path}});
    machine = std::make_unique<TestMachine>(Machine::Parts{engine.get(), flatbed.get(), nullptr, nullptr, {}});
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
  std::unique_ptr<TestMachine> machine;
};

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

}  // namespace
