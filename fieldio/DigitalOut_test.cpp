/*
 * Tests DigitalOut, SignalTower and TemperatureSensor. The output tests configure points, install
 * them through an IOEngine over an in-memory bus and compare the bus outputs with the level the
 * object remembers. The tower test checks handles and lamp bits, while the sensor test needs no
 * configured point.
 */
#include "fieldio/DigitalOut.h"

#include <gtest/gtest.h>

#include "tests/support/TestEnvironment.h"
#include "fieldio/IOEngine.h"
#include "tests/support/IOTestPoints.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/SignalTower.h"
#include "fieldio/TemperatureSensor.h"

namespace {

// Only builds the configuration; the caller stores it with WritePoint before installing the
// signal, because installation reads it.
PointShape Output(const char* path, const char* name, int32_t node, int32_t bit, bool active,
                 uint32_t defaultVal) {
  PointShape p;
  p.path = path;
  p.name = name;
  p.type = ModuleType::IBS_DIGITALOUT;
  p.node = node;
  p.bit = bit;
  p.active = active;
  p.defaultVal = defaultVal;
  return p;
}

class DigitalOutTest : public ::testing::Test {
 protected:
  DigitalOutTest() {
    ConfigureInterbus();
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
};

TEST_F(DigitalOutTest, AnActiveOutputDrivesTheBus) {
  WritePoint(Output("Machine", "Vacuum", 3, 2, true, 0));
  DigitalOut out(*engine, "Vacuum", "Machine");
  EXPECT_FALSE(out.GetLevel());
  out.Set(true);
  EXPECT_TRUE(bus->GetOutput(3, 2));
  EXPECT_TRUE(out.Get());
  out.Set(false);
  EXPECT_FALSE(bus->GetOutput(3, 2));
}

// The default is 1 and the level set is 0, so the two can be told apart: GetLevel gives 1, then 0
// after Set, then 1 again after Get.
TEST_F(DigitalOutTest, AnInactiveOutputRemembersTheLevelUntilTheNextGet) {
  WritePoint(Output("Machine", "Horn", 3, 3, false, 1));
  DigitalOut out(*engine, "Horn", "Machine");
  EXPECT_TRUE(out.GetLevel());  // taken from "DefaultVal" at construction
  out.Set(false);
  EXPECT_FALSE(out.GetLevel());
  EXPECT_FALSE(bus->GetOutput(3, 3));
  EXPECT_TRUE(out.Get());  // the engine's default, not what was set
  EXPECT_TRUE(out.GetLevel());
}

TEST_F(DigitalOutTest, SignalTowerInstallsItsLampsInOrder) {
  const char* path = "Automation\\SignalTower\\";
  WritePoint(Output(path, "Red", 7, 1, true, 0));
  WritePoint(Output(path, "Yellow", 7, 2, true, 0));
  WritePoint(Output(path, "Green", 7, 3, true, 0));
  SignalTower tower(SignalTowerParams{engine.get(), {"Red", path}, {"Yellow", path}, {"Green", path}});
  // A new engine hands out handles from 0 in installation order, so the handles show the order of
  // the lamps.
  EXPECT_EQ(tower.GetRed(), 0);
  EXPECT_EQ(tower.GetYellow(), 1);
  EXPECT_EQ(tower.GetGreen(), 2);
  engine->SetDigital(tower.GetGreen(), true);
  EXPECT_TRUE(bus->GetOutput(7, 3));
  EXPECT_FALSE(bus->GetOutput(7, 1));
}

TEST_F(DigitalOutTest, TemperatureSensorHoldsItsSensorAndObservers) {
  TemperatureSensor holder(nullptr, 42);
  struct Counting : Observer {
    void Update() override { ++n; }
    int n = 0;
  } listener;
  holder.Attach(&listener);
  holder.Update();  // does nothing itself
  // Update does not pass on to the attached listener; the explicit Notify below does, taking the
  // count from 0 to 1.
  EXPECT_EQ(listener.n, 0);
  EXPECT_TRUE(holder.Notify());
  EXPECT_EQ(listener.n, 1);
  EXPECT_EQ(holder.GetValue(), 42);
}

}  // namespace
