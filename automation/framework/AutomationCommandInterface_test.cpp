// The command interface on an automation that overrides nothing: each slot's base result
// and report, the compressed-air state, and the two requests served by a scan, also
// while GUI threads raise them and take the lock (ORVIX_CONCURRENCY_TEST).
#include "automation/framework/AutomationCommandInterface.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/Error.h"
#include "app/JobList.h"
#include "app/StatusRecords.h"
#include "tests/support/TestAutomation.h"
#include "tests/support/TestEnvironment.h"

namespace {

// The environment is declared before the automation, so it exists when the automation is
// constructed and is still there when the automation is destroyed. Both job lists stay empty in
// this file; they only fill parameters.
class AutomationCommandInterfaceTest : public ::testing::Test {
 protected:
  TestEnvironment env;
  TestAutomation automation;
  JobList jobs;
  JobList rejected;
};

TEST_F(AutomationCommandInterfaceTest, EachBaseSlotGivesItsValueAndNamesItselfIn10000Fatal) {
  struct Case {
    const char* text;  // nullptr: no report
    std::function<int()> call;
    int expected;
  };
  // Calls go through the interface type, so overloads are chosen among those the interface
  // declares: Load(jobs, 7) and Load(Position2D) are two different slots with two different report
  // texts.
  AutomationCommandInterface& a = automation;
  // The lambdas turn each result into an int so that one table holds bool, int and void methods;
  // the void ones return 0, which leaves the report check as their real test.
  const std::vector<Case> cases = {
      {"AutomationCommandInterface::ChangeAutomationModus", [&] { return int(a.ChangeAutomationModus(2)); }, 0},
      {"AutomationCommandInterface::Reinit", [&] { return int(a.Reinit()); }, 0},
      {"AutomationCommandInterface::Preload", [&] { return int(a.Preload(1)); }, 0},
      {"AutomationCommandInterface::Load", [&] { return int(a.Load(jobs, 7)); }, 0},
      {"AutomationCommandInterface::WaitLoadReady", [&] { return a.WaitLoadReady(1000); }, LOADING_ABORTED},
      {"AutomationCommandInterface::CheckLoadingPossible", [&] { return int(a.CheckLoadingPossible(jobs, rejected)); },
       1},
      {"AutomationCommandInterface::Load(Position2D pickupPos)", [&] { return int(a.Load(Position2D{1, 2})); }, 0},
      {"AutomationCommandInterface::Unload(JobList& jobList)", [&] { return int(a.Unload(jobs)); }, 0},
      {nullptr, [&] { a.RequestStatusPrint(); return 0; }, 0},
      {nullptr, [&] { a.RequestIOStatusLog(); return 0; }, 0},
      {nullptr, [&] { return int(a.IsAutomationReady()); }, 1},
      {nullptr, [&] { return int(a.IsUnloaderIdle()); }, 1},
  };
  for (const Case& c : cases) {
    // Cleared before each call, so the count below covers this call alone and not the reports of
    // earlier cases.
    ErrorList::Instance().Clear();
    SCOPED_TRACE(c.text ? c.text : "no report");
    EXPECT_EQ(c.call(), c.expected);
    const std::vector<Error> reports = TestEnvironment::ListEntries(10000);
    if (c.text == nullptr) {
      EXPECT_TRUE(reports.empty());
    } else {
      // ASSERT rather than EXPECT, since reports[0] is read next and must exist.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].GetInfo(), c.text);
      EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
    }
  }
}

TEST_F(AutomationCommandInterfaceTest, ConstructionSetsCompressedAirPresent) {
  // The fixture's automation is already built at this point, so after the byte is zeroed a 1 can
  // only come from constructing the second one.
  JobProgressTable::Instance().Modify([](JOBPROGRESSSTRUCT& r) { r.stateBytes[1] = 0; });
  TestAutomation another;
  EXPECT_EQ(JobProgressTable::Instance().Get().stateBytes[1], 1);
}

// A request is a flag and not a counter: two raised before a scan are served once, and the second
// scan finds nothing left to serve.
TEST_F(AutomationCommandInterfaceTest, TwoRequestsBeforeAScanGiveOnePrintAndOneLog) {
  automation.RequestStatusPrint();
  automation.RequestIOStatusLog();
  automation.RequestStatusPrint();
  automation.RequestIOStatusLog();
  automation.Scan();
  automation.Scan();
  EXPECT_EQ(automation.statusPrints, 1);
  EXPECT_EQ(automation.ioLogs, 1);
  // A served request can be raised again, and raising one leaves the other alone: prints go to 2
  // while logs stay at 1.
  automation.RequestStatusPrint();
  automation.Scan();
  EXPECT_EQ(automation.statusPrints, 2);
  EXPECT_EQ(automation.ioLogs, 1);
}

TEST_F(AutomationCommandInterfaceTest, LockIsRecursive) {
  // The guard lives to the end of the test, so Scan runs with the lock already held by this
  // thread; a lock that is not recursive would block here for good.
  AutomationCommandInterface::Guard outer = automation.LockAutomation();
  automation.Scan();  // the same thread takes it again
  EXPECT_EQ(automation.scans, 1);
}

// ORVIX_CONCURRENCY_TEST: GUI threads raise requests and run commands under the lock
// while the scan thread scans; no request raised before the last scan is lost.
TEST_F(AutomationCommandInterfaceTest, GuiThreadsAndScanThreadShareLockAndRequests) {
  std::atomic<bool> stop{false};
  std::thread scanner([&] {
    while (!stop) automation.Scan();
  });
  int commandsRun = 0;
  std::vector<std::thread> gui;
  std::mutex countMutex;
  for (int t = 0; t < 3; ++t)
    gui.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Requests are raised before the lock is taken, so they really compete with a running
        // scan.
        automation.RequestStatusPrint();
        automation.RequestIOStatusLog();
        AutomationCommandInterface::Guard guard = automation.LockAutomation();
        // countMutex is taken inside the automation lock and the scanner's loop does not use it,
        // so the two locks have one order.
        std::lock_guard count(countMutex);
        ++commandsRun;
      }
    });
  // The GUI threads are joined before stop is set, so the scanner keeps competing with them until
  // their last command.
  for (std::thread& t : gui) t.join();
  stop = true;
  scanner.join();
  // With both sides joined, this scan runs alone and picks up a request raised after the scanner's
  // last pass.
  automation.Scan();  // serves what the last requests raised
  EXPECT_EQ(commandsRun, 600);
  // How many requests merge into one print depends on timing, so only bounds hold: at least 1, at
  // most the 3 * 200 = 600 raised.
  EXPECT_GE(automation.statusPrints, 1);
  EXPECT_LE(automation.statusPrints, 600);
  EXPECT_FALSE(automation.TakeStatusPrintRequest());
  EXPECT_FALSE(automation.TakeIOStatusLogRequest());
}

}  // namespace
