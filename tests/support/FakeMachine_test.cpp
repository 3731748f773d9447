// ORVIX_CONCURRENCY_TEST: run under ThreadSanitizer too.
#include "tests/support/FakeMachine.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/Error.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/FakeWorkflowManager.h"

namespace {

// What the next issues' tests rely on: one ordered log over the machine and its parts,
// settable answers, injected failures, and waiting for a call made on another thread.
TEST(FakeMachineTest, RecordsCallsAcrossPartsInOrder) {
  TestEnvironment env;
  JobQueue queue;
  EXPOSUREJOBSTRUCT job;
  job.jobID = 42;
  queue.PushBack(job);
  auto machine = std::make_unique<FakeMachine>(1, &queue);
  std::shared_ptr<CallLog> log = machine->SharedLog();

  ASSERT_NE(machine->GetHead(0), nullptr);
  EXPECT_EQ(machine->GetHead(1), nullptr);  // one-head machine
  machine->GetHead(0)->SwitchHeadLogic(true);
  machine->GetCover()->Lock();
  machine->SetPosition(0, 100, 200, true);
  machine->ExecuteAutomationCommand(4102, "a", "b");
  machine->GetHead(0)->GetLightSource()->Reset();
  machine->StartExposure();
  EXPECT_TRUE(machine->IsExposureRunning());
  EXPECT_EQ(machine->jobList.GetCount(), 1);
  EXPECT_TRUE(queue.IsEmpty());

  machine->SetResult("CalibrateHead", false);
  EXPECT_FALSE(machine->CalibrateHead(0));
  machine->ThrowOn("Shutdown", 700);
  try {
    machine->Shutdown();
    ADD_FAILURE() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 700);
  }
  machine.reset();

  EXPECT_EQ(log->Entries(), (std::vector<std::string>{
                                "Head0.SwitchHeadLogic(true)",
                                "Cover.Lock()",
                                "Machine.SetPosition(0, 100, 200, true)",
                                "Machine.ExecuteAutomationCommand(4102, \"a\", \"b\")",
                                "Head0.LightSource.Reset()",
                                "Machine.StartExposure()",
                                "Machine.CalibrateHead(0)",
                                "Machine.Shutdown()",
                                "Machine.Destroyed()",
                            }));
}

TEST(FakeMachineTest, WaitForSeesACallFromAnotherThread) {
  FakeWorkflowManager workflow;
  workflow.workflowNewJobCount = 3;
  std::thread command([&] { workflow.AddFolder("/hot", "tif", "JXF", 1); });
  EXPECT_TRUE(workflow.Log().WaitFor("WorkflowManager.AddFolder"));
  command.join();
  EXPECT_TRUE(workflow.Log().Contains("WorkflowManager.AddFolder(\"/hot\", \"tif\", \"JXF\", 1)"));
  MACHINESTATUSSTRUCT status;
  workflow.GetStatus(status);
  EXPECT_EQ(status.workflowNewJobCount, 3);
  EXPECT_FALSE(workflow.Log().WaitFor("WorkflowManager.DeleteFolder", 1, 10));
}

}  // namespace
