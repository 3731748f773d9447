// The automations' services on a machine the factory builds over the plant: the flatbed's
// pins check with a fixed pin beside the two sinkable ones of dock 0, as an automation
// reaches it through the door while it raises and lowers the pins.
// ORVIX_CONCURRENCY_TEST: the heads' threads and the bench's ticker run beside the test.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "tests/support/DoorAutomation.h"
#include "tests/support/MachineTypesBench.h"
#include "tests/support/Polling.h"

namespace {

using machinetest::MachineTypesBench;

constexpr sim::WireBit kPin0Checker{flatbedtest::kCheckerNode, 1};
constexpr sim::WireBit kPin1Checker{flatbedtest::kCheckerNode, 2};

class MachineServicesPinsTest : public ::testing::Test {
 protected:
  MachineServicesPinsTest() {
    // Pin 02 is fixed: no I/O of its own, always counted as set.
    flatbedtest::WritePin(2, 250000, 1000, false);
    flatbedtest::WriteDock(flatbedtest::DockShape{0, {0, 1, 2}, 10000, 20000, 1, 1, 11, 12});
    built = bench.Build(0, 0);
    bench.Close();
    machine = dynamic_cast<Machine*>(built.get());
  }
  ~MachineServicesPinsTest() override { built.reset(); }

  MachineTypesBench bench;
  std::unique_ptr<MachineInterface> built;
  Machine* machine = nullptr;
};

TEST_F(MachineServicesPinsTest, ThePinsAreUpOnlyWhileEverySinkablePinReportsItsSensorSet) {
  ASSERT_NE(machine, nullptr);
  size_t position = 0;
  const Dock* dock = machine->Construction().GetFlatbedObject()->GetFirstDockObject(position);
  ASSERT_EQ(dock->GetPins().size(), 3u);
  EXPECT_FALSE(dock->GetPins()[2].IsSinkable());
  DoorAutomation automation(*machine, machine->AutomationSide());
  MachineServicesInterface& services = machine->AutomationSide();
  // The construction lowered the pins; the plant's checkers follow.
  EXPECT_TRUE(Eventually([&] { return services.ArePinsUp(); })) << "the fixed pin counts as set";

  struct Case {
    std::optional<bool> pin0;
    std::optional<bool> pin1;
    bool up;
  };
  for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                        Case{false, false, false}}) {
    bench.plant.Force(kPin0Checker, c.pin0);
    bench.plant.Force(kPin1Checker, c.pin1);
    EXPECT_EQ(services.ArePinsUp(), c.up) << *c.pin0 << *c.pin1;
  }
  bench.plant.Force(kPin0Checker, std::nullopt);
  bench.plant.Force(kPin1Checker, std::nullopt);

  // Up for a plate, then down as a loader's step waits for them.
  EXPOSUREJOBSTRUCT job;
  job.dockpoint = 0;
  JobList jobs;
  jobs.AddTail(job);
  automation.RaiseJobPins(jobs);
  EXPECT_TRUE(bench.Out({flatbedtest::kPinValveNode, 1}) && bench.Out({flatbedtest::kPinValveNode, 2}));
  EXPECT_TRUE(Eventually([&] { return !services.ArePinsUp(); }));
  EXPECT_TRUE(Eventually([&] { return automation.LowerPinsAndCheck(); }));
  EXPECT_FALSE(bench.Out({flatbedtest::kPinValveNode, 1}) || bench.Out({flatbedtest::kPinValveNode, 2}));
}

}  // namespace
