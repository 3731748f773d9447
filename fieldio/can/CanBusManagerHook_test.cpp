// The start-up's hook on the CAN bus manager.
// ORVIX_CONCURRENCY_TEST: the bus's receive thread and the simulated nodes' threads.
#include "fieldio/can/CanBusManagerHook.h"

#include <gtest/gtest.h>

#include "fieldio/can/CanBusManager.h"
#include "tests/support/CanTestBench.h"

namespace {

TEST(CanBusManagerHook, OpensClosesAndSwallowsTheBitrateFault) {
  CanTestBench bench{"hook-test"};
  RegistryAccess registry;
  {
    registry.WriteString(CanBusManager::kCanKey, "ApplicationName", bench.ApplicationName());
    CanBusManager manager;
    CanBusManagerHook hook(manager);
    EXPECT_FALSE(hook.Open());  // no "Bitrate"
    EXPECT_EQ(TestEnvironment::ListEntries(203).size(), 1u);
  }
  bench.ConfigureBus();
  CanBusManager manager;
  CanBusManagerHook hook(manager);
  ASSERT_TRUE(hook.Open());
  EXPECT_TRUE(manager.IsInitialized());
  hook.Close();
  EXPECT_FALSE(manager.IsInitialized());
  // An "ApplicationName" of another type leaves the bus closed.
  registry.DeleteValue(CanBusManager::kCanKey, "ApplicationName");
  registry.WriteDword(CanBusManager::kCanKey, "ApplicationName", 1);
  EXPECT_FALSE(hook.Open());
}

}  // namespace
