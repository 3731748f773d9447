// The machine over a real scrolling head on an Interbus memory bus and simulated drives:
// the index checks of a one-head machine, the head's own named positions, the motor
// power of both axes and the head-logic reset on the electronics output.
#include "machine/ScrollingHeadServices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/RegistryAccess.h"
#include "heads/ScrollingExposureHead.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/SetPosJudge.h"
#include "platform/DrivePacer.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/HeadsTestMachine.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ScrollingHeadTestParts.h"

namespace {

using headtest::Root;

const std::string kHeadKey = Root() + "Heads\\FirstHead\\";

class ScrollingHeadServicesTest : public ::testing::Test {
 protected:
  ScrollingHeadServicesTest() {
    headtest::WriteLampHead(0);
    RegistryAccess r;
    headtest::WriteOnlyXYDriveActive(kHeadKey);
    ScrollingHeadParts parts = headtest::TestHeadParts(pacer, rig->idleCan, &rig->driveX, &rig->driveY, &setPosJudge, &imageJudge);
    head = std::make_unique<ScrollingExposureHead>(0, rig->Engine(), nullptr, nullptr, parts);
    services = std::make_unique<ScrollingHeadServices>(*head);
    machine->Pacer(&pacer);
    machine->Heads({services.get()});
    ErrorList::Instance().Clear();
  }
  ~ScrollingHeadServicesTest() override {
    machine.reset();
    services.reset();
    head.reset();
  }
  bool Electronics() const { return rig->bus->GetOutput(headtest::OutputNode(0), headtest::kElectronicsBit); }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
  std::unique_ptr<headtest::HeadRig> rig = std::make_unique<headtest::HeadRig>();
  SetPosJudge setPosJudge;
  ImageJudge imageJudge;
  std::unique_ptr<ScrollingExposureHead> head;
  std::unique_ptr<ScrollingHeadServices> services;
  std::unique_ptr<HeadsTestMachine> machine = std::make_unique<HeadsTestMachine>();
};

TEST_F(ScrollingHeadServicesTest, OneHeadMachineChecksTheSecondHead) {
  EXPECT_EQ(ThrownError([&] { machine->SetPosition(1, 100, 200, true); }),
            (std::pair<int32_t, std::string>{703, "SetPosition"}));
  EXPECT_EQ(ThrownError([&] { machine->SetPosition(2, 100, 200, true); }),
            (std::pair<int32_t, std::string>{10000, "Machine::SetPosition"}));
  EXPECT_EQ(ThrownError([&] { machine->WaitPosition(1); }),
            (std::pair<int32_t, std::string>{1800, "WaitPosition Second"}));
}

TEST_F(ScrollingHeadServicesTest, NamedPositionsAndAreaAreTheHeadsOwn) {
  for (int32_t id : {0, 1, 2, 7, 8}) {
    int32_t x = 0;
    int32_t y = 0;
    head->GetCoordinates(id, x, y);
    POSITIONSTRUCT p;
    machine->GetHeadPosition(p, 0, id);
    EXPECT_EQ(std::pair(p.x, p.y), std::pair(x, y)) << id;
  }
  EXPECT_EQ(services->GetDrivingArea(), head->GetDrivingArea());
  const RECT size = machine->GetHeadSize(0);
  EXPECT_EQ(size.left, head->GetSize().left);
  EXPECT_EQ(size.top, head->GetSize().top);
}

TEST_F(ScrollingHeadServicesTest, SwitchHeadPowerPowersBothAxes) {
  machine->SwitchHeadPower(true);
  EXPECT_TRUE(rig->driveX.GetPower());
  EXPECT_TRUE(rig->driveY.GetPower());
  EXPECT_TRUE(services->IsMotorPowered());
  machine->SwitchHeadPower(false);
  EXPECT_FALSE(rig->driveX.GetPower() || rig->driveY.GetPower());
}

TEST_F(ScrollingHeadServicesTest, ResetLeavesHeadsWithElectronicsOffAlone) {
  ASSERT_FALSE(Electronics());
  machine->ResetHeadLogic();
  EXPECT_FALSE(Electronics());
  EXPECT_TRUE(TestEnvironment::ListEntries(3865).empty());
}

TEST_F(ScrollingHeadServicesTest, CommandsAndProgressAreTheHeadsOwn) {
  std::string module = "-1";
  EXPECT_TRUE(machine->GetHeadData(1013, 0, module));
  module = "7";
  EXPECT_TRUE(machine->GetHeadData(1012, kBothHeads, module));
  EXPECT_EQ(head->GetLight().GetModuleBits(), 0x80);
  module = "7 ";
  EXPECT_FALSE(machine->GetHeadData(1013, 0, module));
  EXPECT_TRUE(machine->SetHeadData(1350, 0));
  EXPECT_TRUE(head->GetAutoStartHeadLogic());
  EXPECT_FALSE(machine->SetHeadData(1003, 0));
  EXPECT_FALSE(machine->ExecuteFocusCmd(0, 3, 0)) << "the head logic is off";
  EXPECT_EQ(Infos(422), std::vector<std::string>{"ScrollingExposureHead::ExecuteFocusCmd"});
  EXPECT_EQ(services->GetExposureProgress(), -1.0f) << "not exposing";
}

}  // namespace
