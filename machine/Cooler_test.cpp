// The coolers on an Interbus memory bus with the plant answering the power: the
// configured type and values, the switch-on of each model, and the delayed switch-offs
// in clock time, stepped by the test while the switch-off thread waits.
// ORVIX_CONCURRENCY_TEST
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "machine/CoolerEtscheid.h"
#include "machine/CoolerProxy.h"
#include "machine/CoolerRiedel.h"
#include "platform/Thread.h"
#include "sim/plant/Plant.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

constexpr int32_t kIn = 30;
constexpr int32_t kOut = 40;
constexpr int32_t kLiquidBit = 1, kNotErrorBit = 2, kPowerBit = 1;
constexpr int64_t kReadyMs = 2000;
const std::string kCoolerKey = std::string(kRegistryRootKey) + "Cooler\\";

void WriteCoolerPoint(const std::string& name, bool input, int32_t bit) {
  WriteDigitalPoint("Cooler", name, input, input ? kIn : kOut, bit);
}

// The code under test sleeps through the pacer, whose steps move the manual clock and the plant,
// so that a wait of 30 s takes almost no real time. The points have to be in the registry before
// MakeProxy builds an engine.
class CoolerTest : public ::testing::Test {
 protected:
  CoolerTest() {
    ConfigureInterbus();
    WriteCoolerPoint("LiquidLevel", true, kLiquidBit);
    WriteCoolerPoint("NotError", true, kNotErrorBit);
    WriteCoolerPoint("CoolerPower", false, kPowerBit);
    sim::AddCoolerRule(plant, power, notError, kReadyMs);
    plant.Force(liquid, true);
    pacer.OnAdvance([this](int64_t now) {
      plant.Step();
      if (hook) hook(now);
    });
    plant.Step();
  }

  void SetValue(const char* name, uint32_t value) { RegistryAccess().WriteDword(kCoolerKey, name, value); }

  // A fresh engine each time: an engine takes each point once. REQUIRES: the previous
  // proxy is gone.
  std::unique_ptr<CoolerProxy> MakeProxy() {
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    auto proxy = std::make_unique<CoolerProxy>(*engine, pacer);
    start = Now();
    return proxy;
  }

  // The clock at start + ms.
  void At(int64_t ms) {
    // The step is the difference to the current clock: after At(2000), At(12000) advances 10000
    // ms, so times must rise within a test. The clock is moved without the pacer here, and the
    // plant therefore needs its own step.
    env.Clock().Advance(start + ms - Now());
    plant.Step();
  }
  int64_t Now() { return env.Clock().NowMs(); }
  bool Power() const { return bus->GetOutput(kOut, kPowerBit); }
  // The switch-off thread runs on real time between the steps of the clock.
  bool PowerBecomes(bool level) {
    // Five seconds of real time bound the wait, so a switch-off that does not come fails the test
    // instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Power() != level) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Long enough for a thread that would fire now to have done so.
  bool PowerStays(bool level) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return Power() == level;
  }

  // Order matters: the plant and the pacer use the clock of env, and the plant uses the bus, so
  // these are built earlier and destroyed later.
  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  sim::Plant plant{*bus, env.Clock()};
  const sim::WireBit liquid{kIn, kLiquidBit}, notError{kIn, kNotErrorBit}, power{kOut, kPowerBit};
  ManualPacer pacer{env.Clock(), ManualPacer::Mode::Step};
  std::function<void(int64_t)> hook;
  std::unique_ptr<IOEngine> engine;
  int64_t start = 0;
};

TEST_F(CoolerTest, TheTypeAndValuesComeFromTheRegistry) {
  {
    auto proxy = MakeProxy();
    ASSERT_NE(proxy->GetCooler(), nullptr);
    EXPECT_NE(dynamic_cast<CoolerEtscheid*>(proxy->GetCooler()), nullptr);
    EXPECT_EQ(proxy->GetCooler()->GetTimeout(), 30);
    EXPECT_EQ(proxy->GetCooler()->GetSwitchOffDelayMs(), 0);
    EXPECT_EQ(proxy->GetCooler()->GetMaxSwitchOnTimeMs(), 30000);
    std::vector<std::string> infos;
    for (const Error& e : TestEnvironment::ListEntries(702)) infos.push_back(e.GetInfo());
    // The order is part of the test: the proxy reports its own value before it creates the cooler,
    // whose two values follow.
    EXPECT_EQ(infos, (std::vector<std::string>{"Cooler\\CoolerType", "Cooler\\SwitchOffDelay[ms]",
                                               "Cooler\\MaxSwitchOnTime[ms]"}));
    uint32_t type = 7;
    EXPECT_TRUE(RegistryAccess().ReadDword(kCoolerKey, "CoolerType", type, false));
    EXPECT_EQ(type, 0u);
  }
  SetValue("CoolerType", 1);
  // This value and the next lie above their ranges and come back as the upper limits: 120000 ms as
  // 60000 and 45 s as 30, not as the defaults.
  SetValue("SwitchOffDelay[ms]", 120000);
  SetValue("Timeout[sec]", 45);
  {
    auto proxy = MakeProxy();
    EXPECT_NE(dynamic_cast<CoolerRiedel*>(proxy->GetCooler()), nullptr);
    EXPECT_EQ(proxy->GetCooler()->GetSwitchOffDelayMs(), 60000);
    EXPECT_EQ(proxy->GetCooler()->GetTimeout(), 30);
  }
  SetValue("CoolerType", 2);
  EXPECT_EQ(ThrownError([&] { MakeProxy(); }).first, 745);
}

TEST_F(CoolerTest, TheFirstTypeNeedsLiquidAndKeepsThePowerWithout) {
  auto proxy = MakeProxy();
  EXPECT_TRUE(proxy->SwitchPower(true));
  EXPECT_TRUE(Power());
  EXPECT_TRUE(proxy->IsPowerOn());
  EXPECT_TRUE(proxy->IsNotError());
  // Losing the liquid does not switch off a running cooler; the next switch-on fails with 729 and
  // leaves the power as it was.
  plant.Force(liquid, false);
  ErrorList::Instance().Clear();
  EXPECT_FALSE(proxy->SwitchPower(true));
  EXPECT_EQ(TestEnvironment::ListEntries(729).size(), 1u);
  EXPECT_TRUE(Power());
  // Off with no delay: at once; a switch-on without liquid does not bring it back.
  EXPECT_TRUE(proxy->SwitchPower(false));
  EXPECT_FALSE(Power());
  EXPECT_FALSE(proxy->SwitchPower(true));
  EXPECT_FALSE(Power());
}

TEST_F(CoolerTest, TheSecondTypeWaitsForItsReadiness) {
  SetValue("CoolerType", 1);
  auto proxy = MakeProxy();
  CoolerInterface& cooler = *proxy->GetCooler();
  bool switchingSeen = false;
  // The flag is true only during the blocking call, so the hook has to look at it while the pacer
  // sleeps.
  hook = [&](int64_t) { switchingSeen = switchingSeen || cooler.IsSwitchingOn(); };
  EXPECT_TRUE(proxy->SwitchPower(true));
  EXPECT_TRUE(switchingSeen);
  EXPECT_FALSE(cooler.IsSwitchingOn());
  // Readiness comes at 2000 ms and is polled every 100 ms, so the call may end up to one poll
  // later, at 2100.
  EXPECT_GE(Now() - start, kReadyMs);
  EXPECT_LE(Now() - start, kReadyMs + 100);
  EXPECT_TRUE(proxy->IsNotError());

  // A cooler that never reports ready.
  proxy->SwitchPower(false);
  At(kReadyMs * 3);
  plant.Force(notError, false);
  const int64_t begin = Now();
  EXPECT_FALSE(proxy->SwitchPower(true));
  EXPECT_GE(Now() - begin, 30000);
  EXPECT_LE(Now() - begin, 30100);
  EXPECT_EQ(TestEnvironment::ListEntries(746).size(), 1u);
  EXPECT_TRUE(Power());
  EXPECT_FALSE(cooler.IsSwitchingOn());
}

// The switch-off asked for at 0 would fall due at 10000. The switch-on at 2000 removes it, so the
// power is still on at 12000.
TEST_F(CoolerTest, ASwitchOnCancelsTheWaitingSwitchOff) {
  SetValue("SwitchOffDelay[ms]", 10000);
  auto proxy = MakeProxy();
  ASSERT_TRUE(proxy->SwitchPower(true));
  ASSERT_TRUE(proxy->SwitchPower(false));
  EXPECT_TRUE(proxy->GetCooler()->IsSwitchOffPending());
  At(2000);
  ASSERT_TRUE(proxy->SwitchPower(true));
  EXPECT_FALSE(proxy->GetCooler()->IsSwitchOffPending());
  At(12000);
  EXPECT_TRUE(PowerStays(true));
}

// The first switch-off was due at 10000 and is cancelled; the second, asked for at 3000, is due at
// 13000. The checks at 10000 and 12999 show that neither the old time nor an early one counts.
TEST_F(CoolerTest, ASwitchOffAfterASwitchOnKeepsItsOwnTime) {
  SetValue("SwitchOffDelay[ms]", 10000);
  auto proxy = MakeProxy();
  ASSERT_TRUE(proxy->SwitchPower(true));
  ASSERT_TRUE(proxy->SwitchPower(false));
  At(2000);
  ASSERT_TRUE(proxy->SwitchPower(true));
  At(3000);
  ASSERT_TRUE(proxy->SwitchPower(false));
  At(10000);
  EXPECT_TRUE(PowerStays(true));
  At(12999);
  EXPECT_TRUE(PowerStays(true));
  At(13000);
  EXPECT_TRUE(PowerBecomes(false));
  EXPECT_FALSE(proxy->GetCooler()->IsSwitchOffPending());
}

// No delay is configured, so 0 applies, and the 5000 given to SwitchOffDelayed holds for that one
// switch-off. The later one acts at once, which is why Power is read there without waiting.
TEST_F(CoolerTest, AOneTimeDelayServesOneSwitchOff) {
  auto proxy = MakeProxy();
  CoolerInterface& cooler = *proxy->GetCooler();
  ASSERT_TRUE(proxy->SwitchPower(true));
  cooler.SwitchOffDelayed(5000);
  At(4999);
  EXPECT_TRUE(PowerStays(true));
  At(5000);
  EXPECT_TRUE(PowerBecomes(false));
  ASSERT_TRUE(proxy->SwitchPower(true));
  ASSERT_TRUE(proxy->SwitchPower(false));
  EXPECT_FALSE(Power());
}

TEST_F(CoolerTest, ACoolerDeletedWithASwitchOffWaitingLeavesNoThread) {
  SetValue("SwitchOffDelay[ms]", 10000);
  // Counted before the proxy exists, so that a thread left behind by the cooler shows up as a
  // difference.
  const int before = platform::Thread::LiveCount();
  auto proxy = MakeProxy();
  ASSERT_TRUE(proxy->SwitchPower(true));
  ASSERT_TRUE(proxy->SwitchPower(false));
  At(5000);
  proxy.reset();
  EXPECT_EQ(platform::Thread::LiveCount(), before);
  // The delay would have ended at 10000. Deleting the cooler drops the switch-off instead of
  // carrying it out early, so the power stays on.
  At(20000);
  EXPECT_TRUE(PowerStays(true));
  EXPECT_TRUE(TestEnvironment::ListEntries(706).empty());
}

}  // namespace
