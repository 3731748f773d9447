// The GUI's head, focus and laser-module commands over the real listeners, through the
// Kommunikator's dispatch and the abstract machine, on a real scrolling head (lamp head on
// an Interbus memory bus) whose trigger, projector and focus APIs are the recording fakes
// and whose drives record their parameter-table operations.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ErrorList.h"
#include "app/Kommunikator.h"
#include "app/RegistryAccess.h"
#include "heads/LightSource.h"
#include "heads/ScrollingExposureHead.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/SetPosJudge.h"
#include "machine/ScrollingHeadServices.h"
#include "platform/DrivePacer.h"
#include "tests/support/CallLog.h"
#include "tests/support/FakeHwManagerApis.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/HeadsTestMachine.h"
#include "tests/support/LinkHarness.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/TableRecordingDrive.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ScrollingHeadTestParts.h"

namespace {

using guiclient::Message;
using guiclient::Reply;
using headtest::Root;

const std::string kHeadKey = Root() + "Heads\\FirstHead\\";

class MachineHeadCommandsLinkTest : public ::testing::Test {
 protected:
  MachineHeadCommandsLinkTest() {
    headtest::WriteLampHead(0);
    RegistryAccess r;
    headtest::WriteOnlyXYDriveActive(kHeadKey);
    head = std::make_unique<ScrollingExposureHead>(0, rig.Engine(), nullptr, nullptr, Parts());
    services = std::make_unique<ScrollingHeadServices>(*head);
    h.Factory().Register("MachineSMTest", [this](bool, JobQueue&, bool) -> std::unique_ptr<MachineInterface> {
      auto machine = std::make_unique<HeadsTestMachine>();
      machine->Heads({services.get()});
      machine->Pacer(&pacer);
      built = machine.get();
      return machine;
    });
    EXPECT_TRUE(h.K().Init());
    client = h.Connect();
    ErrorList::Instance().Clear();
    log->Clear();
  }
  ~MachineHeadCommandsLinkTest() override {
    client.reset();
    h.ReleaseKommunikator();
    services.reset();
    head.reset();
  }

  ScrollingHeadParts Parts() {
    ScrollingHeadParts parts = headtest::TestHeadParts(pacer, rig.idleCan, &driveX, &driveY, &setPosJudge, &imageJudge);
    parts.apis.trigger = [this](int i, ExposureStripFifoInterface* f, std::shared_ptr<HwEventSet> e) {
      auto api = std::make_unique<FakeTriggerAPI>(i, f, std::move(e), log);
      api->statusText = "card status";
      return std::unique_ptr<TriggerAPIInterface>(std::move(api));
    };
    parts.apis.projector = [this](int i, ExposureStripFifoInterface* f, std::shared_ptr<HwEventSet> e) {
      return std::unique_ptr<ProjectorAPIInterface>(std::make_unique<FakeProjectorAPI>(i, f, std::move(e), log, nullptr));
    };
    parts.apis.focus = [this](int i, ExposureStripFifoInterface* f, std::shared_ptr<HwEventSet> e) {
      return std::unique_ptr<FocusAPIInterface>(std::make_unique<FakeFocusAPI>(i, f, std::move(e), log));
    };
    return parts;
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
    EXPECT_TRUE(WaitIdle());
    return reply ? *reply : Reply{};
  }
  bool WaitIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (h.K().GetMessageProcessor().RunningCommandCount() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::vector<std::string> Calls(const std::string& prefix) { return log->EntriesStartingWith(prefix); }

  // Declared before the harness: the head outlives the machine it deletes.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  headtest::HeadRig rig;
  TableRecordingDrive driveX{"MotorX", rig.driveX, log};
  TableRecordingDrive driveY{"MotorY", rig.driveY, log};
  SetPosJudge setPosJudge;
  ImageJudge imageJudge;
  LinkHarness h;
  platform::SteppingDrivePacer pacer{h.Env().Clock()};
  std::unique_ptr<ScrollingExposureHead> head;
  std::unique_ptr<ScrollingHeadServices> services;
  std::unique_ptr<guiclient::Client> client;
  HeadsTestMachine* built = nullptr;
  int32_t msgID = 900;
};

TEST_F(MachineHeadCommandsLinkTest, StatusTextAndLaserModulesReachTheHead) {
  const Reply status = Send(7002, {"1001", "65535"});
  EXPECT_EQ(status.code, 1001);
  ASSERT_EQ(status.elements.size(), 1u);
  EXPECT_EQ(status.elements[0], "card status");
  EXPECT_EQ(Calls("Trigger.GetStatusText"), std::vector<std::string>{"Trigger.GetStatusText(\"65535\")"});

  Send(1013, {"-1"});
  EXPECT_EQ(head->GetLight().GetModuleBits(), 0);
  Send(1012, {"-1"});
  EXPECT_EQ(head->GetLight().GetModuleBits(), 0xFFFFF);
  Send(1013, {"abc"});
  Send(1013, {"25"});
  EXPECT_EQ(head->GetLight().GetModuleBits(), 0xFFFFF) << "bad module texts change nothing";
  EXPECT_EQ(Infos(2029).size(), 2u);
}

TEST_F(MachineHeadCommandsLinkTest, ParameterTablesFollowTheAxisOfTheGuisRecord) {
  const Reply table = Send(7002, {"4713", "3", "1", "1"});
  EXPECT_EQ(table.code, 4713);
  EXPECT_EQ(table.elements.size(), 8u) << "two rows of four elements";
  const Reply refused = Send(7002, {"4713", "4", "1", "1"});
  EXPECT_EQ(refused.code, 7002) << "the second head's axis on the first head";

  Send(1004, {"1494", "1", "-1", "1", "1", "2.5"});
  Send(1004, {"4712", "2", "-1", "0", "../table.tbl"});
  Send(1004, {"4712", "2", "-1", "0", "table.tbl"});
  Send(1003, {"1496"});
  EXPECT_EQ(log->Entries(), (std::vector<std::string>{"MotorY.GetMotorParameterTable(3)",
                                                      "MotorX.SetMotorParamAtIndex(1, \"2.5\", 1, 1)",
                                                      "MotorX.SaveAsMotorParameterTable(\"table.tbl\", 2)",
                                                      "MotorX.SetMotorTableOnline(true, -1)",
                                                      "MotorY.SetMotorTableOnline(true, -1)"}));
}

TEST_F(MachineHeadCommandsLinkTest, FocusCommandsNeedTheHeadLogic) {
  Send(1740, {"3", "7"});
  Send(1700, {});
  EXPECT_TRUE(Calls("Focus.").empty());
  EXPECT_EQ(Infos(422), (std::vector<std::string>{"ScrollingExposureHead::SetFocusConfig",
                                                  "ScrollingExposureHead::ExecuteFocusCmd"}));

  head->SwitchHeadLogic(true);
  log->Clear();
  Send(1740, {"3", "7"});
  Send(1700, {});
  Send(1780, {"1234"});
  EXPECT_EQ(Calls("Focus."), (std::vector<std::string>{"Focus.SetConfig(3, 7)", "Focus.TestCommunication(3, 0)",
                                                       "Focus.TestCommunication(9, 1234)"}));
  const Reply config = Send(5730, {});
  EXPECT_EQ(config.code, 5731);
  EXPECT_EQ(config.elements.size(), 200u);
}

TEST_F(MachineHeadCommandsLinkTest, HeadCommandsAndUnknownNumbers) {
  Send(1350, {});
  EXPECT_TRUE(head->GetAutoStartHeadLogic());
  Send(1351, {});
  EXPECT_FALSE(head->GetAutoStartHeadLogic());
  Send(1030, {});
  EXPECT_TRUE(LightSource::GetLightSourceDemand());
  Send(1020, {});
  EXPECT_FALSE(LightSource::GetLightSourceDemand());
  Send(1002, {"1533"});
  EXPECT_EQ(Calls("Trigger.ExecuteCommand"), std::vector<std::string>{"Trigger.ExecuteCommand(1533)"});
  Send(1002, {"1003"});
  EXPECT_EQ(Infos(10000), std::vector<std::string>{"Unknown head command: 1003"});
}

TEST_F(MachineHeadCommandsLinkTest, CameraCommandsReachTheMachinesCameraManager) {
  ASSERT_NE(built, nullptr);
  Send(1531, {"0"});
  const Reply macros = Send(6400, {});
  EXPECT_EQ(Infos(2029), (std::vector<std::string>{"Camera not initialized", "Camera not initialized"}))
      << "a machine without a camera has no assistant";
  EXPECT_TRUE(macros.elements.empty());
  built->exposing = true;
  CAMERACOMMANDSTRUCT command;
  EXPECT_EQ(ThrownError([&] { built->ExecuteCameraCommand(command); }),
            std::make_pair(2029, std::string("Camera command rejected. Machine is exposing.")));
  EXPECT_TRUE(Calls("").empty()) << "no head was touched";
}

}  // namespace
