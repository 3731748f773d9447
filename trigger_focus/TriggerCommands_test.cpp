// The trigger command layer against the simulated cards in this process: configuration
// from the registry, the reset, the list and its upload, software triggers, the
// handshake sequences, the test triggers, service steps and the status text. Time is a
// manual clock that the stepping pacer moves.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "sim/trigger/FpgaCardSim.h"
#include "sim/trigger/TriggerCardSim.h"
#include "tests/support/TestEnvironment.h"
#include "trigger_focus/TriggerCommands.h"

namespace {

using namespace triggercard;
using sim::trigger::FpgaCardSim;
using sim::trigger::TriggerCardSim;

const std::string kKey = std::string(kRegistryRootKey) + "Heads\\FirstHead\\Trigger\\";

class TriggerCommandsTest : public ::testing::Test {
 protected:
  void Configure(uint32_t type, uint32_t hardwareType, bool active = true) {
    RegistryAccess r;
    r.WriteDword(kKey, "Type", type);
    r.WriteDword(kKey, "HardwareType", hardwareType);
    r.WriteDword(kKey, "IsActive[bool]", active ? 1 : 0);
  }
  TriggerCardSim::Config Pci(TriggerCardSim::Kind kind) {
    TriggerCardSim::Config c;
    c.kind = kind;
    c.clock = &env.Clock();
    return c;
  }
  std::unique_ptr<TriggerCommands> Make(int64_t marginMs = TriggerCommands::kSoftwareTriggerMarginMs) {
    TriggerCommands::Options o;
    o.pacer = &pacer;
    o.softwareTriggerMarginMs = marginMs;
    return std::make_unique<TriggerCommands>(0, nullptr, o);
  }
  static bool Reported(int32_t code, const std::string& text) {
    for (const Error& e : TestEnvironment::ListEntries(code))
      if (e.GetInfo().find(text) != std::string::npos) return true;
    return false;
  }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
};

TEST_F(TriggerCommandsTest, RegistrySelectsTheCardAndReportsItsSize) {
  {
    TriggerCardSim card(Pci(TriggerCardSim::Kind::TR8));
    Configure(5, 0);
    auto t = Make();
    EXPECT_EQ(t->GetCardType(), kCardTypeTR8);
    EXPECT_NE(t->GetTr8Card(), nullptr);
    EXPECT_TRUE(TestEnvironment::ListEntries(4108).empty());
    EXPECT_TRUE(Reported(2029, "FirstHead\\ triggercard: 15k instructions PCI-frequency "));
  }
  {
    FpgaCardSim fpga(FpgaCardSim::Config{34'000'000.0, 0, 0x010000, &env.Clock()});
    Configure(1, 1);
    auto t = Make();
    EXPECT_EQ(t->GetCardType(), kCardTypeFPGA);
    EXPECT_EQ(t->GetCapacity(), 0x40000);
    EXPECT_TRUE(Reported(2029, "31k instructions"));
  }
  {
    TriggerCardSim card(Pci(TriggerCardSim::Kind::TR));
    Configure(1, 0);
    auto t = Make();
    EXPECT_EQ(t->GetCardType(), kCardTypeTR);
    EXPECT_TRUE(Reported(2029, "255k instructions"));
  }
}

TEST_F(TriggerCommandsTest, MissingActivationRunsSimulatedAndNoCardThrows) {
  RegistryAccess r;
  r.WriteDword(kKey, "Type", 0);
  r.WriteDword(kKey, "HardwareType", 0);
  {
    auto t = Make();
    EXPECT_FALSE(t->GetIsActive());
    EXPECT_TRUE(Reported(4108, "No activation state defined in the registry! Inserted default value."));
    uint32_t v = 7;
    ASSERT_TRUE(r.ReadDword(kKey, "IsActive[bool]", v, false));
    EXPECT_EQ(v, 0u);
    std::string text = "255";
    t->GetStatusText(text);
    EXPECT_EQ(text, "\n\n\t triggercard in simulation mode");
    EXPECT_FALSE(t->IsSWTriggerWaiting());
    EXPECT_FALSE(t->CheckHandshakeInputs());
  }
  Configure(0, 0, true);
  try {
    Make();
    FAIL() << "no card must not build";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 4108);
    EXPECT_EQ(e.GetInfo(), "Triggercard for FirstHead\\ not found (Error: 10000)");
  }
}

TEST_F(TriggerCommandsTest, ResetLeavesPointersControlAndOutputs) {
  TriggerCardSim card(Pci(TriggerCardSim::Kind::TR8));
  Configure(0, 0);
  auto t = Make();
  t->ResetCard(2, -2);
  EXPECT_EQ(card.StoredRegister(TR8_CMDMEMORY_POINTER), 1u);
  EXPECT_EQ(card.StoredRegister(TR8_DEBUGMEMORY_POINTER), 0x1FFFFu);
  EXPECT_EQ(t->GetTr8Card()->GetDevice()->GetWriteIndex(), 2u);
  const uint32_t control = card.StoredRegister(TR8_CONTROL);
  EXPECT_EQ(control & (kControlActive | kControlRunning | kControlIOactive),
            kControlActive | kControlRunning | kControlIOactive);
  EXPECT_EQ(control & (kControlSoftEnable | kControlSoftTrigger), 0u);
  EXPECT_EQ(card.Outputs(), 0x8F);
}

TEST_F(TriggerCommandsTest, UploadInChunksAndKindsWithoutBuild) {
  TriggerCardSim card(Pci(TriggerCardSim::Kind::TR8));
  Configure(0, 0);
  auto t = Make();
  EXPECT_EQ(t->UploadInstructions(false), -1) << "empty list";
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(t->AddInstruction(TriggerCommands::kSoftTrigger, 0, 1));
  EXPECT_EQ(t->UploadInstructions(false), 128);
  EXPECT_EQ(t->UploadInstructions(false), 128);
  EXPECT_EQ(t->UploadInstructions(false), -1);
  EXPECT_EQ(t->GetCount(), 0);
  EXPECT_EQ(t->GetTr8Card()->GetDevice()->GetWriteIndex(), 302u);
  t->AddInstruction(2, 0, 0);
  t->AddInstruction(3, 0, 0);
  EXPECT_EQ(t->GetCount(), 0) << "no position Z on the TR8 card";
}

TEST_F(TriggerCommandsTest, TrCardHasNoAbsoluteTime) {
  TriggerCardSim card(Pci(TriggerCardSim::Kind::TR));
  Configure(1, 0);
  auto t = Make();
  t->AddInstruction(TriggerCommands::kTimeAbsolute, 5, 0);
  EXPECT_EQ(t->GetCount(), 0);
  EXPECT_EQ(card.StoredRegister(TR_CMDMEMORY_POINTER), 1u);
  EXPECT_EQ(card.Outputs(), 0x8F);
}

TEST_F(TriggerCommandsTest, SoftwareTriggerEndsAtItsBoundOnAStuckCard) {
  TriggerCardSim card(Pci(TriggerCardSim::Kind::TR8));
  Configure(0, 0);
  auto t = Make(500);
  // No world steps the card: it never takes the trigger.
  const int64_t start = env.Clock().NowMs();
  EXPECT_EQ(t->SoftwareTrigger(true), -1);
  EXPECT_GE(env.Clock().NowMs() - start, 500);
  EXPECT_TRUE(Reported(4108, "FirstHead\\ SoftwareTrigger"));
  EXPECT_TRUE(t->IsSWTriggerWaiting());
}

struct Step {
  int32_t kind;
  int32_t parameter;
};

class HandshakeTest : public TriggerCommandsTest {
 protected:
  void SetUp() override {
    RegistryAccess r;
    r.WriteDword(kKey, "Type", 0);
    r.WriteDword(kKey, "HardwareType", 0);
    r.WriteDword(kKey, "IsActive[bool]", 0);
    r.WriteDword(std::string(kRegistryRootKey) + "Heads\\Handshake\\", "UseSimpleHandhake[bool]", 0);
    t = Make();
  }
  // (kind, parameter) of the list: kind from the trigger word.
  std::vector<uint32_t> Triggers() {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < t->GetCount(); ++i) out.push_back(t->Tr8Slot(i)->trigger);
    return out;
  }
  std::vector<uint32_t> Masks() {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < t->GetCount(); ++i)
      if (t->Tr8Slot(i)->maskA != 0) out.push_back(t->Tr8Slot(i)->maskA);
    return out;
  }
  std::unique_ptr<TriggerCommands> t;
};

TEST_F(HandshakeTest, PreConditionSyncsCardsOnlyForTwoHeads) {
  t->AddTriggersForPreCondition(1);
  EXPECT_EQ(Masks(), (std::vector<uint32_t>{0x60006}));
  EXPECT_EQ(t->GetCount(), 4);
  t->ResetCard(2, -2);
  t->AddTriggersForPreCondition(2);
  EXPECT_EQ(Masks(), (std::vector<uint32_t>{0xE000E, 0x10001000, 0x10001000, 0x20002000, 0x1000, 0x2000}));
  EXPECT_EQ(t->GetCount(), 10);
  EXPECT_EQ(t->Tr8Slot(1)->output & 0x3000, 0x1000u) << "BK0 raised first";
}

TEST_F(HandshakeTest, PostExposureWithoutWaitKeepsTheXHandOver) {
  t->AddTriggersForHandshakePostExposure(1, 2, 0, 0.0, 0.0);
  EXPECT_EQ(Masks(), (std::vector<uint32_t>{0x2, 0x60006}));
  t->ResetCard(2, -2);
  t->AddTriggersForHandshakePostExposure(1, 2, 0, 1.0, 0.0);
  EXPECT_EQ(Masks(), (std::vector<uint32_t>{0x40004, 0x2, 0x60006}));
}

TEST_F(HandshakeTest, UnknownFileKindAppendsNothingAndReports) {
  t->AddTriggersForHandshakePreExposure(1, 4, 0);
  EXPECT_EQ(t->GetCount(), 0);
  EXPECT_TRUE(Reported(4830, "FirstHead\\ AddTriggersForHandshakePreExposure() 4"));
}

TEST_F(HandshakeTest, FrameExposureStretchesShortFramesAndNeedsRoomForSeven) {
  EXPECT_EQ(t->AddTriggersForFrameExposure(0.01, 1.0, 0.01), 3);
  ASSERT_EQ(t->GetCount(), 7);
  EXPECT_EQ(t->Tr8Slot(1)->time + t->Tr8Slot(2)->time, t->GetMinPulseTicks());
  EXPECT_EQ(t->GetLastOutput() & 0x80, 0u);
  t->ResetCard(2, -2);
  while (t->GetCount() < t->GetCapacity() - 6) t->AddInstruction(TriggerCommands::kHold, 0, 0);
  EXPECT_EQ(t->AddTriggersForFrameExposure(1, 1, 1), 0);
  EXPECT_EQ(t->GetCount(), t->GetCapacity() - 6);
  EXPECT_TRUE(t->ListOverflowed());
}

TEST_F(TriggerCommandsTest, PositionTestTriggerAndServiceSteps) {
  TriggerCardSim card(Pci(TriggerCardSim::Kind::TR8));
  Configure(0, 0);
  auto t = Make();
  EXPECT_FALSE(t->StartPositionTestTrigger(0, 100, 0));
  ASSERT_TRUE(t->StartPositionTestTrigger(0, 100, 10));
  EXPECT_TRUE(Reported(2029, "Test-Trigger produced: 10"));
  EXPECT_EQ(t->GetTestFirstSlot(), 0);
  EXPECT_EQ(t->GetTestLastSlot(), 10);
  // The list went to the card from slot 2 on.
  const auto first = card.Memory(2 * 8, 8);
  EXPECT_EQ(first[5], kCommandPositionGE);
  EXPECT_EQ(first[4] & 1, 1u);
  const auto second = card.Memory(3 * 8, 8);
  EXPECT_EQ(second[2], 100u);
  EXPECT_EQ(second[4] & 1, 0u);
  EXPECT_EQ(card.Memory(12 * 8, 8)[5], kCommandSoftTR);

  const int64_t start = env.Clock().NowMs();
  t->RunCardTest(811);
  EXPECT_GE(env.Clock().NowMs() - start, 2000);
  t->RunCardTest(815);
  EXPECT_EQ(card.Outputs() & 0x80, 0x80);
  t->RunCardTest(816);
  EXPECT_EQ(card.Outputs() & 0x80, 0);

  std::string text = "0";
  t->GetStatusText(text);
  EXPECT_EQ(text, "0");
  text = "255";
  t->GetStatusText(text);
  EXPECT_NE(text.find("Status of register map:"), std::string::npos);
  EXPECT_NE(text.find("\nActual I/O Status:\n"), std::string::npos);
}

}  // namespace
