// The automation seam of the machine types: an automated type built by the factory gets
// its automation from the maker registered for the interface it holds, made with the
// machine's own engine, developer, services port and reply interface; the automation goes
// after the machine's threads and before its parts; a type whose automation has no maker
// is not available (700), also for the GUI's Init over the link. The type here is the
// test-only UnloaderTestMachine in the table's row of "Machine85Unloader".
// ORVIX_CONCURRENCY_TEST: the machine's threads run beside the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/ErrorList.h"
#include "app/Kommunikator.h"
#include "app/RegistryAccess.h"
#include "automation/framework/Automation564Interface.h"
#include "machine/AutomationMakers.h"
#include "machine/Machine.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/LinkHarness.h"
#include "tests/support/MachineTypesBench.h"
#include "tests/support/Polling.h"
#include "tests/support/SeamAutomation.h"
#include "tests/support/ThreadCensus.h"
#include "tests/support/ThrownError.h"
#include "tests/support/UnloaderTestMachine.h"

namespace {

using machinetest::MachineTypesBench;

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class MachineAutomationTest : public ::testing::Test {
 protected:
  MachineAutomationTest() { RegisterUnloaderTestMachine(bench.factory, [this] { return bench.Options(); }); }

  std::unique_ptr<MachineInterface> Build() { return bench.Build(0, 1); }

  MachineTypesBench bench{1};
  std::shared_ptr<SeamRecord> record = std::make_shared<SeamRecord>();
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

TEST_F(MachineAutomationTest, TheMakerGetsTheMachinesOwnParts) {
  bench.automations.Register<AutomationUnloaderInterface>(SeamAutomation::Maker(record, log));
  RegistryAccess().WriteDword(machinetest::Root() + "Automation\\Developer\\", "IsActive", 1);
  std::unique_ptr<MachineInterface> built = Build();
  ASSERT_NE(built, nullptr);
  auto& machine = dynamic_cast<UnloaderTestMachine&>(*built);
  EXPECT_EQ(record->made.load(), 1);
  EXPECT_EQ(record->engine, machine.Construction().GetEngine());
  EXPECT_EQ(record->developer, &machine.Construction().GetAutomationContext().developer);
  EXPECT_EQ(record->services, static_cast<MachineServicesInterface*>(&machine.AutomationSide()));
  EXPECT_EQ(record->reply, static_cast<AutomationReplyInterface*>(&machine));
  EXPECT_EQ(dynamic_cast<SeamAutomation*>(&machine.Automation()) != nullptr, true);

  // The developer the automation got polls the machine's bus ("busy" on node 7, bit 2).
  EXPECT_FALSE(record->developer->IsBusy());
  bench.bus->SetInput(7, 2, true);
  EXPECT_TRUE(Eventually([&] { return record->developer->IsBusy(); }));

  // The automation drives this machine through what it was handed.
  SeamAutomation& automation = dynamic_cast<SeamAutomation&>(machine.Automation());
  DoorAutomation door = automation.Door();
  door.BlowPlatesFree();
  EXPECT_TRUE(bench.Out({flatbedtest::kValveNode, flatbedtest::kBlowValveBit}));
  door.EndBlowing();
  EXPECT_FALSE(bench.Out({flatbedtest::kValveNode, flatbedtest::kBlowValveBit}));
  built.reset();
}

TEST_F(MachineAutomationTest, TheAutomationGoesAfterTheMachinesThreadsAndBeforeItsParts) {
  bench.automations.Register<AutomationUnloaderInterface>(SeamAutomation::Maker(record, log));
  std::unique_ptr<MachineInterface> built = Build();
  ASSERT_NE(built, nullptr);
  const std::vector<std::string> running = platform::Thread::LiveNames();
  ASSERT_TRUE(Has(running, "HealthStatusThread"));
  built.reset();
  ASSERT_TRUE(record->destroyed.load());
  for (const char* machineThread : {"HealthStatusThread", "AutoExposureStartThread", "ExposureThread"})
    EXPECT_FALSE(Has(record->threadsAtEnd, machineThread)) << machineThread << " still ran";
  // Its parts were still there: their threads ran and they answered.
  EXPECT_TRUE(Has(record->threadsAtEnd, "DeveloperThread"));
  EXPECT_TRUE(Has(record->threadsAtEnd, "AutomationVacuumThread"));
  EXPECT_EQ(record->modeAtEnd, 0);
  // The type stops it at shut-down, before it goes.
  EXPECT_EQ(log->Entries(),
            (std::vector<std::string>{"AutomationUnloader.StopAutomation()", "AutomationUnloader.Destroyed()"}));
}

// Without an automation the type is not available: nothing is built, nothing is left.
TEST_F(MachineAutomationTest, WithoutAnAutomationNoMachineIsBuilt) {
  struct Case {
    const char* name;
    bool registerUnloader;
    bool makerMakesOne;
    const char* info;
  };
  const Case cases[] = {
      {"a maker that makes none", true, false, "no automation maker"},
      {"its maker removed again", false, true, "Machine85Unloader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.automations.Register<AutomationUnloaderInterface>(
        c.registerUnloader ? SeamAutomation::Maker(record, log, c.makerMakesOne) : nullptr);
    // Another family's maker does not stand in for it.
    bench.automations.Register<Automation564Interface>(
        [](const AutomationContext&) -> std::unique_ptr<Automation564Interface> { return nullptr; });
    ErrorList::Instance().Clear();
    const ThreadCensus census;
    const auto [code, info] = ThrownError([&] { Build(); });
    EXPECT_EQ(code, 700);
    EXPECT_EQ(info, c.info);
    EXPECT_EQ(census.Left(), std::vector<std::string>{});
    EXPECT_EQ(record->made.load(), 0);
  }
}

// The GUI's Init over the link answers 700 for the type while no maker is registered.
TEST(MachineAutomationLinkTest, InitOfATypeWithoutMakerAnswers700) {
  struct Case {
    const char* name;
    bool otherMaker;
  };
  for (const Case c : {Case{"no makers", false}, Case{"only another family's maker", true}}) {
    SCOPED_TRACE(c.name);
    LinkHarness::Config config;
    config.machineType = 0;
    config.automationType = 1;
    LinkHarness h(config);
    AutomationMakers makers;
    if (c.otherMaker)
      makers.Register<Automation564Interface>(
          [](const AutomationContext&) -> std::unique_ptr<Automation564Interface> { return nullptr; });
    RegisterUnloaderTestMachine(h.Factory(), [&] {
      MachineOptions options;
      options.automations = &makers;
      return options;
    });
    std::string error;
    ASSERT_TRUE(h.InitFromGui(&error)) << error;
    ASSERT_TRUE(Eventually([&] { return LinkHarness::CountReports(700, "Init aborted.") == 1; }));
    EXPECT_TRUE(Eventually([&] { return !h.K().IsInitRunning(); }));
    EXPECT_EQ(LinkHarness::CountReports(700, "Machine85Unloader"), 1);
    EXPECT_FALSE(h.K().GetMachine());
  }
}

}  // namespace
