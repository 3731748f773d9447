// The collision judge with two real test heads (simulated axes), fake pins, pre-bump and
// automation parts: head against head, pre-bump, pins, automation parts, loader moves,
// raising pins and the registrations.
#include "heads/judges/SetPosJudge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ReportEntries.h"
#include "tests/support/FakeJudgeParts.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

using headtest::HeadRig;
using headtest::TestHead;

class SetPosJudgeTest : public ::testing::Test {
 protected:
  SetPosJudgeTest() {
    headtest::WriteLampHead(0);
    headtest::WriteLampHead(1);
    first = firstRig.Make(0, &stepping);
    second = secondRig.Make(1, &stepping);
    for (TestHead* h : {first.get(), second.get()}) {
      h->SetJudge(&judge);
      h->SetMotorPower(true);
      judge.RegisterMovingObject(*h);
    }
    ErrorList::Instance().Clear();
  }

  // Places a head (current and requested) without the judge.
  static void Place(TestHead& head, int32_t x, int32_t y) {
    head.currentPosition = POSITIONSTRUCT(x, y);
    head.requestedPosition = POSITIONSTRUCT(x, y);
  }

  TestEnvironment env;
  platform::SteppingDrivePacer stepping{env.Clock()};
  HeadRig firstRig;
  HeadRig secondRig;
  SetPosJudge judge;
  std::unique_ptr<TestHead> first;
  std::unique_ptr<TestHead> second;
};

struct HeadCase {
  const char* label;
  int mover;  // 0 first head, 1 second head
  int32_t x, y;
  bool allowed;
};

class SetPosJudgeHeads : public SetPosJudgeTest, public ::testing::WithParamInterface<HeadCase> {};

// The second head stands at (0, 5000) and the first at (0, 0); each is 2000 x 1000 um.
TEST_P(SetPosJudgeHeads, TheHeadsNeitherOverlapNorPass) {
  const HeadCase& c = GetParam();
  Place(*first, 0, 0);
  Place(*second, 0, 5000);
  TestHead& mover = c.mover == 0 ? *first : *second;
  const POSITIONSTRUCT before = mover.requestedPosition;
  EXPECT_EQ(judge.CheckHeadMove(mover, POSITIONSTRUCT(c.x, c.y), true, true), c.allowed);
  if (c.allowed) {
    EXPECT_EQ(mover.requestedPosition.x, c.x);
    EXPECT_EQ(mover.requestedPosition.y, c.y);
    EXPECT_TRUE(TestEnvironment::ListEntries(1307).empty());
  } else {
    EXPECT_EQ(mover.requestedPosition.y, before.y);  // a refused target is not kept
    ASSERT_EQ(TestEnvironment::ListEntries(1307).size(), 1u);
    EXPECT_EQ(TestEnvironment::ListEntries(1307)[0].GetLevel(), Error::WARNING);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetPosJudgeHeads,
    ::testing::Values(HeadCase{"Overlap", 0, 500, 4200, false},
                      HeadCase{"TouchingEdges", 0, 0, 4000, true},
                      HeadCase{"FirstAboveSecondFarAway", 0, 200000, 6000, false},
                      HeadCase{"FirstBelowSecond", 0, 200000, 3000, true},
                      HeadCase{"SecondBelowFirstsTop", 1, 200000, -600, false},
                      HeadCase{"SecondUpwards", 1, 0, 9000, true}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.label); });

TEST_F(SetPosJudgeTest, AnOverlapIsReportedWithBothAreas) {
  Place(*first, 0, 0);
  Place(*second, 0, 5000);
  second->requestedPosition = POSITIONSTRUCT(100, 6000);  // the area it sweeps
  first->SetJobID(41);
  EXPECT_FALSE(judge.CheckHeadMove(*first, POSITIONSTRUCT(500, 4200), true, true));
  const auto reports = TestEnvironment::ListEntries(1307);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(),
            "movingarea FirstHead: (-500,1500,4700,3700), headarea SecondHead: (-1000,1100,6500,4500)");
  EXPECT_EQ(reports[0].GetJobID(), 41);
  // Without the other heads, or silently.
  EXPECT_TRUE(judge.CheckHeadMove(*first, POSITIONSTRUCT(500, 4200), false, true, SetPosJudge::Candidate::Probe));
  EXPECT_FALSE(judge.CheckHeadMove(*first, POSITIONSTRUCT(500, 4200), true, false));
  EXPECT_EQ(TestEnvironment::ListEntries(1307).size(), 1u);
}

TEST_F(SetPosJudgeTest, TheHeadsOwnMovesGoThroughTheJudge) {
  Place(*second, 0, 5000);
  POSITIONSTRUCT target(0, 4200);
  auto refused = Thrown([&] { first->SetPosition(target, 1, true); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetCode(), 419);
  EXPECT_EQ(firstRig.driveY.MoveCount(), 0u);
  target = POSITIONSTRUCT(0, 3000);
  first->SetPosition(target, 1, true);
  EXPECT_EQ(firstRig.driveY.Moves().back().position, 3000);
  EXPECT_TRUE(first->CheckPosition(0, 1000, 1));
  EXPECT_EQ(first->requestedPosition.y, 3000);  // a probe stores nothing
}

TEST_F(SetPosJudgeTest, ThePreBumpMustLieStrictlyBeyondTheHead) {
  FakeExternalPreBump bump;
  judge.RegisterExternalBump(bump);
  // Head X 10000 + size right 1000.
  bump.SetBlockedArea(RECT{11000, 0, 20000, 0});
  EXPECT_FALSE(judge.CheckHeadMove(*first, POSITIONSTRUCT(10000, 0), false, true));
  EXPECT_EQ(Infos(1307),
            std::vector<std::string>{"External bump is not in safe position. (Distance between bump and head too low)"});
  bump.SetBlockedArea(RECT{11001, 0, 20000, 0});
  EXPECT_TRUE(judge.CheckHeadMove(*first, POSITIONSTRUCT(10000, 0), false, true));
  // CheckPinMove judges the listed head's requested position.
  EXPECT_TRUE(judge.CheckPinMove(0, 1));
  bump.SetBlockedArea(RECT{0, 0, 20000, 0});
  EXPECT_FALSE(judge.CheckPinMove(0, 0));
  EXPECT_TRUE(judge.CheckPinMove(5, 1));
  // An exposing head is not judged against the pre-bump.
  first->MarkExposing(true);
  EXPECT_TRUE(judge.CheckHeadMove(*first, POSITIONSTRUCT(10000, 0), false, true));
}

TEST_F(SetPosJudgeTest, APinThatIsNotDownStopsEveryHeadMove) {
  FakeFlatbedPins flatbed;
  judge.RegisterMovingObject(flatbed);
  flatbed.pinsUp = false;
  first->SetJobID(12);
  EXPECT_FALSE(judge.CheckHeadMove(*first, POSITIONSTRUCT(0, 0), false, true));
  const auto reports = TestEnvironment::ListEntries(1307);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "At least one pin is not down");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(reports[0].GetJobIDs().first, 12);
  flatbed.pinsUp = true;
  EXPECT_TRUE(judge.CheckHeadMove(*first, POSITIONSTRUCT(0, 0), false, true));
}

TEST_F(SetPosJudgeTest, AnAutomationPartInTheWayIsNamed) {
  FakeAutomationMovingObject loader("PlateLoader");
  judge.RegisterAutomationObject(loader);
  EXPECT_EQ(Infos(1312), std::vector<std::string>{"PlateLoader"});
  EXPECT_FALSE(judge.CheckHeadMove(*first, POSITIONSTRUCT(0, 0), false, true));
  EXPECT_EQ(Infos(1313),
            std::vector<std::string>{"\"PlateLoader\" is not in a safe condition for moving the exposure head!"});
  EXPECT_FALSE(judge.CheckAutomationObjects(0));
  EXPECT_EQ(TestEnvironment::ListEntries(1313).size(), 1u);
  loader.inTheWay = false;
  EXPECT_TRUE(judge.CheckAutomationObjects(1));
}

TEST_F(SetPosJudgeTest, ExposerModeForbidsLoaderMoves) {
  FakeAutomationMovingObject loader("Loader");
  loader.inTheWay = false;
  judge.SetExposerMode(true);
  EXPECT_EQ(Infos(2029),
            std::vector<std::string>{"Switching \"ExposerMode\" on. (No automation movement in Veltrum allowed)"});
  EXPECT_FALSE(judge.CheckLoaderMove(loader, 0, false));
  EXPECT_TRUE(TestEnvironment::ListEntries(1307).empty());
  EXPECT_FALSE(judge.CheckLoaderMove(loader, 0, true));
  ASSERT_EQ(TestEnvironment::ListEntries(1307).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(1307)[0].GetLevel(), Error::DEBUG);
  EXPECT_FALSE(loader.inTheWay);
  judge.SetExposerMode(false);
  EXPECT_FALSE(judge.GetExposerMode());
}

TEST_F(SetPosJudgeTest, ALoaderMovesWhenEveryHeadIsAtThePosition) {
  FakeAutomationMovingObject loader("Loader");
  loader.inTheWay = false;
  judge.RegisterAutomationObject(loader);
  ErrorList::Instance().Clear();
  // Nest is (5000, 6000) for both heads; within 1000 um on both axes.
  for (HeadRig* rig : {&firstRig, &secondRig}) {
    rig->driveX.SetCurrentPos(5000 + 1000);
    rig->driveY.SetCurrentPos(6000 - 1000);
  }
  EXPECT_TRUE(judge.CheckLoaderMove(loader, HeadPositions::kNest, true));
  EXPECT_TRUE(loader.inTheWay);
  // From now on head moves are refused until the loader clears its flag.
  EXPECT_FALSE(judge.CheckHeadMove(*first, POSITIONSTRUCT(0, 0), false, true));
  EXPECT_EQ(Infos(1313), std::vector<std::string>{"\"Loader\" is not in a safe condition for moving the exposure head!"});

  loader.inTheWay = false;
  secondRig.driveX.SetCurrentPos(5000 + 1001);
  EXPECT_FALSE(judge.CheckLoaderMove(loader, HeadPositions::kNest, true));
  EXPECT_EQ(Infos(1307), std::vector<std::string>{"Loader movement"});
  EXPECT_FALSE(loader.inTheWay);
  secondRig.driveX.SetActive(false);  // the axis that differs is not used
  EXPECT_TRUE(judge.CheckLoaderMove(loader, HeadPositions::kNest, true));

  loader.inTheWay = false;
  FakeExternalPreBump bump;
  bump.waiting = false;
  judge.RegisterExternalBump(bump);
  ErrorList::Instance().Clear();
  EXPECT_FALSE(judge.CheckLoaderMove(loader, HeadPositions::kNest, true));
  EXPECT_EQ(Infos(1307), (std::vector<std::string>{"External bump is not in safe position. (Veltrum position)",
                                                   "Loader movement. Collision with external bump possible"}));
}

TEST_F(SetPosJudgeTest, APinMayRiseBesideAHead) {
  firstRig.driveX.SetCurrentPos(20000);
  firstRig.driveY.SetCurrentPos(700);
  int32_t ignored = 0;
  first->GetAxisX().GetPos(&ignored);  // the judge takes the last readings
  first->GetAxisY().GetPos(&ignored);
  secondRig.driveX.SetActive(false);
  FlatbedPin pin;
  pin.id = 3;
  pin.x = 21000;  // head X + size right
  pin.y = 50;
  EXPECT_TRUE(judge.CheckPinMoveUp(pin));
  pin.x = 20999;
  EXPECT_FALSE(judge.CheckPinMoveUp(pin));
  EXPECT_EQ(Infos(1307), std::vector<std::string>{"Pin 3 move up not allowed"});
  EXPECT_EQ(Infos(2029), std::vector<std::string>{"Headpos ID: 0 X: 20000 Y: 700  Pin ID: 3 Position X: 20999 Y: 50 "});
}

TEST_F(SetPosJudgeTest, RegistrationsAreUniqueAndResetForgetsThem) {
  auto again = Thrown([&] { judge.RegisterMovingObject(*first); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetCode(), 1300);
  EXPECT_EQ(again->GetInfo(), "SetPosJudge::RegisterMovingObject(ExposureHead)");
  FakeFlatbedPins flatbed;
  judge.RegisterMovingObject(flatbed);
  auto flatbedAgain = Thrown([&] { judge.RegisterMovingObject(flatbed); });
  ASSERT_TRUE(flatbedAgain);
  EXPECT_EQ(flatbedAgain->GetInfo(), "ImageJudge::RegisterMovingObject(Flatbed)");
  FakeAutomationMovingObject part("Part");
  judge.RegisterAutomationObject(part);
  auto partAgain = Thrown([&] { judge.RegisterAutomationObject(part); });
  ASSERT_TRUE(partAgain);
  EXPECT_EQ(partAgain->GetInfo(), "RegisterAutomationObject");
  EXPECT_EQ(partAgain->GetLevel(), Error::WARNING);

  judge.SetExposerMode(true);
  judge.Reset();
  EXPECT_FALSE(judge.GetExposerMode());
  EXPECT_TRUE(judge.CheckAutomationObjects(1));  // the part is forgotten
  flatbed.pinsUp = false;
  Place(*second, 0, 0);
  EXPECT_TRUE(judge.CheckHeadMove(*first, POSITIONSTRUCT(0, 0), true, true));
  judge.RegisterMovingObject(*first);
  EXPECT_EQ(Infos(1311).back(), "SetPosJudge::RegisterMovingObject: First Head");
  judge.UnregisterMovingObject(*first);
  judge.RegisterMovingObject(*first);
}

}  // namespace
