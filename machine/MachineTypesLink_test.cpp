// The GUI's Init over the real listeners builds the registered machine type: the motor
// test machine on simulated drives, reached by the motor-table commands from the GUI.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ErrorList.h"
#include "app/Kommunikator.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "machine/MachineSMTest.h"
#include "machine/MachineTypes.h"
#include "tests/support/MotorDriveSim.h"
#include "tests/support/LinkHarness.h"
#include "tests/support/MachineRegistry.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/Polling.h"
#include "tests/support/ScrollingHeadRegistry.h"

namespace {

TEST(MachineTypesLinkTest, InitFromTheGuiBuildsTheMotorTestMachine) {
  MotorDriveSim drives[3];
  LinkHarness h;
  machinetest::WriteScrollingHead(0);
  machinetest::WriteScrollingHead(1, 795000);
  machinetest::WriteMachineParts();
  machinetest::WriteRequiredValues();
  ManualPacer pacer(h.Env().Clock(), ManualPacer::Mode::Step);
  auto bus = std::make_shared<MemoryFieldBus>("Interbus");
  // The machine's threads use the pacer and the bus: the machine goes before them.
  struct EndMachineFirst {
    LinkHarness& harness;
    ~EndMachineFirst() { harness.ReleaseKommunikator(); }
  } endMachineFirst{h};
  h.Factory().Unregister("MachineSMTest");  // the harness's fake makes way for the real class
  RegisterMachineTypes(h.Factory(), [&] {
    MachineOptions options;
    options.engine = [bus](bool) { return std::make_unique<IOEngine>(FieldBuses{bus, nullptr}); };
    options.pacer = &pacer;
    options.installMotor = [&drives](IOEngine&, const std::string& name,
                                     const std::string& path) -> MotorXYInterface* {
      return &drives[name == "MotorX" ? 0 : path.find("Second") != std::string::npos ? 2 : 1];
    };
    return options;
  });
  std::string error;
  ASSERT_TRUE(h.InitFromGui(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return h.K().GetMachine() != nullptr && !h.K().IsInitRunning(); }));
  EXPECT_EQ(LinkHarness::CountReports(700), 0);
  std::shared_ptr<MachineInterface> machine = h.K().GetMachine();
  auto* motorTest = dynamic_cast<MachineSMTest*>(machine.get());
  ASSERT_NE(motorTest, nullptr);
  EXPECT_EQ(machine->GetMachineType(), 999);
  machine.reset();
}

}  // namespace
