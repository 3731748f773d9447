// A machine built from the registry with real scrolling heads on simulated drives: the
// head count and driving areas in the layout, the job judge's heads, the calibration at
// start-up, the re-initialisation state and the pins raised under a head.
// ORVIX_CONCURRENCY_TEST: the heads' deployer and hardware threads run beside the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/JobQueue.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/can/CanBusManager.h"
#include "heads/LightSource.h"
#include "heads/ScrollingExposureHead.h"
#include "heads/judges/JobJudgeSCR.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "platform/DrivePacer.h"
#include "sim/motor/MotorDriveSim.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/MachineRegistry.h"
#include "tests/support/ScrollingHeadRegistry.h"
#include "tests/support/Polling.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"

namespace {

using machinetest::Root;

using machinetest::WriteScrollingHead;

class MachineHeadsTest : public ::testing::Test {
 protected:
  MachineHeadsTest() {
    WriteScrollingHead(0);
    WriteScrollingHead(1);
    machinetest::WriteMachineParts();
    machinetest::WriteRequiredValues();
    for (auto& d : drives) d.SetCalibrated(true);
  }
  ~MachineHeadsTest() override { machine.reset(); }

  MachineOptions Options() {
    MachineOptions options;
    options.engine = [this](bool) { return std::make_unique<IOEngine>(FieldBuses{bus, nullptr}); };
    options.pacer = &pacer;
    options.threadEndMs = 2000;
    options.head = machinetest::SimulatedHeadMaker(pacer, idleCan, drives);
    return options;
  }
  BuiltTestMachine& Build() {
    machine = std::make_unique<BuiltTestMachine>(true, queue, Options());
    ErrorList::Instance().Clear();
    return *machine;
  }
  int Calls(const std::string& name) {
    const std::vector<std::string> calls = machine->Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  platform::SteppingDrivePacer pacer{env.Clock()};
  CanBusManager idleCan;
  MotorDriveSim drives[4];
  JobQueue queue;
  std::unique_ptr<BuiltTestMachine> machine;
};

TEST_F(MachineHeadsTest, TwoHeadsGiveTheLayoutTheirDrivingAreas) {
  BuiltTestMachine& m = Build();
  EXPECT_TRUE(m.CreateHeads(2, false));
  EXPECT_EQ(m.GetHeadCount(), 2);
  ASSERT_NE(m.GetScrollingHead(1), nullptr);
  EXPECT_EQ(m.GetHead(2), nullptr);
  EXPECT_EQ(m.GetHead(-1), nullptr);
  const JOBLAYOUTSTRUCT layout = m.GetLayout();
  EXPECT_EQ(layout.headCount, 2);
  EXPECT_EQ(layout.headAreas, (std::vector<RECT>{RECT{0, 300000, 400000, 0}, RECT{400000, 300000, 800000, 0}}));
  EXPECT_EQ(m.GetJobJudge()->RegisteredHeads().CountHeads(), 2);
  EXPECT_EQ(Calls("CalibrateHeads"), 0);
}

TEST_F(MachineHeadsTest, InvalidHeadCountIsReportedAndOneHeadBuilt) {
  BuiltTestMachine& m = Build();
  EXPECT_TRUE(m.CreateHeads(3, false));
  EXPECT_EQ(Infos(457), std::vector<std::string>{"Invalid number of heads"});
  EXPECT_EQ(m.GetHeadCount(), 1);
  EXPECT_EQ(m.GetLayout().headCount, 1);
}

TEST_F(MachineHeadsTest, UncalibratedMotorsCalibrateTheHeadsOnce) {
  struct Case {
    bool calibrated;
    int calls;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    for (auto& d : drives) d.SetCalibrated(c.calibrated);
    BuiltTestMachine& m = Build();
    m.CreateHeads(2, true);
    EXPECT_EQ(Calls("CalibrateHeads"), c.calls) << c.calibrated;
    machine.reset();
  }
}

// With the light-source flag set every head counts as lit: a cooler whose state input is
// off cannot cool it, so its light goes off.
TEST_F(MachineHeadsTest, ReInitStateSwitchesTheLightOffWithoutACooler) {
  BuiltTestMachine& m = Build();
  m.CreateHeads(1, false);
  ErrorList::Instance().Clear();
  Machine::SetLightSourceFlag(true);
  m.SetReInitState();
  Machine::SetLightSourceFlag(false);
  EXPECT_EQ(Infos(729), std::vector<std::string>{"Machine::SetReInitState()"});
  EXPECT_EQ(Infos(2027),
            std::vector<std::string>{"Switching off lightsource of Firsthead in Machine function \"SetReInitState\""});
  EXPECT_FALSE(m.GetScrollingHead(0)->GetLight().IsOn());
}

TEST_F(MachineHeadsTest, FailedTypeAfterCreateHeadsLeavesNoThread) {
  const int live = platform::Thread::LiveCount();
  {
    BuiltTestMachine& m = Build();
    m.CreateHeads(2, false);
    EXPECT_GT(platform::Thread::LiveCount(), live);
    machine.reset();
  }
  EXPECT_TRUE(Eventually([&] { return platform::Thread::LiveCount() <= live; }));
}

}  // namespace

namespace {

// The head was moved by its drive alone (a service move): the machine reads the drives
// again before it raises pins, so the pin under the head stays down.
TEST_F(MachineHeadsTest, RaisePinsSeesAHeadMovedByItsDriveAlone) {
  BuiltTestMachine& m = Build();
  m.CreateHeads(1, false);
  drives[0].SetPosition(50000.0, -1, 0);
  drives[1].SetPosition(1000.0, -1, 0);
  ASSERT_TRUE(drives[0].WaitComplete(100) && drives[1].WaitComplete(100));
  ErrorList::Instance().Clear();
  EXPOSUREJOBSTRUCT job;
  job.jobID = 7;
  job.dockpoint = 0;
  JobList jobs;
  jobs.AddTail(job);
  m.RaisePins(jobs);
  EXPECT_EQ(Infos(1307), std::vector<std::string>{"Pin 0 move up not allowed"});
  EXPECT_FALSE(bus->GetOutput(flatbedtest::kPinValveNode, 1)) << "pin 00 stays down";
}

}  // namespace
