// The trigger command layer's sequences run by simulated cards in the simulated world:
// both heads' TriggerCommands drive two cross-wired cards (or both halves of one FPGA
// card) through a two-head exposure's hand-overs while the servos arrive and the PC's
// software triggers are given; a software trigger's wait as long as what the card waits
// for (a slow move, a late partner) and no longer; and a position test trigger on a Y
// ramp, whose debug records the evaluation writes to its daily log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "platform/Event.h"
#include "sim/world/SimWorld.h"
#include "tests/support/DrivenWorld.h"
#include "tests/support/FakeExposureHead.h"
#include "tests/support/ForwardingPacer.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TestEnvironment.h"
#include "trigger_focus/TriggerCommands.h"

namespace {

using namespace triggercard;
using sim::trigger::OutputEdge;
using sim::world::SimWorld;
using testworld::DrivenWorld;
using testworld::AxisSpeed;
using testworld::EdgesOf;

constexpr int64_t kStepUs = 200;

struct CardCase {
  const char* name;
  SimWorld::Cards cards;
  uint32_t type;
  uint32_t hardwareType;
};
const CardCase kCardCases[] = {
    {"TR8", SimWorld::Cards::Tr8, 0, 0},
    {"TR", SimWorld::Cards::Tr, 1, 0},
    {"FPGA", SimWorld::Cards::Fpga, 0, 1},
};

void WriteCard(int head, const CardCase& c) {
  RegistryAccess r;
  const std::string key = std::string(kRegistryRootKey) + "Heads\\" + (head == 0 ? "FirstHead" : "SecondHead") + "\\Trigger\\";
  r.WriteDword(key, "Type", c.type);
  r.WriteDword(key, "HardwareType", c.hardwareType);
  r.WriteDword(key, "IsActive[bool]", 1);
  r.WriteDword(key, "IndexOnPin15[bool]", 1);
  r.WriteDword(key, "SyncBetweenStrips[bool]", 1);
  r.WriteDword(std::string(kRegistryRootKey) + "Heads\\Handshake\\", "UseSimpleHandhake[bool]", 0);
}

// What an instruction waits for, as the PC and the servos see it.
struct Wait {
  bool softTrigger = false;
  uint32_t mask = 0;  // mask A word, 0: none
};

// The waits of the list's instructions, read from the command layer before the upload.
std::vector<Wait> WaitsOf(const TriggerCommands& t) {
  std::vector<Wait> waits;
  for (int32_t i = 0; i < t.GetCount(); ++i) {
    Wait w;
    if (const Tr8Instruction* s = t.Tr8Slot(i)) {
      w.softTrigger = s->trigger == kCommandSoftTR;
      if (s->trigger == kCommandMaskA) w.mask = s->maskA;
    } else if (const TrInstruction* s = t.TrSlot(i)) {
      const uint32_t command = (s->outCtrl >> kTrCommandShift) & 0x7;
      w.softTrigger = command == TR_CMD_SWTRIGGER;
      if (command == TR_CMD_MASK) w.mask = s->parameter;
    }
    waits.push_back(w);
  }
  return waits;
}

// A mask that needs the line low: a move of that axis must have been commanded.
bool NeedsLow(uint32_t mask, int line) { return (mask >> line & 1) != 0 && (mask >> (16 + line) & 1) == 0; }

// The world's pacer that runs an action once, after the sleep that reaches a time.
class ActionAtPacer : public ForwardingPacer {
 public:
  using ForwardingPacer::ForwardingPacer;
  void SleepMs(int64_t ms) override {
    ForwardingPacer::SleepMs(ms);
    if (action && NowMs() >= atMs) std::exchange(action, nullptr)();
  }
  int64_t atMs = 0;
  std::function<void()> action;
};

// The machine's two heads, for their driving areas.
class TwoHeads : public HeadSource {
 public:
  ExposureHeadInterface* GetHead(int index) override {
    return index == 0 ? &first : index == 1 ? &second : nullptr;
  }
  FakeExposureHead first{0};
  FakeExposureHead second{1};
};

class TriggerWorldTest : public ::testing::TestWithParam<CardCase> {
 protected:
  std::unique_ptr<TriggerCommands> Make(int head) {
    TriggerCommands::Options o;
    o.pacer = pacer.get();
    o.heads = MachinePort<HeadSource>(&machine, &machineOpen);
    return std::make_unique<TriggerCommands>(head, nullptr, o);
  }
  void Open(int heads) {
    for (int h = 0; h < heads; ++h) WriteCard(h, GetParam());
    world = std::make_unique<DrivenWorld>(testworld::WorldOf(GetParam().cards, heads));
    pacer = std::make_unique<ActionAtPacer>(world->Pacer());
    for (int h = 0; h < heads; ++h) t.push_back(Make(h));
  }
  std::vector<OutputEdge> Edges(int head) { return world->Card(head).Edges(world->EngineOf(head)); }

  TestEnvironment env;
  // The heads' driving areas, for the tests that open the machine.
  TwoHeads machine;
  std::atomic<bool> machineOpen{false};
  std::unique_ptr<DrivenWorld> world;
  std::unique_ptr<ActionAtPacer> pacer;
  std::vector<std::unique_ptr<TriggerCommands>> t;
};

INSTANTIATE_TEST_SUITE_P(Cards, TriggerWorldTest, ::testing::ValuesIn(kCardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A two-head exposure's hand-overs: the pre-condition, then a middle strip's and the last
// strip's pre- and post-exposure, on both heads at once. The PC gives every software
// trigger the card waits for; a servo is commanded when its card waits for it to leave its
// position, and arrives in the world's time. Both cards must run to the end, meeting at
// each of the nine card synchronisations.
TEST_P(TriggerWorldTest, TwoHeadsRunTheirHandOversWithCrossWiredCards) {
  Open(2);
  struct Head {
    std::vector<Wait> waits;  // list index i is card slot 2 + i
    int softTriggers = 0;
    int yMoves = 0, xMoves = 0;
    double y = 0.0, x = 0.0;  // the targets
    int64_t yArrivedUs = -1, xArrivedUs = -1;
  };
  Head heads[2];
  // Both cards reset before either gets its list: a reset's pauses let the world run.
  for (int h = 0; h < 2; ++h) t[h]->ResetCard(2, -2);
  for (int h = 0; h < 2; ++h) world->Card(h).ClearEdges(world->EngineOf(h));  // the resets' own edges
  for (int h = 0; h < 2; ++h) {
    TriggerCommands& c = *t[h];
    c.AddTriggersForPreCondition(2);
    c.AddTriggersForHandshakePreExposure(2, 2, 0);
    c.AddTriggersForHandshakePostExposure(2, 2, 0, 5.0, 3.0);
    c.AddTriggersForHandshakePreExposure(2, 2, TriggerCommands::kLastStep);
    c.AddTriggersForHandshakePostExposure(2, 2, TriggerCommands::kLastStep, 5.0, 3.0);
    ASSERT_FALSE(c.ListOverflowed());
    heads[h].waits = WaitsOf(c);
    int32_t n = 0;
    while ((n = c.UploadInstructions(false)) > 0) {
    }
    ASSERT_EQ(n, -1) << "the whole list is on the card";
  }
  ASSERT_EQ(heads[0].waits.size(), heads[1].waits.size());
  const uint32_t lastSlot = 2 + static_cast<uint32_t>(heads[0].waits.size()) - 1;

  auto done = [&](int h) { return world->Card(h).DebugPointer(world->EngineOf(h)) == lastSlot; };
  const int64_t bound = world->NowUs() + 20'000'000;
  while (!(done(0) && done(1)) && world->NowUs() < bound) {
    world->Advance(kStepUs);
    for (int h = 0; h < 2; ++h) {
      Head& head = heads[h];
      if (head.yMoves > 0 && head.yArrivedUs < 0 && world->DriveY(h).IsPosReady()) head.yArrivedUs = world->NowUs();
      if (head.xMoves > 0 && head.xArrivedUs < 0 && world->DriveX(h).IsPosReady()) head.xArrivedUs = world->NowUs();
      const sim::trigger::SimCard& card = world->Card(h);
      const uint32_t cp = card.CommandPointer(world->EngineOf(h));
      if (cp < 2 || cp > lastSlot || card.DebugPointer(world->EngineOf(h)) == cp) continue;  // nothing running
      const Wait& w = head.waits[cp - 2];
      if (w.softTrigger && !t[h]->IsSWTriggerWaiting()) {
        ASSERT_EQ(t[h]->SoftwareTrigger(false), 0);
        ++head.softTriggers;
      }
      if (NeedsLow(w.mask, kLineYOwn) && world->DriveY(h).IsPosReady()) {
        head.y += 2000;  // a strip's scroll: 2 mm at 100 mm/s
        world->DriveY(h).SetPosition(head.y, AxisSpeed(100'000), 0);
        ++head.yMoves;
      }
      if (NeedsLow(w.mask, kLineX) && world->DriveX(h).IsPosReady()) {
        head.x += 500;  // the X step to the next strip
        world->DriveX(h).SetPosition(head.x, AxisSpeed(100'000), 0);
        ++head.xMoves;
      }
    }
  }
  ASSERT_TRUE(done(0) && done(1)) << "cards stuck at slots " << world->Card(0).CommandPointer(world->EngineOf(0))
                                  << " and " << world->Card(1).CommandPointer(world->EngineOf(1));

  std::vector<OutputEdge> bk[2][2];
  for (int h = 0; h < 2; ++h) {
    SCOPED_TRACE(h);
    EXPECT_EQ(heads[h].softTriggers, 10) << "two for the pre-condition, four after each strip";
    EXPECT_EQ(heads[h].yMoves, 1) << "only the middle strip waits for its scroll";
    EXPECT_EQ(heads[h].xMoves, 1);
    EXPECT_DOUBLE_EQ(world->PositionY(h), 2000.0) << "the scroll ran to its end";
    const std::vector<OutputEdge> edges = Edges(h);
    // The axes move only once cleared: Y by its own card and the other head's (Y_OTHER),
    // X by its own; the scroll takes 20 ms, the X step 5 ms.
    auto firstRise = [](const std::vector<OutputEdge>& all, int line) {
      for (const OutputEdge& e : EdgesOf(all, line))
        if (e.rising) return e.us;
      return int64_t{-1};
    };
    const int64_t yCleared = std::max(firstRise(edges, kLineYOwn), firstRise(Edges(1 - h), kLineYOther));
    ASSERT_GT(yCleared, 0);
    EXPECT_GE(heads[h].yArrivedUs, yCleared + 20'000);
    const int64_t xCleared = firstRise(edges, kLineX);
    ASSERT_GT(xCleared, 0);
    EXPECT_GE(heads[h].xArrivedUs, xCleared + 5'000);
    for (int line = 0; line < 2; ++line) {
      for (const OutputEdge& e : EdgesOf(edges, kLineHandshake0 + line))
        if (e.rising) bk[h][line].push_back(e);
      EXPECT_EQ(bk[h][line].size(), 9u) << "BK" << line << ": one rise per card synchronisation";
    }
    std::vector<OutputEdge> formatter;
    for (const OutputEdge& e : EdgesOf(edges, kLineFormatter))
      if (e.rising) formatter.push_back(e);
    EXPECT_EQ(formatter.size(), 2u) << "one pulse after each strip";
    const std::vector<OutputEdge> laser = EdgesOf(edges, kLineLaser);
    ASSERT_EQ(laser.size(), 2u) << "the laser on for the middle strip's lines only";
    EXPECT_TRUE(laser[0].rising);
    EXPECT_LE(laser[1].us, formatter.front().us);
    for (int line : {kLineHandshake0, kLineHandshake1}) {
      const std::vector<OutputEdge> all = EdgesOf(edges, line);
      ASSERT_FALSE(all.empty());
      EXPECT_FALSE(all.back().rising) << "BK lines down at the end";
    }
  }
  // Each card leaves a synchronisation's first wait only once the other has raised BK0.
  for (size_t k = 0; k < std::min(bk[0][1].size(), bk[1][0].size()); ++k) {
    EXPECT_GE(bk[0][1][k].us, bk[1][0][k].us) << k;
    EXPECT_GE(bk[1][1][k].us, bk[0][0][k].us) << k;
  }
}

// A software trigger that the card takes only after a slow move, its own or its partner's
// before a card synchronisation, is taken: the wait lasts as long as the card waits for
// what it waits for. A card that never takes it fails with 4108 at the bound and not
// before. Both heads travel 1 m in Y, the second head's area 2 m; the job's strips
// scroll at 20 mm/s.
TEST_P(TriggerWorldTest, SoftwareTriggerWaitsForWhatTheCardWaitsFor) {
  struct Case {
    const char* name;
    bool twoHeads;
    double ownMoveUm;      // head 0's move before its trigger (0: none)
    double partnerMoveUm;  // head 1's move before the synchronisation (0: none)
    bool moves;            // false: the drive is never commanded, the card waits for ever
    int64_t boundMs;       // the margin, the moves at 20 mm/s plus a tenth
    int64_t takenAfterMs;  // at least (0: never taken)
  };
  const Case cases[] = {
      {"a slow 1 m move", false, 1'000'000, 0, true, 10'000 + 55'000, 50'000},
      {"a late partner", true, 0, 2'000'000, true, 10'000 + 55'000 + 110'000, 100'000},
      {"a card that never takes it", false, 1'000'000, 0, false, 10'000 + 55'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    t.clear();
    world.reset();
    machine.first.drivingArea = RECT{0, 1'000'000, 0, 0};
    machine.second.drivingArea = RECT{0, 2'000'000, 0, 0};
    machineOpen = true;
    Open(2);
    for (int h = 0; h < 2; ++h) t[h]->ResetCard(2, -2);
    TriggerCommands& own = *t[0];
    TriggerCommands& partner = *t[1];
    const int32_t heads = c.twoHeads ? 2 : 1;
    if (c.partnerMoveUm > 0) partner.AddInstruction(TriggerCommands::kPositionGE, int32_t(c.partnerMoveUm * 10), partner.GetLastOutput());
    if (c.twoHeads) partner.AddTriggersForPreCondition(heads);
    own.AddTriggersForPreCondition(heads);
    // The job's strip, as the strip list notes it: 1 m at 20 mm/s.
    own.NoteMove(1'000'000, 20'000);
    if (c.ownMoveUm > 0) {
      own.AddInstruction(TriggerCommands::kPositionGE, int32_t(c.ownMoveUm * 10), own.GetLastOutput());
      own.AddInstruction(TriggerCommands::kSoftTrigger, 0, own.GetLastOutput());
    }
    for (TriggerCommands* card : {&own, &partner})
      while (card->UploadInstructions(false) > 0) {
      }
    EXPECT_EQ(own.SoftwareTriggerBoundMs(), c.boundMs);
    if (!c.twoHeads) {
      // The pre-condition's two triggers: the servos stand in position.
      ASSERT_EQ(own.SoftwareTrigger(true), 0);
      ASSERT_EQ(own.SoftwareTrigger(true), 0);
    }
    if (c.moves && c.ownMoveUm > 0) world->DriveY(0).SetPosition(c.ownMoveUm + 1000, AxisSpeed(20'000), 0);
    if (c.moves && c.partnerMoveUm > 0) world->DriveY(1).SetPosition(c.partnerMoveUm + 1000, AxisSpeed(20'000), 0);
    const int64_t start = world->NowUs() / 1000;
    const int32_t result = own.SoftwareTrigger(true);
    const int64_t waited = world->NowUs() / 1000 - start;
    if (c.takenAfterMs > 0) {
      EXPECT_EQ(result, 0) << world->Describe();
      EXPECT_GE(waited, c.takenAfterMs) << "the card waited for the move";
      EXPECT_TRUE(TestEnvironment::ListEntries(4108).empty());
    } else {
      EXPECT_EQ(result, TriggerCommands::kTriggerStuck);
      EXPECT_GE(waited, c.boundMs);
      EXPECT_LE(waited, c.boundMs + 2 * TriggerCommands::kPollMs);
      const std::vector<Error> reports = TestEnvironment::ListEntries(4108);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].GetInfo(), "FirstHead\\ SoftwareTrigger: the card did not take the software trigger within " +
                                          std::to_string(c.boundMs) + " ms");
      EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
    }
  }
}

// A cancel ends a software trigger's wait at once, long before the bound, with nothing
// reported; the trigger stays pending on the card.
TEST_P(TriggerWorldTest, CancelEndsASoftwareTriggerWaitAtOnce) {
  machine.first.drivingArea = RECT{0, 1'000'000, 0, 0};
  machineOpen = true;
  Open(1);
  TriggerCommands& c = *t[0];
  c.ResetCard(2, -2);
  c.AddTriggersForPreCondition(1);
  c.NoteMove(1'000'000, 20'000);
  c.AddInstruction(TriggerCommands::kPositionGE, 10'000'000, c.GetLastOutput());  // never reached
  c.AddInstruction(TriggerCommands::kSoftTrigger, 0, c.GetLastOutput());
  while (c.UploadInstructions(false) > 0) {
  }
  ASSERT_EQ(c.SoftwareTrigger(true), 0);
  ASSERT_EQ(c.SoftwareTrigger(true), 0);
  ASSERT_GT(c.SoftwareTriggerBoundMs(), 60'000);
  platform::Event cancel(platform::Event::Reset::Manual);
  const int64_t start = world->NowUs() / 1000;
  pacer->atMs = pacer->NowMs() + 30'000;
  pacer->action = [&] { cancel.Set(); };
  SoftwareTriggerWatch watch;
  watch.cancel = &cancel;
  watch.starving = [] { return true; };  // asked only at the bound
  EXPECT_EQ(c.SoftwareTrigger(true, watch), TriggerCommands::kTriggerCancelled);
  const int64_t waited = world->NowUs() / 1000 - start;
  EXPECT_GE(waited, 30'000);
  EXPECT_LE(waited, 30'000 + TriggerCommands::kPollMs);
  EXPECT_TRUE(TestEnvironment::ListEntries(4108).empty());
  EXPECT_TRUE(c.IsSWTriggerWaiting());
}

// The position test trigger on a Y ramp from -50 to 150 um: FORMATTER, on after the
// reset, changes at 100, 200 ... 900 counts, and the evaluation writes one line per
// card slot the test covers, the records of the instructions that ran.
TEST_P(TriggerWorldTest, PositionTestTriggerOnAYRampAndItsEvaluationLog) {
  Open(1);
  TriggerCommands& c = *t[0];
  world->DriveY(0).SetPosition(-50, AxisSpeed(100'000), 0);
  world->AdvanceInSteps(10'000, 1000);
  ASSERT_TRUE(world->DriveY(0).IsPosReady());
  ASSERT_TRUE(c.StartPositionTestTrigger(0, 100, 10));
  ASSERT_EQ(c.GetTestLastSlot() - c.GetTestFirstSlot(), 10);
  world->Card(0).ClearEdges(world->EngineOf(0));
  world->DriveY(0).SetPosition(150, AxisSpeed(10'000), 0);  // 0.1 counts a microsecond
  world->AdvanceInSteps(40'000, 1000);
  ASSERT_TRUE(world->DriveY(0).IsPosReady());

  const std::vector<OutputEdge> formatter = EdgesOf(Edges(0), kLineFormatter);
  ASSERT_EQ(formatter.size(), 10u);
  for (int k = 1; k <= 9; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(formatter[k - 1].position, 100 * k);
    EXPECT_EQ(formatter[k - 1].rising, k % 2 == 0);
    EXPECT_EQ(formatter[k - 1].slot, 2 + k) << "the k-th position instruction";
  }
  // The closing software trigger, given at the start, drives the outputs the last
  // position instruction found.
  EXPECT_TRUE(formatter[9].rising);
  EXPECT_EQ(formatter[9].slot, 2 + 10);
  EXPECT_EQ(formatter[9].us, formatter[8].us);
  EXPECT_FALSE(c.IsSWTriggerWaiting()) << "the closing software trigger was taken";
  const uint32_t lastSlot = 2 + 10;
  EXPECT_EQ(world->Card(0).DebugPointer(world->EngineOf(0)), lastSlot) << "all eleven ran";

  world->Clock().SetWallMs(1'767'225'600'000 + 9'000);  // 2026-01-01 00:00:09 UTC, the zone of the test
  ASSERT_TRUE(c.EvaluateTestTrigger({250, 10, 4000}));
  const std::vector<std::string> lines =
      TestEnvironment::ReadLines(LogFile::DailyPath(".\\logs\\triggerDebugInfo1.log", 1));
  ASSERT_EQ(lines.size(), 5u + 10u) << "two blank lines, three of header, a line per slot 0 .. 9";
  EXPECT_EQ(lines[2], "01.01.2026 00:00:09   Evaluate Testtrigger");
  EXPECT_EQ(lines[3], "Step size: 250   Trigger distance: 10   Speed: 4000");
  const bool tr = GetParam().cards == SimWorld::Cards::Tr;
  for (int slot = 2; slot < 10; ++slot) {
    SCOPED_TRACE(slot);
    const int k = slot - 2;  // the instruction at 100 k counts, its record in its own slot
    int32_t position = -1;
    ASSERT_EQ(std::sscanf(lines[5 + slot].c_str(), "%d", &position), 1) << lines[5 + slot];
    if (tr) {
      EXPECT_EQ(TrDebugTagOf(static_cast<uint32_t>(position)), TR_DEBUG_POSY);
      position = static_cast<int32_t>(TrDebugValueOf(static_cast<uint32_t>(position)));
    }
    EXPECT_EQ(position, 100 * k);
    if (!tr) {
      int32_t time = 0, io = 0;
      ASSERT_EQ(std::sscanf(lines[5 + slot].c_str(), "%d\t%d\t%d", &position, &time, &io), 3);
      EXPECT_EQ((static_cast<uint32_t>(io) >> 16) & 1, k % 2 == 0 ? 1u : 0u) << "FORMATTER as the instruction set it";
    }
  }
}

}  // namespace
