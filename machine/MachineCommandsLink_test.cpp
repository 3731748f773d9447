// The machine's own commands reached from a GUI over the real listeners: the Kommunikator's
// dispatch hands the machine commands, the lamp commands and the head-logic reset to the
// abstract machine's operations, which drive recording heads on the harness's clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ErrorList.h"
#include "app/Kommunikator.h"
#include "platform/DrivePacer.h"
#include "tests/support/FakeMachineHead.h"
#include "tests/support/HeadsTestMachine.h"
#include "tests/support/LinkHarness.h"

namespace {

using guiclient::Message;
using guiclient::Reply;

class MachineCommandsLinkTest : public ::testing::Test {
 protected:
  MachineCommandsLinkTest() {
    h.Factory().Register("MachineSMTest", [this](bool, JobQueue&, bool) -> std::unique_ptr<MachineInterface> {
      auto machine = std::make_unique<HeadsTestMachine>();
      machine->Heads({&head0, &head1});
      machine->Pacer(&pacer);
      built = machine.get();
      return machine;
    });
    EXPECT_TRUE(h.K().Init());
    client = h.Connect();
    ErrorList::Instance().Clear();
    log->Clear();
  }

  Reply Send(int32_t code, std::vector<std::string> elements) {
    Message m;
    m.msgID = ++msgID;
    m.code = code;
    m.head = 0;
    m.elements = std::move(elements);
    std::string error;
    auto reply = client->Request(m, &error);
    EXPECT_TRUE(reply) << error;
    return reply ? *reply : Reply{};
  }
  bool WaitIdle() { return h.WaitCommandsDone(); }

  // Declared before the harness: the heads outlive the machine it deletes.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  FakeMachineHead head0{0, log};
  FakeMachineHead head1{1, log};
  LinkHarness h;
  platform::SteppingDrivePacer pacer{h.Env().Clock()};
  HeadsTestMachine* built = nullptr;
  std::unique_ptr<guiclient::Client> client;
  int32_t msgID = 900;
};

TEST_F(MachineCommandsLinkTest, MotorTablesGoOfflineEvenWithTheEmergencyStateNotOk) {
  ASSERT_NE(built, nullptr);
  built->AutomationSide().SetEmergencyButtonOk(false);
  Send(1003, {"1495"});
  ASSERT_TRUE(log->WaitFor("Head1.ExecuteMotorCommand"));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(log->Entries(), (std::vector<std::string>{"Head0.ExecuteMotorCommand(1495, -1, \"\", false, -1, -1)",
                                                      "Head1.ExecuteMotorCommand(1495, -1, \"\", false, -1, -1)"}));
  EXPECT_EQ(LinkHarness::CountReports(756), 1);
}

TEST_F(MachineCommandsLinkTest, AnUnknownMachineCommandChangesNothing) {
  Send(1003, {"1234"});
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(LinkHarness::CountReports(10000, "Unknown machine command: 1234"), 1);
  EXPECT_TRUE(log->Entries().empty());
}

TEST_F(MachineCommandsLinkTest, LampWarmupAndResetCommandsRunTheMachinesOperations) {
  Send(1080, {});
  ASSERT_TRUE(log->WaitFor("Head1.SwitchLightSource(false", 1));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(log->Count("Head0.SwitchHeadLogic(false"), 1);

  log->Clear();
  Send(1090, {});
  ASSERT_TRUE(log->WaitFor("Head1.SwitchHeadLogic(true", 1));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(log->Count("Head1.SwitchLightSource(true, true"), 1);

  log->Clear();
  const int64_t t = h.Env().Clock().NowMs();
  Send(1120, {});
  ASSERT_TRUE(log->WaitFor("Head1.SwitchHeadLogic(true", 1));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(log->EntriesStartingWith("Head0.SwitchHeadLogic(true").back(),
            "Head0.SwitchHeadLogic(true, " + std::to_string(t + 21000) + ")");
}

}  // namespace
