// The shutter on an IO engine over a memory field bus: its output is read on the wire.
// ORVIX_CONCURRENCY_TEST: the shutter test runs on its own thread.
#include "heads/Shutter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "platform/Event.h"
#include "platform/Waitable.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/TestEnvironment.h"

namespace {

constexpr int32_t kNode = 5;
constexpr int32_t kBit = 3;
const std::string kHeadPath = "Heads\\FirstHead\\";
const std::string kCommonKey = std::string(kRegistryRootKey) + "Shutter\\";
const std::string kHeadKey = std::string(kRegistryRootKey) + kHeadPath + "Shutter\\";

// A pacer whose sleeps wait (alertably) until the test opens the gate, so a shutter
// test can be held between two toggles.
class GatePacer : public platform::DrivePacer {
 public:
  int64_t NowMs() override { return 0; }
  void SleepMs(int64_t) override {
    ++sleeps;
    platform::WaitOne(gate, platform::kInfinite, true);
  }
  platform::Event gate{platform::Event::Reset::Manual};
  std::atomic<int> sleeps{0};
};

bool Eventually(const std::function<bool()>& condition, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::SleepMs(1, false);
  }
  return true;
}

class ShutterTest : public ::testing::Test {
 protected:
  ShutterTest() {
    ConfigureInterbus();
    PointShape p;
    p.path = kHeadPath;
    p.name = "OpenShutter";
    p.type = ModuleType::IBS_DIGITALOUT;
    p.node = kNode;
    p.bit = kBit;
    p.defaultVal = 0;
    WritePoint(p);
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
  }

  void Settings(uint32_t loops, uint32_t delayMs, uint32_t counter, uint32_t switchDelay = 200) {
    RegistryAccess r;
    r.WriteDword(kCommonKey, "TestLoops", loops);
    r.WriteDword(kCommonKey, "TestDelay[ms]", delayMs);
    r.WriteDword(kHeadKey, "SwitchCounter", counter);
    r.WriteDword(kHeadKey, "SwitchDelay[ms]", switchDelay);
  }
  static uint32_t SavedCounter() {
    uint32_t v = 0;
    EXPECT_TRUE(RegistryAccess().ReadDword(kHeadKey, "SwitchCounter", v, false));
    return v;
  }
  bool Wire() const { return bus->GetOutput(kNode, kBit); }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  platform::SteppingDrivePacer stepping{env.Clock()};
};

TEST_F(ShutterTest, MissingValuesAreWrittenBackAndReported) {
  {
    Shutter shutter(*engine, kHeadPath, &stepping);
    EXPECT_EQ(shutter.GetTestLoops(), 0u);
    EXPECT_EQ(shutter.GetTestDelay(), 500u);
    EXPECT_EQ(shutter.GetSwitchCounter(), 0u);
    EXPECT_EQ(shutter.GetSwitchDelay(), 200u);
  }
  const auto reports = TestEnvironment::ListEntries(702);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].GetInfo(), kCommonKey + "TestLoops");
  EXPECT_EQ(reports[1].GetInfo(), kCommonKey + "TestDelay[ms]");
  EXPECT_EQ(reports[2].GetInfo(), kHeadKey + "SwitchCounter");
  EXPECT_EQ(reports[3].GetInfo(), kHeadKey + "SwitchDelay[ms]");
  for (const Error& e : reports) EXPECT_EQ(e.GetLevel(), Error::WARNING);
  uint32_t v = 99;
  ASSERT_TRUE(RegistryAccess().ReadDword(kCommonKey, "TestDelay[ms]", v, false));
  EXPECT_EQ(v, 500u);
  ASSERT_TRUE(RegistryAccess().ReadDword(kHeadKey, "SwitchDelay[ms]", v, false));
  EXPECT_EQ(v, 200u);
  EXPECT_EQ(SavedCounter(), 0u);
}

TEST_F(ShutterTest, ASwitchDelayAboveOneSecondIsReportedAndCut) {
  Settings(0, 500, 0, 5000);
  Shutter shutter(*engine, kHeadPath, &stepping);
  EXPECT_EQ(shutter.GetSwitchDelay(), 1000u);
  const auto reports = TestEnvironment::ListEntries(702);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(reports[0].GetInfo(), "Paramter for registry value \"" + kHeadKey +
                                      "SwitchDelay[ms]\" is too high. Maximum value is 1000[ms].");
}

TEST_F(ShutterTest, EveryChangeOfTheOutputCountsOnceAndIsSaved) {
  Settings(0, 500, 41);
  Shutter shutter(*engine, kHeadPath, &stepping);
  EXPECT_TRUE(shutter.IsClosed());
  EXPECT_TRUE(shutter.IsActive());
  struct Step {
    bool open;
    bool wire;
    uint32_t counter;
  };
  const Step steps[] = {{true, true, 42}, {true, true, 42}, {false, false, 43}, {false, false, 43}, {true, true, 44}};
  for (const Step& s : steps) {
    if (s.open)
      shutter.Open();
    else
      shutter.Close(false);
    EXPECT_EQ(Wire(), s.wire);
    EXPECT_EQ(shutter.IsClosed(), !s.wire);
    EXPECT_EQ(shutter.GetSwitchCounter(), s.counter);
    EXPECT_EQ(SavedCounter(), s.counter);
  }
}

TEST_F(ShutterTest, HoldLeavesOutputAndCounterAlone) {
  Settings(3, 500, 10);
  Shutter shutter(*engine, kHeadPath, &stepping);
  shutter.SetHold(true);
  shutter.Open();
  EXPECT_FALSE(Wire());
  shutter.SetHold(false);
  shutter.Open();
  shutter.SetHold(true);
  shutter.Close(false);
  shutter.Close(true);
  EXPECT_TRUE(Wire());
  EXPECT_FALSE(shutter.IsTestRunning());
  EXPECT_EQ(shutter.GetSwitchCounter(), 11u);
}

TEST_F(ShutterTest, ATestWithoutLoopsClosesAtOnce) {
  Settings(0, 500, 0);
  Shutter shutter(*engine, kHeadPath, &stepping);
  shutter.Open();
  shutter.Close(true);
  EXPECT_FALSE(Wire());
  EXPECT_FALSE(shutter.IsTestRunning());
  EXPECT_EQ(shutter.GetSwitchCounter(), 2u);
}

TEST_F(ShutterTest, ThreeTestLoopsFromOpenEndClosedAfterThreeDelays) {
  Settings(3, 500, 100);
  {
    Shutter shutter(*engine, kHeadPath, &stepping);
    shutter.Open();
    ASSERT_EQ(SavedCounter(), 101u);
    const int64_t start = env.Clock().NowMs();
    shutter.Close(true);
    ASSERT_TRUE(Eventually([&] { return !shutter.IsTestRunning(); }));
    EXPECT_EQ(env.Clock().NowMs() - start, 1500);
    EXPECT_FALSE(Wire());
    EXPECT_EQ(shutter.GetSwitchCounter(), 104u);
    EXPECT_EQ(SavedCounter(), 101u);  // the test counts in memory only
  }
  EXPECT_EQ(SavedCounter(), 104u);
}

TEST_F(ShutterTest, OpenEndsARunningTestBeforeItOpens) {
  Settings(1000, 500, 0);
  GatePacer gate;
  Shutter shutter(*engine, kHeadPath, &gate);
  const int threads = platform::Thread::LiveCount();
  shutter.Close(true);  // closed: the first toggle opens
  ASSERT_TRUE(Eventually([&] { return gate.sleeps.load() == 1; }));
  EXPECT_TRUE(Wire());
  EXPECT_TRUE(shutter.IsTestRunning());
  shutter.Open();
  EXPECT_FALSE(shutter.IsTestRunning());
  EXPECT_EQ(platform::Thread::LiveCount(), threads);
  EXPECT_TRUE(Wire());
  EXPECT_EQ(shutter.GetSwitchCounter(), 1u);  // opening an open shutter does not count
  shutter.Close(false);
  EXPECT_FALSE(Wire());
  EXPECT_EQ(shutter.GetSwitchCounter(), 2u);
}

TEST_F(ShutterTest, ASecondTestReplacesTheFirstSoOnlyOneThreadToggles) {
  Settings(1000, 500, 0);
  GatePacer gate;
  Shutter shutter(*engine, kHeadPath, &gate);
  const int threads = platform::Thread::LiveCount();
  shutter.Close(true);
  ASSERT_TRUE(Eventually([&] { return gate.sleeps.load() == 1; }));
  shutter.Close(true);
  ASSERT_TRUE(Eventually([&] { return gate.sleeps.load() == 2; }));
  EXPECT_EQ(platform::Thread::LiveCount(), threads + 1);
  // The second test started from the level the first left: open, so it closed.
  EXPECT_FALSE(Wire());
  EXPECT_EQ(shutter.GetSwitchCounter(), 2u);
  // Let it run freely for a while: the level always follows the count.
  gate.gate.Set();
  ASSERT_TRUE(Eventually([&] { return shutter.GetSwitchCounter() > 50; }));
  shutter.StopTest();
  EXPECT_EQ(platform::Thread::LiveCount(), threads);
  EXPECT_EQ(Wire(), shutter.GetSwitchCounter() % 2 == 1);
}

TEST_F(ShutterTest, DestructionEndsARunningTestAndSavesItsToggles) {
  Settings(1000, 500, 7);
  GatePacer gate;
  const int threads = platform::Thread::LiveCount();
  {
    Shutter shutter(*engine, kHeadPath, &gate);
    shutter.Close(true);
    ASSERT_TRUE(Eventually([&] { return gate.sleeps.load() == 1; }));
  }
  EXPECT_EQ(platform::Thread::LiveCount(), threads);
  EXPECT_EQ(SavedCounter(), 8u);
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
}

}  // namespace
