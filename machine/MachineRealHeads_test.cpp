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
#include "tests/support/Polling.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"
#include "tests/support/ThreadCensus.h"

namespace {

using machinetest::Root;

// A head's outputs away from the flatbed's nodes: node 41 + 10 * head.
void WriteScrollingHead(int head) {
  headtest::HeadLayout layout;
  layout.axisX.max = head == 0 ? "400000" : "800000";
  layout.axisX.min = head == 0 ? "0" : "400000";
  headtest::WriteLampHead(head, layout);
  const std::string path = "Heads\\" + HeadUnitKeyName(head);
  const int32_t node = 41 + 10 * head;
  headtest::WriteOutput(path, "LampSwitch", node, headtest::kLampBit);
  headtest::WriteOutput(path, "OpenShutter", node, headtest::kShutterBit);
  headtest::WriteOutput(path, "headElectronicsPower", node, headtest::kElectronicsBit);
  RegistryAccess r;
  const std::string key = Root() + path;
  r.WriteDword(key + "FocusControl\\", "MinDistanceToFix[um]", 2500);
  r.WriteDword(key + "FocusControl\\", "IsActive[bool]", 0);
  r.WriteDword(key + "FocusControl\\", "PrePosition[steps]", 25000);
  r.WriteDword(key + "Projector\\", "IsActive[bool]", 0);
  r.WriteDword(key + "Trigger\\", "IsActive[bool]", 0);
  r.WriteDword(key + "XYDrive\\", "IsActive[bool]", 1);
}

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
    options.head = [this](const MachineHeadContext& c) {
      ScrollingHeadParts parts;
      parts.seams.pacer = &pacer;
      parts.seams.can = &idleCan;
      parts.seams.threadEndMs = 2000;
      MotorDriveSim* x = &drives[2 * c.index];
      MotorDriveSim* y = &drives[2 * c.index + 1];
      parts.seams.installMotor = [x, y](const std::string& axis, const std::string&) -> MotorXYInterface* {
        return axis == "MotorX" ? x : y;
      };
      parts.setPosJudge = c.setPosJudge;
      parts.imageJudge = c.imageJudge;
      parts.hwBounds.projectorCancelMs = 200;
      parts.hwBounds.otherCancelMs = 200;
      parts.hwBounds.threadEndMs = 2000;
      return std::make_unique<ScrollingExposureHead>(c.index, c.engine, c.flatbed, c.supply, parts);
    };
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
  const ThreadCensus census;
  {
    BuiltTestMachine& m = Build();
    m.CreateHeads(2, false);
    EXPECT_GT(platform::Thread::LiveCount(), live);
    EXPECT_FALSE(census.Added().empty()) << "the heads run threads of their own";
    machine.reset();
  }
  EXPECT_TRUE(Eventually([&] { return platform::Thread::LiveCount() <= live; }));
  EXPECT_EQ(census.Left(), std::vector<std::string>{});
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

// A real head over the second pin of a dock: the whole raise is refused pin first, then
// dock, and no valve moves; the alignment raise goes pin by pin and leaves the first pin
// up when the second is refused.
TEST_F(MachineHeadsTest, AHeadOverTheSecondPinRefusesTheDocksRaise) {
  // Dock 0's pins, both aligning: pin 00 right of the head, pin 01 under it (the judge
  // refuses a pin left of the head's right edge).
  flatbedtest::WritePin(0, 150000, 1000, true, true);
  flatbedtest::WritePin(1, 50000, 1000, true, true);
  BuiltTestMachine& m = Build();
  m.CreateHeads(1, false);
  drives[0].SetPosition(50000.0, -1, 0);
  drives[1].SetPosition(1000.0, -1, 0);
  ASSERT_TRUE(drives[0].WaitComplete(100) && drives[1].WaitComplete(100));
  EXPOSUREJOBSTRUCT job;
  job.jobID = 8;
  job.dockpoint = 0;
  JobList jobs;
  jobs.AddTail(job);
  auto refusals = [] {
    std::vector<std::pair<int32_t, uint32_t>> out;
    for (const Error& e : ErrorList::Instance().Snapshot())
      if (e.GetCode() == 1307 || e.GetCode() == 1324) out.emplace_back(e.GetCode(), e.GetLevel());
    return out;
  };
  const std::vector<std::pair<int32_t, uint32_t>> chain = {
      {1307, Error::WARNING}, {1324, Error::FATAL}, {1324, Error::WARNING}};

  ErrorList::Instance().Clear();
  m.RaisePins(jobs);
  EXPECT_EQ(Infos(1307), std::vector<std::string>{"Pin 1 move up not allowed"});
  EXPECT_EQ(refusals(), chain);
  EXPECT_EQ(Infos(1324), (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(bus->GetOutput(flatbedtest::kPinValveNode, 1)) << "pin 00 was allowed, yet not raised alone";
  EXPECT_FALSE(bus->GetOutput(flatbedtest::kPinValveNode, 2));

  ErrorList::Instance().Clear();
  m.RaiseAlignmentPins(jobs);
  EXPECT_EQ(refusals(), chain);
  EXPECT_TRUE(bus->GetOutput(flatbedtest::kPinValveNode, 1)) << "pin 00 went up before pin 01 was refused";
  EXPECT_FALSE(bus->GetOutput(flatbedtest::kPinValveNode, 2));
}

}  // namespace
