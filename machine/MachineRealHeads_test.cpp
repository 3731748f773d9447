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
#include "fieldio/onewire/OWLANController.h"
#include "heads/LightSource.h"
#include "heads/ScrollingExposureHead.h"
#include "heads/judges/JobJudgeSCR.h"
#include "machine/Flatbed.h"
#include "machine/HealthWatch.h"
#include "machine/Machine.h"
#include "platform/DrivePacer.h"
#include "tests/support/MotorDriveSim.h"
#include "sim/onewire/OneWireNetworkSim.h"
#include "sim/trigger/TriggerCardSim.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/MachineRegistry.h"
#include "tests/support/ScrollingHeadRegistry.h"
#include "tests/support/Polling.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"
#include "tests/support/ThreadCensus.h"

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
    options.engine = [this](bool) { return std::make_unique<IOEngine>(FieldBuses{bus, nullptr, oneWire}); };
    options.pacer = &pacer;
    options.healthPacer = &pacer;
    options.healthThread = false;
    options.threadEndMs = 2000;
    options.head = machinetest::SimulatedHeadMaker(pacer, idleCan, drives);
    return options;
  }
  BuiltTestMachine& Build() {
    machine = BuildMachine<BuiltTestMachine>(true, queue, Options());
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
  std::shared_ptr<sim::onewire::OneWireNetworkSim> oneWire;  // null: no 1-Wire network
  JobQueue queue;
  std::unique_ptr<BuiltTestMachine> machine;
};

TEST_F(MachineHeadsTest, TwoHeadsGiveTheLayoutTheirDrivingAreas) {
  BuiltTestMachine& m = Build();
  EXPECT_TRUE(m.CreateHeads(2, false));
  EXPECT_EQ(m.GetHeadCount(), 2);
  ASSERT_NE(m.Construction().GetScrollingHead(1), nullptr);
  EXPECT_EQ(m.GetHead(2), nullptr);
  EXPECT_EQ(m.GetHead(-1), nullptr);
  const JOBLAYOUTSTRUCT layout = m.Construction().GetLayout();
  EXPECT_EQ(layout.headCount, 2);
  EXPECT_EQ(layout.headAreas, (std::vector<RECT>{RECT{0, 300000, 400000, 0}, RECT{400000, 300000, 800000, 0}}));
  EXPECT_EQ(m.Construction().GetJobJudge()->RegisteredHeads().CountHeads(), 2);
  EXPECT_EQ(Calls("CalibrateHeads"), 0);
}

TEST_F(MachineHeadsTest, InvalidHeadCountIsReportedAndOneHeadBuilt) {
  BuiltTestMachine& m = Build();
  EXPECT_TRUE(m.CreateHeads(3, false));
  EXPECT_EQ(Infos(457), std::vector<std::string>{"Invalid number of heads"});
  EXPECT_EQ(m.GetHeadCount(), 1);
  EXPECT_EQ(m.Construction().GetLayout().headCount, 1);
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
  MachineConstruction::SetLightSourceFlag(true);
  m.SetReInitState();
  MachineConstruction::SetLightSourceFlag(false);
  EXPECT_EQ(Infos(729), std::vector<std::string>{"Machine::SetReInitState()"});
  EXPECT_EQ(Infos(2027),
            std::vector<std::string>{"Switching off lightsource of Firsthead in Machine function \"SetReInitState\""});
  EXPECT_FALSE(m.Construction().GetScrollingHead(0)->GetLight().IsOn());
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

namespace {

// The first head's "LampTemp" and "DMDTemp" are thermometers of the simulated 1-Wire
// network: the status carries their readings, and a lit lamp over its level is switched
// off by the health watch once it was hot for more than 30 s.
TEST_F(MachineHeadsTest, OneWireTemperaturesReachTheStatusAndTheWatch) {
  oneWire = std::make_shared<sim::onewire::OneWireNetworkSim>();
  std::vector<sim::onewire::Coupler*> couplers;
  for (uint64_t i = 0; i < 4; ++i) couplers.push_back(&oneWire->AddCoupler(0x10 + i));
  sim::onewire::Thermometer& lamp = oneWire->AddThermometer(0x20, couplers[1]);
  sim::onewire::Thermometer& dmd = oneWire->AddThermometer(0x21, couplers[1]);
  lamp.SetTemperature(25.0);
  dmd.SetTemperature(40.25);
  RegistryAccess r;
  r.WriteDword(std::string(OWLANController::kKey) + "\\", "IsActive[bool]", 1);
  r.WriteDword(std::string(OWLANController::kKey) + "\\", "ComPort", 1);
  r.WriteDword(std::string(OWLANController::kKey) + "\\", "LogActivity[bool]", 0);
  r.WriteDword(std::string(OWLANController::kKey) + "\\", "LogInterval[s]", 60);
  const std::string io = std::string(IOEngine::kIOConfigKey) + "Heads\\FirstHead\\";
  r.WriteBinary(io + "LampTemp\\", "ID", lamp.GetRom().data(), 8, true);
  r.WriteBinary(io + "DMDTemp\\", "ID", dmd.GetRom().data(), 8, true);
  for (const char* fan : {"UpperLampFan\\", "LowerLampFan\\"}) {
    sim::onewire::AtoDConverter& converter = oneWire->AddConverter(fan[0] == 'U' ? 0x30 : 0x31, couplers[2]);
    converter.SetVoltage(0, 2.0);
    r.WriteBinary(io + fan, "ID", converter.GetRom().data(), 8, true);
  }

  BuiltTestMachine& m = Build();
  m.CreateHeads(1, false);
  ScrollingExposureHead* head = m.Construction().GetScrollingHead(0);
  ASSERT_NE(head, nullptr);
  ASSERT_TRUE(Eventually([&] { return head->GetDMDTemp() > 40.0f && head->GetLampTemp() > 24.0f; }));
  EXPECT_EQ(head->CheckDMDTempLevel(), 0);
  EXPECT_EQ(head->CheckLampTempLevel(), 0);

  head->GetLight().Switch(true);
  ASSERT_TRUE(head->GetLight().IsOn());
  head->SwitchHeadElectronics(true);
  lamp.SetTemperature(95.5);  // above its 90 degree level
  ASSERT_TRUE(Eventually([&] { return head->CheckLampTempLevel() == 1; }));
  MACHINESTATUSSTRUCT status;
  m.GetStatus(status);
  EXPECT_FLOAT_EQ(status.lampTemperature[0], 95.5f);
  EXPECT_FLOAT_EQ(status.dmdTemperature[0], 40.25f);
  EXPECT_EQ(status.lampOn[0], 1);

  HealthWatch* watch = m.AutomationSide().GetHealthWatch();
  ASSERT_NE(watch, nullptr);
  ErrorList::Instance().Clear();
  watch->RunCycle();  // first seen
  env.Clock().Advance(31000);
  watch->RunCycle();
  EXPECT_EQ(Infos(728), std::vector<std::string>{"Firsthead Lamp hot"});
  EXPECT_EQ(Infos(2027).size(), 1u);
  EXPECT_EQ(watch->GetHeadHealth(0) & HealthWatch::kLampHot, HealthWatch::kLampHot);
  EXPECT_FALSE(head->GetLight().IsOn()) << "the watch switched the lamp off";
  EXPECT_FALSE(head->IsHeadElectronicsOn());
}

}  // namespace

namespace {

// Shut-down with an active simulated trigger card behind each head: after the cancelled
// exposure, each card's I/O register gets the reset's steps in order: 803 (off, on, off,
// on), then 805 (off), then 804 (on).
TEST_F(MachineHeadsTest, ShutdownResetsEachTriggerCardInOrder) {
  std::vector<std::unique_ptr<sim::trigger::TriggerCardSim>> cards;
  for (int head = 0; head < 2; ++head) {
    const std::string key = Root() + "Heads\\" + HeadUnitKeyName(head) + "Trigger\\";
    RegistryAccess r;
    r.WriteDword(key, "Type", 0);
    r.WriteDword(key, "HardwareType", 0);
    r.WriteDword(key, "IsActive[bool]", 1);
    sim::trigger::TriggerCardSim::Config config;
    config.kind = sim::trigger::TriggerCardSim::Kind::TR8;
    config.deviceName = head == 0 ? sim::trigger::TriggerCardSim::kFirstName : sim::trigger::TriggerCardSim::kSecondName;
    config.indexHead = head;  // the card's index input (pin 0, the default) names its head
    config.indexPin = 0;
    config.clock = &env.Clock();
    cards.push_back(std::make_unique<sim::trigger::TriggerCardSim>(config));
  }
  BuiltTestMachine& m = Build();
  m.CreateHeads(2, false);
  for (auto& card : cards) card->ClearRequests();
  m.Shutdown();
  const std::vector<uint32_t> expected{0, 0xE0000, 0, 0xE0000, 0, 0xE0000};
  for (size_t head = 0; head < cards.size(); ++head) {
    SCOPED_TRACE(head);
    std::vector<uint32_t> io;
    for (const sim::trigger::RequestRecord& rec : cards[head]->Requests(sim::trigger::Request::RegisterWrite))
      if (rec.address == triggercard::TR8_ACTUAL_IO) io.push_back(rec.value);
    EXPECT_EQ(io, expected);
  }
  const std::vector<std::string> debug = Infos(2029);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Exception reseting Triggercard while machine shutdown"), 0);
}

}  // namespace
