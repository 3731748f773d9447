/*
 * Tests DigitalIn against an IOEngine over an in-memory bus. The fixture configures one input
 * point; each test constructs a signal from it or from an unknown name, calls Update by hand and
 * checks bus reads, callback levels and listener counts.
 */
#include "fieldio/DigitalIn.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/TestEnvironment.h"
#include "fieldio/IOEngine.h"
#include "tests/support/IOTestPoints.h"
#include "fieldio/MemoryFieldBus.h"

namespace {

struct CountingObserver : Observer {
  void Update() override { ++updates; }
  int updates = 0;
};

class DigitalInTest : public ::testing::Test {
 protected:
  DigitalInTest() {
    ConfigureInterbus();
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    PointShape p;
    p.path = "Automation\\Cassette";
    p.name = "PlatePresent";
    p.node = 2;
    p.bit = 5;
    WritePoint(p);
  }

  // Declared first, so it exists before the bus and the engine and is destroyed after them.
  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
};

TEST_F(DigitalInTest, WithoutCallbackNoObserverIsInstalledAndUpdateOnlyNotifies) {
  bus->ResetCounters();
  DigitalIn in(*engine, "PlatePresent", "Automation\\Cassette");
  EXPECT_EQ(bus->ReadCount(), 1u);  // the construction's one read
  EXPECT_TRUE(engine->GetObservedHandles().empty());
  CountingObserver listener;
  in.Attach(&listener);
  in.Update();
  EXPECT_EQ(listener.updates, 1);
  EXPECT_EQ(bus->ReadCount(), 1u);  // no read without a callback
}

TEST_F(DigitalInTest, WithCallbackUpdateReadsTheLevelAndCallsBack) {
  std::vector<int> levels;
  DigitalIn in(*engine, "PlatePresent", "Automation\\Cassette", [&](int level) { levels.push_back(level); });
  EXPECT_EQ(engine->GetObservedHandles(), std::vector<int>{in.GetHandle()});
  CountingObserver listener;
  in.Attach(&listener);
  in.Update();
  bus->SetInput(2, 5, true);
  in.Update();
  // The constructor's read does not reach the callback, so two updates give two entries: 0 before
  // bit 5 of node 2 is set, 1 after.
  EXPECT_EQ(levels, (std::vector<int>{0, 1}));
  EXPECT_EQ(listener.updates, 2);
}

TEST_F(DigitalInTest, AMissingSignalIsNeverConstructed) {
  try {
    DigitalIn in(*engine, "NoSuchSensor", "Automation\\Cassette");
    FAIL() << "constructed";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 203);
    EXPECT_EQ(e.GetInfo(), std::string(IOEngine::kIOConfigKey) + "Automation\\Cassette\\NoSuchSensor\\Type");
  }
  // The failed installation must not leave a module behind in the engine.
  EXPECT_EQ(engine->GetModuleCount(), 0);
}

}  // namespace
