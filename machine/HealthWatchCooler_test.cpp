// The health watch's cooler supervision on a real cooler over a memory Interbus, the
// plant answering "NotError" after "CoolerPower": the warning, the alarm with the heads'
// switch-off and the delayed cooler switch-off, the vanished error, the switch-on phase.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "machine/CoolerProxy.h"
#include "machine/HealthWatch.h"
#include "sim/plant/Plant.h"
#include "tests/support/FakeExposureHead.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/Polling.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"

namespace {

constexpr int32_t kIn = 30;
constexpr int32_t kOut = 40;
constexpr int32_t kLiquidBit = 1, kNotErrorBit = 2, kPowerBit = 1, kOneWireBit = 2;
const std::string kCoolerKey = std::string(kRegistryRootKey) + "Cooler\\";

int ErrorsOf(int32_t code) { return static_cast<int>(TestEnvironment::ListEntries(code).size()); }

class HealthWatchCoolerTest : public ::testing::Test {
 protected:
  HealthWatchCoolerTest() {
    ConfigureInterbus();
    WriteDigitalPoint("Cooler", "LiquidLevel", true, kIn, kLiquidBit);
    WriteDigitalPoint("Cooler", "NotError", true, kIn, kNotErrorBit);
    WriteDigitalPoint("Cooler", "CoolerPower", false, kOut, kPowerBit);
    WriteDigitalPoint("Heads", "OWLANPower", false, kOut, kOneWireBit);
    sim::AddCoolerRule(plant, power, notError, 2000);
    plant.Force(liquid, true);
    pacer.OnAdvance([this](int64_t) { plant.Step(); });
    plant.Step();
    machine.heads = {&head0};
  }
  ~HealthWatchCoolerTest() override {
    machine.StopHealthStatusThread();
    cooler.reset();
  }

  void Make(uint32_t type, uint32_t delayMs, uint32_t timeoutSec = 30) {
    RegistryAccess r;
    r.WriteDword(kCoolerKey, "CoolerType", type);
    r.WriteDword(kCoolerKey, "SwitchOffDelay[ms]", delayMs);
    r.WriteDword(kCoolerKey, "Timeout[sec]", timeoutSec);
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    cooler = std::make_unique<CoolerProxy>(*engine, pacer);
    HealthWatch::Parts parts;
    parts.machine = &machine;
    parts.engine = engine.get();
    parts.cooler = cooler.get();
    parts.pacer = &pacer;
    parts.oneWirePower = engine->InstallIOModule("OWLANPower", "Heads");
    engine->SetDigital(parts.oneWirePower, true);
    parts.oneWireOpen = [] { return true; };
    parts.writeIoStatus = [this](const std::string& title) {
      EXPECT_EQ(title, "Machine::HealthStatusRoutine: Status of IO-signals");
      ++snapshots;
    };
    machine.BuildHealthWatch(std::move(parts));
    watch = machine.AutomationSide().GetHealthWatch();
    ErrorList::Instance().Clear();
  }
  void Cycle() {
    env.Clock().Advance(HealthWatch::kPeriodMs);
    plant.Step();
    watch->RunCycle();
  }
  // Cycles until code was reported n times in all, at most limit cycles; the number run.
  int CyclesUntil(int32_t code, int n, int limit = 200) {
    int cycles = 0;
    while (ErrorsOf(code) < n && cycles < limit) {
      Cycle();
      ++cycles;
    }
    return cycles;
  }
  bool Power() const { return bus->GetOutput(kOut, kPowerBit); }
  void ToWholeSecond() {
    while (env.Clock().NowMs() % 1000 != 0) env.Clock().Advance(1);
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  sim::Plant plant{*bus, env.Clock()};
  const sim::WireBit liquid{kIn, kLiquidBit}, notError{kIn, kNotErrorBit}, power{kOut, kPowerBit};
  ManualPacer pacer{env.Clock(), ManualPacer::Mode::Step};
  std::unique_ptr<IOEngine> engine;
  std::unique_ptr<CoolerProxy> cooler;
  FakeExposureHead head0{0};
  std::unique_ptr<TestMachine> machineHolder = std::make_unique<TestMachine>();
  TestMachine& machine = *machineHolder;
  HealthWatch* watch = nullptr;
  int snapshots = 0;
};

TEST_F(HealthWatchCoolerTest, LowLiquidWarnsThenSwitchesEverythingOff) {
  Make(0, 0);
  ASSERT_TRUE(cooler->SwitchPower(true));
  head0.lightSource.on = true;
  head0.electronicsOn = true;
  Cycle();
  EXPECT_EQ(ErrorsOf(746), 0);
  plant.Force(liquid, false);
  ToWholeSecond();
  plant.Step();
  watch->RunCycle();  // first sighting on a whole second t
  ASSERT_EQ(ErrorsOf(746), 1);
  EXPECT_EQ(TestEnvironment::ListEntries(746).front().GetInfo(),
            "Cooler error detected. If the error persists longer than 30 seconds, the lamps will be switched off.");
  EXPECT_EQ(CyclesUntil(729, 1), 62);  // t + 31 s
  EXPECT_EQ(watch->GetMachineHealth() & HealthWatch::kCoolerFailure, HealthWatch::kCoolerFailure);
  EXPECT_FALSE(head0.lightSource.on);
  EXPECT_FALSE(head0.electronicsOn);
  EXPECT_EQ(ErrorsOf(2027), 1);
  EXPECT_EQ(snapshots, 1);
  EXPECT_FALSE(Power());  // no delay: off at once
  Cycle();
  // Unpowered: the alarm and the bit clear silently.
  EXPECT_EQ(watch->GetMachineHealth() & HealthWatch::kCoolerFailure, 0u);
  EXPECT_EQ(ErrorsOf(746), 1);
  EXPECT_EQ(ErrorsOf(749), 0);
  EXPECT_EQ(snapshots, 1);
}

TEST_F(HealthWatchCoolerTest, ADelayedSwitchOffWarnsAgainThenTheErrorVanishes) {
  Make(0, 5000);
  ASSERT_TRUE(cooler->SwitchPower(true));
  plant.Force(liquid, false);
  CyclesUntil(729, 1);
  ASSERT_EQ(ErrorsOf(729), 1);
  EXPECT_TRUE(Power());
  Cycle();
  EXPECT_EQ(ErrorsOf(746), 2);  // a new time starts while the power is still on
  // The switch-off thread runs on real time between the clock's steps.
  const bool off = Eventually([&] {
    Cycle();
    return !Power();
  });
  ASSERT_TRUE(off);
  Cycle();
  EXPECT_EQ(ErrorsOf(749), 1);
  EXPECT_EQ(TestEnvironment::ListEntries(749).front().GetInfo(),
            "Cooler error vanished. The program will ignore previous cooler error.");
}

TEST_F(HealthWatchCoolerTest, TheSecondTypeUsesItsTimeoutAndIsQuietWhileSwitchingOn) {
  Make(1, 0, 5);
  std::thread on([&] { cooler->SwitchPower(true); });
  // While it switches on ("NotError" comes 2 s after the power) nothing is reported.
  ASSERT_TRUE(Eventually([&] { return Power(); }));
  for (int i = 0; i < 3 && cooler->GetCooler()->IsSwitchingOn(); ++i) watch->RunCycle();
  EXPECT_EQ(ErrorsOf(746), 0);
  const bool ready = Eventually([&] {
    env.Clock().Advance(100);
    plant.Step();
    return !cooler->GetCooler()->IsSwitchingOn();
  });
  on.join();
  ASSERT_TRUE(ready);
  plant.Force(liquid, false);
  Cycle();
  ASSERT_EQ(ErrorsOf(746), 1);
  EXPECT_EQ(TestEnvironment::ListEntries(746).front().GetInfo(),
            "Cooler error detected. If the error persists longer than 5 seconds, the lamps will be switched off.");
  EXPECT_LE(CyclesUntil(729, 1), 14);
  EXPECT_EQ(ErrorsOf(729), 1);
}

TEST_F(HealthWatchCoolerTest, AColdDmdSwitchesTheHeadAndThenTheCoolerOff) {
  Make(0, 5000);
  ASSERT_TRUE(cooler->SwitchPower(true));
  head0.lightSource.on = true;
  head0.dmdTempLevel = -1;
  ToWholeSecond();
  plant.Step();
  watch->RunCycle();
  EXPECT_EQ(CyclesUntil(728, 1), 62);
  ASSERT_EQ(ErrorsOf(728), 1);
  EXPECT_EQ(TestEnvironment::ListEntries(728).front().GetInfo(), "Firsthead DMD cold");
  EXPECT_EQ(watch->GetHeadHealth(0) & HealthWatch::kDmdCold, HealthWatch::kDmdCold);
  EXPECT_FALSE(head0.lightSource.on);
  EXPECT_EQ(snapshots, 0);  // no cooler alarm
  // The cooler goes off after its delay (its switch-off thread on real time).
  EXPECT_TRUE(Power());
  EXPECT_TRUE(Eventually([&] {
    env.Clock().Advance(100);
    return !Power();
  }));
}

}  // namespace
