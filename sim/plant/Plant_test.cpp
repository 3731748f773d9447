// The plant's rules on a memory bus: an input follows its expression only after the
// delay has passed in clock time, a change back in between restarts the delay, and a
// forced input ignores its rule until released; a runner steps it from its own thread.
// ORVIX_CONCURRENCY_TEST
#include "sim/plant/Plant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Clock.h"

namespace sim {
namespace {

class PlantTest : public ::testing::Test {
 protected:
  // The program side of the bus, as the points would use it.
  PlantTest() { bus.Open("memory"); }
  bool In(WireBit b) { return (bus.ReadInputWord(b.node) >> (b.bit - 1)) & 1; }
  void Out(WireBit b, bool level) { bus.WriteOutputWord(b.node, level ? uint16_t(1u << (b.bit - 1)) : uint16_t{0}); }
  void At(int64_t ms) {
    clock.Advance(ms);
    plant.Step();
  }

  platform::ManualClock clock;
  MemoryFieldBus bus;
  Plant plant{bus, clock};
  const WireBit power{1, 1};
  const WireBit ready{2, 3};
};

TEST_F(PlantTest, AnInputFollowsItsOutputAfterTheDelay) {
  AddCoolerRule(plant, power, ready, 2000);
  plant.Step();
  Out(power, true);
  At(0);
  At(1999);
  EXPECT_FALSE(In(ready));
  At(1);
  EXPECT_TRUE(In(ready));
  // A short drop does not reach the input; a long one does.
  Out(power, false);
  At(1500);
  Out(power, true);
  At(1000);
  EXPECT_TRUE(In(ready));
  Out(power, false);
  At(0);
  At(2000);
  EXPECT_FALSE(In(ready));
}

TEST_F(PlantTest, AForcedInputKeepsItsLevelUntilReleased) {
  AddCoolerRule(plant, power, ready, 100);
  Out(power, true);
  plant.Step();
  EXPECT_TRUE(In(ready));
  plant.Force(ready, false);
  At(1000);
  EXPECT_FALSE(In(ready));
  plant.Force(ready, std::nullopt);
  EXPECT_TRUE(In(ready));
}

TEST_F(PlantTest, ARunnerStepsThePlantFromItsOwnThread) {
  AddPinRule(plant, power, ready, 500);
  const auto becomes = [&](bool level) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (In(ready) != level)
      if (std::chrono::steady_clock::now() > end) return false;
    return true;
  };
  PlantRunner runner(plant);
  ASSERT_TRUE(becomes(true));
  Out(power, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock.Advance(499);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(In(ready));
  clock.Advance(1);
  EXPECT_TRUE(becomes(false));
}

}  // namespace
}  // namespace sim
