// The abort request is the one part of an engine that another thread may touch without
// the automation's lock: it is set there and tested by a running scan.
// ORVIX_CONCURRENCY_TEST
#include <gtest/gtest.h>

#include <thread>

#include "automation/framework/ProcessEngine.h"
#include "tests/support/TestEnvironment.h"

namespace {

TEST(ProcessEngineAbort, RequestFromAnotherThreadMovesTheScanningEngine) {
  TestEnvironment env;
  ProcessEngine engine;
  engine.AddState("Run");
  engine.LastState().SetCondition([] { return false; });
  engine.LastState().AddErrorState(60000, "Stopped");
  engine.AddState("Stopped");
  engine.LastState().SetCondition([] { return false; });
  engine.LinkStates();

  std::thread requester([&] { engine.Abort(); });
  // Bounded: the request lands long before this many cycles.
  for (long i = 0; i < 100'000'000 && engine.GetCurrentStateName() == "Run"; ++i) engine.RunCycle();
  requester.join();
  EXPECT_EQ(engine.GetCurrentStateName(), "Stopped");
  EXPECT_TRUE(engine.IsAborted());
}

}  // namespace
