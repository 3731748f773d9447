// The abstract machine's own behaviour on a test machine: the defaults of the operations
// a machine type does not serve, the automation commands on a real flatbed over an
// Interbus memory bus, the bus reconnect and the workflow manager's online flag.
#include "machine/Machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "app/RegistryAccess.h"
#include "heads/judges/JobJudgeSCR.h"
#include "heads/judges/SetPosJudge.h"
#include "machine/Flatbed.h"
#include "platform/DrivePacer.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/FakeWorkflowManager.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"

namespace {

using namespace flatbedtest;

class MachineTest : public ::testing::Test {
 protected:
  MachineTest() {
    ConfigureInterbus();
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    WriteMachine85Flatbed();
    flatbed = std::make_unique<Flatbed>(*engine, judge, pacer);
    machine.Attach(Machine::Parts{engine.get(), flatbed.get(), nullptr, nullptr, [this] { return workflow; }});
    ErrorList::Instance().Clear();
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  SetPosJudge judge;
  platform::SteppingDrivePacer pacer{env.Clock()};
  std::unique_ptr<Flatbed> flatbed;
  std::shared_ptr<WorkflowManagerInterface> workflow;
  // Held by pointer: a machine's destructor may throw, a fixture's may not.
  std::unique_ptr<TestMachine> machinePtr = std::make_unique<TestMachine>();
  TestMachine& machine = *machinePtr;
};

TEST_F(MachineTest, UnservedAutomationOperationsReportTheirNames) {
  EXPECT_TRUE(machine.StartAutomation());
  EXPECT_TRUE(machine.CheckAndStartAutomation());
  EXPECT_TRUE(machine.ShutdownAutomation());
  EXPECT_FALSE(machine.MachineExtBumpWaiting());
  EXPECT_TRUE(machine.CloseCover());
  EXPECT_EQ(machine.GetAutomationParameter(1, 2), "");
  EXPECT_EQ(Infos(10000), (std::vector<std::string>{"AutomationInterface::StartAutomation",
                                                    "AutomationInterface::CheckAndStartAutomation",
                                                    "AutomationInterface::ShutdownAutomation",
                                                    "AutomationReplyInterface::MachineWaitingForPlates",
                                                    "CoverAutomationInterface::CloseCover",
                                                    "AutomationInterface::GetAutomationParameter"}));
  for (const Error& e : TestEnvironment::ListEntries(10000)) EXPECT_EQ(e.GetLevel(), Error::FATAL);
  EXPECT_EQ(machine.GetLoadingState(), 4);
  EXPECT_EQ(machine.FindCassetteForPlateType(3), -1);
  EXPECT_EQ(machine.WaitAutomationLoadReady(), 0);
  EXPECT_TRUE(machine.IsAutomationIdle());
  EXPECT_FALSE(machine.IsCoverOpen());
  machine.SetAutoMode(2, false);
  EXPECT_EQ(machine.GetAutomationMode(), 2);
}

class LoadedMachine : public TestMachine {
 public:
  using TestMachine::TestMachine;
  bool FillLoadedJobList(JobList& list) override {
    list.RemoveAll();
    EXPOSUREJOBSTRUCT job;
    job.jobID = 42;
    list.AddTail(job);
    return true;
  }
};

TEST_F(MachineTest, PlatesArePositionedByTheJobJudge) {
  EXPOSUREJOBSTRUCT job;
  job.jobID = 5;
  job.dockpoint = 2;
  job.plateWidth = 1000;
  job.plateHeight = 2000;
  EXPECT_FALSE(machine.CalculatePlatePositioning(job, false));  // no judge yet
  EXPECT_FALSE(Infos(2108).empty());

  RegistryAccess registry;
  const std::string dock = std::string(kRegistryRootKey) + "Area\\Dockings\\Dockpoint2\\";
  registry.WriteString(dock, "X[um]", "5000");
  registry.WriteString(dock, "Y[um]", "7000");
  registry.WriteDword(dock, "Type", 4);
  JobJudgeSCR jobJudge;
  Machine::Parts parts{engine.get(), flatbed.get(), nullptr, nullptr, [this] { return workflow; }, nullptr, &jobJudge};
  machine.Attach(parts);
  ASSERT_TRUE(machine.CalculatePlatePositioning(job, false));
  EXPECT_EQ(job.plateRect, (RECT{4000, 9000, 5000, 7000}));
  job.dockpoint = 3;
  EXPECT_FALSE(machine.CalculatePlatePositioning(job, false));
}

TEST_F(MachineTest, TheUnloadListIsTheLoadedListUnlessOverridden) {
  JobList list;
  EXPOSUREJOBSTRUCT stale;
  stale.jobID = 7;
  list.AddTail(stale);
  EXPECT_TRUE(machine.FillUnloadJobList(list));
  EXPECT_EQ(list.GetCount(), 0);
  LoadedMachine loaded;
  EXPECT_TRUE(loaded.FillUnloadJobList(list));
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.Snapshot()[0].jobID, 42);
  loaded.FillPreparedJobList(list);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(MachineTest, AutomationCommandsSwitchTheBlowAirOnTheWire) {
  flatbed->SwitchVacuum(true, 0);
  EXPECT_TRUE(machine.ExecuteAutomationCommand(4145, "x"));
  EXPECT_FALSE(bus->GetOutput(kValveNode, kBlowerBit));
  for (int c = 0; c < 3; ++c) EXPECT_FALSE(bus->GetOutput(kFieldNode, c + 1));
  EXPECT_TRUE(bus->GetOutput(kValveNode, kBlowValveBit));
  EXPECT_TRUE(bus->GetOutput(kValveNode, kVacuumValveBit));
  EXPECT_TRUE(machine.ExecuteAutomationCommand(4146, "", ""));  // the three-argument form alike
  EXPECT_FALSE(bus->GetOutput(kValveNode, kBlowValveBit));
  EXPECT_FALSE(bus->GetOutput(kValveNode, kVacuumValveBit));
  const uint64_t writes = bus->WriteCount();
  EXPECT_TRUE(machine.ExecuteAutomationCommand(4102, ""));
  EXPECT_EQ(bus->WriteCount(), writes);
  EXPECT_TRUE(ErrorList::Instance().Snapshot().empty());
  EXPECT_TRUE(machine.ExecuteAutomationCommand(9999, "", "y"));
  EXPECT_EQ(Infos(10000), std::vector<std::string>{"Unknown automation command. Command ID: 9999"});
}

TEST_F(MachineTest, EmergencyNotOkReportsOnceAndTheCommandStillRuns) {
  machine.AutomationSide().SetEmergencyButtonOk(false);
  machine.ExecuteAutomationCommand(4145, "");
  machine.ExecuteAutomationCommand(4102, "", "");
  EXPECT_EQ(TestEnvironment::ListEntries(756).size(), 2u);
  EXPECT_TRUE(bus->GetOutput(kValveNode, kBlowValveBit));
}

TEST_F(MachineTest, ReplyCallbacksReachTheFlatbed) {
  machine.SetBlowAir(true);
  EXPECT_TRUE(bus->GetOutput(kValveNode, kBlowValveBit));
  machine.SetBlowAir(false);
  EXPECT_FALSE(bus->GetOutput(kValveNode, kBlowValveBit));
  flatbed->RaiseAllPins();
  machine.AutomaticPinsDown();
  EXPECT_FALSE(bus->GetOutput(kPinValveNode, 1));
  EXPECT_FALSE(bus->GetOutput(kPinValveNode, 2));
  EXPECT_TRUE(TestEnvironment::ListEntries(10000).empty());
}

TEST_F(MachineTest, ReconnectInterbusFollowsTheBus) {
  EXPECT_TRUE(machine.ReconnectInterbus());
  bus->SetOpenResult(false);
  EXPECT_FALSE(machine.ReconnectInterbus());
  TestMachine bare;
  EXPECT_FALSE(bare.ReconnectInterbus());
}

TEST_F(MachineTest, AutomationOnlineReachesTheWorkflowManagerWhileOneExists) {
  auto manager = std::make_shared<FakeWorkflowManager>();
  workflow = manager;
  machine.SetAutomationOnline(true);
  EXPECT_TRUE(manager->automationOnline);
  std::weak_ptr<FakeWorkflowManager> watch = manager;
  workflow.reset();
  manager.reset();
  EXPECT_TRUE(watch.expired());
  machine.SetAutomationOnline(false);  // nothing to reach, nothing touched
}

TEST_F(MachineTest, ErrorBitsCollectAndClear) {
  machine.SetError(0x1);
  machine.SetError(0x10);
  EXPECT_TRUE(machine.HasError());
  EXPECT_EQ(machine.GetErrors(), 0x11u);
  machine.ResetError(0x1);
  EXPECT_EQ(machine.GetErrors(), 0x10u);
  machine.ResetError(0xFFFFFFFFu);
  EXPECT_FALSE(machine.HasError());
  EXPECT_EQ(machine.GetErrorCode(), 0);
}

}  // namespace
