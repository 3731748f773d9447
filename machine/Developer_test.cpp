// The processor link on an Interbus memory bus behind a gate, polled on the manual
// clock: flags and texts for each state of the three signals, the settings, and the end
// of a thread that hangs in a bus read.
// ORVIX_CONCURRENCY_TEST: the polling thread beside the readers and the destructor.
#include "machine/Developer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "platform/Thread.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/GatedFieldBus.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/Polling.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

constexpr int32_t kNode = 7;
constexpr int kReadyBit = 1;
constexpr int kBusyBit = 2;
constexpr int kFaultBit = 3;
const std::string kKey = std::string(kRegistryRootKey) + "Automation\\Developer\\";

// The 702 notes about the developer's own values (the module base notes its own).
std::vector<Error> DeveloperNotes() {
  std::vector<Error> notes;
  for (const Error& e : TestEnvironment::ListEntries(702))
    if (e.GetInfo().rfind("Automation\\Developer\\", 0) == 0) notes.push_back(e);
  return notes;
}

class DeveloperTest : public ::testing::Test {
 protected:
  DeveloperTest() {
    ConfigureInterbus();
    flatbedtest::WriteDigital("Automation\\Developer", "ready", false, kNode, kReadyBit);
    flatbedtest::WriteDigital("Automation\\Developer", "busy", false, kNode, kBusyBit);
    flatbedtest::WriteDigital("Automation\\Developer", "fault", false, kNode, kFaultBit);
    engine = std::make_unique<IOEngine>(FieldBuses{gate, nullptr});
    ErrorList::Instance().Clear();
  }
  ~DeveloperTest() override {
    gate->SetGate(true);
    // A thread that was let go ends once its read returns; the engine outlives it.
    EXPECT_TRUE(Eventually([&] { return platform::Thread::LiveCount() <= liveBefore; }));
  }

  void Signals(bool ready, bool busy, bool fault) {
    memory->SetInput(kNode, kReadyBit, ready);
    memory->SetInput(kNode, kBusyBit, busy);
    memory->SetInput(kNode, kFaultBit, fault);
  }
  // Lets the thread finish the pass after the next 100 ms and go back to sleep.
  void Poll() {
    // From inside its sleep: a thread not yet asleep would count its first sleep as the pass.
    ASSERT_TRUE(Eventually([&] { return pacer.Waiting() > 0; }));
    const int entered = pacer.Entered();
    env.Clock().Advance(100);
    ASSERT_TRUE(Eventually([&] { return pacer.Entered() > entered; }));
  }
  static std::tuple<std::string, std::string, std::string> Texts(Developer& d) {
    return {d.GetProgramName(), d.GetStateDescription(), d.GetStateCondition()};
  }

  TestEnvironment env;
  const int liveBefore = platform::Thread::LiveCount();
  std::shared_ptr<MemoryFieldBus> memory = std::make_shared<MemoryFieldBus>("Interbus");
  std::shared_ptr<GatedFieldBus> gate = std::make_shared<GatedFieldBus>(memory);
  std::unique_ptr<IOEngine> engine;
  ManualPacer pacer{env.Clock(), ManualPacer::Mode::Follow};
  RegistryAccess reg;
};

struct SignalCase {
  const char* label;
  uint32_t active;
  bool ready, busy, fault;
  bool isReady, isBusy, isError;
  const char* program;
  const char* description;
  const char* condition;
};

class DeveloperSignals : public DeveloperTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(DeveloperSignals, FlagsAndTextsFollowTheLatestRowThatApplies) {
  const SignalCase& c = GetParam();
  reg.WriteDword(kKey, "IsActive", c.active);
  Developer developer(*engine, pacer);
  EXPECT_EQ(developer.GetModuleName(), "Processor");
  Signals(c.ready, c.busy, c.fault);
  Poll();
  EXPECT_EQ(developer.IsReady(), c.isReady);
  EXPECT_EQ(developer.IsBusy(), c.isBusy);
  EXPECT_EQ(developer.IsError(), c.isError);
  EXPECT_EQ(Texts(developer), std::make_tuple(std::string(c.program), std::string(c.description),
                                              std::string(c.condition)));
}

INSTANTIATE_TEST_SUITE_P(
    States, DeveloperSignals,
    ::testing::Values(
        SignalCase{"InactiveWithFault", 0, false, true, true, true, false, false, "Ready", "Waiting", ""},
        SignalCase{"ActiveNotReady", 1, false, false, false, false, false, false, "Switched off", "",
                   "Waiting for \"Ready\" signal"},
        SignalCase{"ActiveReady", 1, true, false, false, true, false, false, "Ready", "Waiting", ""},
        SignalCase{"ActiveBusy", 1, true, true, false, true, true, false, "Working", "Busy", ""},
        SignalCase{"ActiveAllThree", 1, true, true, true, true, true, true, "Stopped", "Error",
                   "Waiting for user action"},
        SignalCase{"ActiveFaultWithoutReady", 1, false, false, true, false, false, true, "Stopped", "Error",
                   "Waiting for user action"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DeveloperTest, ASignalThatGoesAwayIsClearedOnTheNextPoll) {
  reg.WriteDword(kKey, "IsActive", 1);
  Developer developer(*engine, pacer);
  Signals(true, true, true);
  Poll();
  ASSERT_TRUE(developer.IsError());
  Signals(true, false, false);
  Poll();
  EXPECT_FALSE(developer.IsError());
  EXPECT_FALSE(developer.IsBusy());
  EXPECT_EQ(Texts(developer), std::make_tuple(std::string("Ready"), std::string("Waiting"), std::string()));
}

TEST_F(DeveloperTest, MissingIsActiveThrowsAndLeavesNoThread) {
  const auto [code, info] = ThrownError([&] { Developer developer(*engine, pacer); });
  EXPECT_EQ(code, 702);
  EXPECT_EQ(info, "Automation\\Developer\\IsActive");
  ASSERT_EQ(DeveloperNotes().size(), 1u);
  EXPECT_EQ(DeveloperNotes()[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(platform::Thread::LiveCount(), liveBefore);
}

TEST_F(DeveloperTest, MissingWarnSwitchesAreWrittenBackAsZero) {
  reg.WriteDword(kKey, "IsActive", 1);
  reg.WriteDword(kKey, "WarnIfError[bool]", 1);
  Developer developer(*engine, pacer);
  EXPECT_EQ(developer.GetWarnIfBusy(), 0u);
  EXPECT_EQ(developer.GetWarnIfError(), 1u);
  uint32_t v = 7;
  ASSERT_TRUE(reg.ReadDword(kKey, "WarnIfBusy[bool]", v, false));
  EXPECT_EQ(v, 0u);
  const auto notes = DeveloperNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].GetInfo(), "Automation\\Developer\\WarnIfBusy");
  EXPECT_EQ(notes[0].GetLevel(), Error::DEBUG);
}

TEST_F(DeveloperTest, TheDestructorEndsASleepingThreadWithoutAReport) {
  reg.WriteDword(kKey, "IsActive", 1);
  {
    Developer developer(*engine, pacer);
    Poll();
  }
  EXPECT_TRUE(TestEnvironment::ListEntries(526).empty());
  EXPECT_EQ(platform::Thread::LiveCount(), liveBefore);
}

TEST_F(DeveloperTest, AThreadHungInABusReadIsReportedAfterOneSecondAndLetGo) {
  reg.WriteDword(kKey, "IsActive", 1);
  auto developer = std::make_unique<Developer>(*engine, pacer);
  Poll();
  gate->SetGate(false);
  env.Clock().Advance(100);
  ASSERT_TRUE(Eventually([&] { return gate->Blocked() > 0; }));

  int64_t took = 0;
  {
    ClockTicker ticker(env.Clock());
    const int64_t start = env.Clock().NowMs();
    developer.reset();
    took = env.Clock().NowMs() - start;
  }

  const auto reports = TestEnvironment::ListEntries(526);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), " Developer");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_GE(took, 1000);
  // Still hanging: the read returns once the gate opens, and the thread then ends
  // without touching the object that is gone (the fixture waits for it).
  EXPECT_GT(platform::Thread::LiveCount(), liveBefore);
}

}  // namespace
