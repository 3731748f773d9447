// The machine's error bits and head-logic reset (ORVIX_CONCURRENCY_TEST: the bits are
// flagged and cleared from several threads at once): what HandleErrors does with each
// kind of bit, the reset's power cycle on a stepped clock, and its refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine/Machine.h"
#include "platform/DrivePacer.h"
#include "platform/Event.h"
#include "tests/support/FakeMachineHead.h"
#include "tests/support/HeadsTestMachine.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

class MachineErrorsTest : public ::testing::Test {
 protected:
  MachineErrorsTest() {
    machine.Pacer(&pacer);
    machine.Heads({&head0, &head1});
    ErrorList::Instance().Clear();
  }
  std::vector<std::string> Switches() {
    std::vector<std::string> out;
    for (const std::string& e : log->Entries())
      if (e.find(".Switch") != std::string::npos) out.push_back(e);
    return out;
  }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  FakeMachineHead head0{0, log};
  FakeMachineHead head1{1, log};
  std::unique_ptr<HeadsTestMachine> machinePtr = std::make_unique<HeadsTestMachine>();
  HeadsTestMachine& machine = *machinePtr;
};

TEST_F(MachineErrorsTest, HandleErrorsResetsOnlyForTheLogicBitsWithAutomaticHandling) {
  struct Case {
    uint32_t bits;
    bool automatic;
    uint32_t left;
    bool reset;
  };
  const std::vector<Case> cases{
      {0x01, true, 0, true},  {0x10, true, 0, true},   {0x15, true, 0x04, true}, {0x01, false, 0, false},
      {0x04, true, 0x04, false}, {0x04, false, 0, false}, {0, true, 0, false},
  };
  for (const Case& c : cases) {
    log->Clear();
    machine.ResetError(0xFFFFFFFFu);
    machine.SetError(c.bits);
    machine.Errors().SetAutomaticErrorHandling(c.automatic);
    machine.HandleErrors(0x11);
    EXPECT_EQ(machine.GetErrors(), c.left) << c.bits << " " << c.automatic;
    EXPECT_EQ(!Switches().empty(), c.reset) << c.bits << " " << c.automatic;
  }
}

TEST_F(MachineErrorsTest, ResetPowerCyclesOnlyTheHeadsThatWereOn) {
  head1.electronicsOn = false;
  machine.SetError(0x11);
  machine.Errors().SetAutomaticErrorHandling(true);
  const int64_t t = env.Clock().NowMs();
  machine.HandleErrors(0x11);
  auto at = [t](int64_t d) { return std::to_string(t + d) + ")"; };
  EXPECT_EQ(Switches(), (std::vector<std::string>{"Head0.SwitchHeadLogic(false, " + at(0),
                                                  "Head1.SwitchHeadLogic(false, " + at(0),
                                                  "Head0.SwitchHeadElectronics(true, " + at(1000),
                                                  "Head0.SwitchHeadLogic(true, " + at(21000)}));
  EXPECT_EQ(TestEnvironment::ListEntries(3865).size(), 1u);
  EXPECT_FALSE(head1.electronicsOn);
}

TEST_F(MachineErrorsTest, ResetWhileExposingTouchesNothing) {
  machine.exposing = true;
  machine.ResetHeadLogic();
  EXPECT_TRUE(Switches().empty());
  ASSERT_EQ(TestEnvironment::ListEntries(1802).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(1802)[0].GetInfo(), "ResetHeadLogic while exposing");
}

TEST_F(MachineErrorsTest, ARunningResetRefusesASecondResetAndAnExposureStart) {
  auto gate = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
  head0.HoldOn("SwitchHeadLogic", gate);
  std::thread reset([&] { machine.ResetHeadLogic(); });
  ASSERT_TRUE(log->WaitFor("Head0.SwitchHeadLogic(false"));
  EXPECT_TRUE(machine.Errors().IsResetHeadLogicRunning());
  machine.ResetHeadLogic();
  EXPECT_EQ(TestEnvironment::ListEntries(1802).size(), 1u);
  EXPECT_EQ(ThrownError([&] { machine.Errors().RefuseExposureStartDuringReset(); }),
            (std::pair<int32_t, std::string>{1801, "StartExposure while ResetHeadLogic is running"}));
  head0.ClearHold("SwitchHeadLogic");
  gate->Set();
  reset.join();
  EXPECT_FALSE(machine.Errors().IsResetHeadLogicRunning());
  EXPECT_EQ(log->Count("Head0.SwitchHeadLogic(false"), 1);
  EXPECT_NO_THROW(machine.Errors().RefuseExposureStartDuringReset());
}

TEST_F(MachineErrorsTest, ResetEndsItsRunWhenAHeadThrows) {
  head1.ThrowOn("SwitchHeadLogic", 700);
  EXPECT_EQ(ThrownError([&] { machine.ResetHeadLogic(); }).first, 700);
  EXPECT_FALSE(machine.Errors().IsResetHeadLogicRunning());
}

TEST_F(MachineErrorsTest, BitsFlaggedFromSeveralThreadsAreNotLost) {
  constexpr int kRounds = 100000;
  std::atomic<bool> go{false};
  std::atomic<int> lost{0};
  auto flagger = [&](uint32_t bit) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      machine.SetError(bit);
      if ((machine.GetErrors() & bit) == 0) ++lost;
      machine.ResetError(bit);
    }
  };
  std::thread a(flagger, 0x01u);
  std::thread b(flagger, 0x04u);
  std::thread clearer([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) machine.ResetError(0x10);
  });
  go = true;
  a.join();
  b.join();
  clearer.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(machine.GetErrors(), 0u);
}

}  // namespace
