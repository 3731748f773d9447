// The simulated world: drives that move at their commanded speed in virtual time, the
// servo wiring between drives and cards, step sizes that do not change what happens,
// formatter triggers delivered to a running board simulator, and the runner that lets
// Orvix-side threads run with the world faster than real time.
// ORVIX_CONCURRENCY_TEST: drive waits, card requests and the runner's steps on several
// threads.
#include "sim/world/SimWorld.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Waitable.h"
#include "tests/support/DrivenWorld.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TriggerCardHost.h"
#include "trigger_focus/triggercard/Tr8CardCommands.h"

namespace {

using namespace triggercard;
using sim::trigger::OutputEdge;
using sim::world::SimWorld;
using testworld::DrivenWorld;

using testworld::AxisSpeed;

constexpr uint32_t kIdle = testworld::kIdleOutputs;
constexpr uint32_t kFormatter = testworld::kFormatterOutput;

SimWorld::Config WorldOf(int heads) { return testworld::WorldOf(SimWorld::Cards::Tr8, heads); }

// A head's card opened through Orvix's command object and reset.
std::unique_ptr<Tr8CardCommands> OpenCard(DrivenWorld& world, int head, uint32_t outputs = kIdle) {
  auto card = std::make_unique<Tr8CardCommands>(false, false, false, 15, &world.Pacer());
  EXPECT_EQ(card->Open(head), 0);
  testhost::ResetTr8FormatCard(*card, 2, -2, outputs);
  return card;
}

std::vector<OutputEdge> Formatter(DrivenWorld& world, int head) {
  return testworld::EdgesOf(world.Card(head).Edges(world.EngineOf(head)), kLineFormatter);
}

TEST(SimWorldTest, AMoveRunsAtItsCommandedSpeedAndTheWaiterReturnsOnArrival) {
  DrivenWorld world(WorldOf(1));
  world.SetEncoderOffset(0, 777);
  auto card = OpenCard(world, 0);
  MotorDriveSim& drive = world.DriveY(0);

  // The positioning thread of an axis: the move, then the wait for it.
  std::atomic<bool> arrived{false};
  std::atomic<int64_t> arrivedUs{0};
  std::atomic<bool> moved{false};
  const int64_t start = world.NowUs();
  std::thread axis([&] {
    drive.SetPosition(3000, AxisSpeed(10'000), 0);
    moved = true;
    arrived = drive.WaitComplete(60'000);
    arrivedUs = world.Clock().NowUs();
  });
  while (!moved) std::this_thread::yield();
  world.Advance(150'000);
  EXPECT_DOUBLE_EQ(world.PositionY(0), 1500.0);
  uint32_t value = 0;
  ASSERT_EQ(card->ReadRegister(TR8_ACTUAL_POS, value), 0);
  EXPECT_EQ(static_cast<int32_t>(value), 15'000 + 777) << "Y x 10 + the encoder offset";
  ASSERT_EQ(card->ReadRegister(TR8_ACTUAL_IO, value), 0);
  EXPECT_EQ(value & 0x4, 0u) << "own Y not in position while it moves";
  EXPECT_FALSE(drive.IsPosReady());
  // Not a step more once the drive has arrived: the waiter reads the clock of the arrival.
  for (int i = 0; i < 400 && !drive.IsPosReady(); ++i) world.Advance(1000);
  axis.join();
  EXPECT_TRUE(arrived);
  EXPECT_EQ(arrivedUs - start, 300'000) << "3000 um at 10000 um/s";
  EXPECT_EQ(drive.GetCurrentPos(), 3000);
  ASSERT_EQ(card->ReadRegister(TR8_ACTUAL_IO, value), 0);
  EXPECT_EQ(value & 0x4, 0x4u);
}

TEST(SimWorldTest, AMaskOnBothAxesCompletesWhenTheLaterArrives) {
  DrivenWorld world(WorldOf(1));
  auto card = OpenCard(world, 0);
  std::vector<Tr8Instruction> list(1);
  card->Mask(list[0], kIdle | kFormatter, 0x60006, 0);  // X and own Y in position
  ASSERT_EQ(testhost::UploadAll(*card, list), 1u);
  world.Advance(1000);
  ASSERT_EQ(Formatter(world, 0).size(), 1u) << "both axes stand in position: the mask holds at once";
  world.Card(0).ClearEdges(0);

  card->Mask(list[0], kIdle, 0x60006, 0);
  ASSERT_EQ(testhost::UploadAll(*card, list), 1u);
  world.DriveX(0).SetPosition(1000, AxisSpeed(20'000), 0);  // 50 ms
  world.DriveY(0).SetPosition(2400, AxisSpeed(30'000), 0);  // 80 ms
  const int64_t start = world.NowUs();
  world.AdvanceInSteps(120'000, 1000);
  const std::vector<OutputEdge> edges = Formatter(world, 0);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].us - start, 80'000);
  EXPECT_TRUE(world.DriveX(0).WaitComplete(0));
}

// Two heads on one X carriage: whichever head's X drive moves it (the second head's in a
// job of its own, the first head's in a job of both), both cards see the carriage leave
// its position and arrive (a mask for X in position low, then high), and the world
// reports both heads at the carriage's X.
TEST(SimWorldTest, OnASharedXCarriageBothCardsSeeTheXDriveThatMovesIt) {
  SimWorld::Config config = WorldOf(2);
  config.sharedX = true;
  DrivenWorld world(config);
  auto first = OpenCard(world, 0);
  auto second = OpenCard(world, 1);
  auto xInput = [](Tr8CardCommands& card) {
    uint32_t io = 0;
    EXPECT_EQ(card.ReadRegister(TR8_ACTUAL_IO, io), 0);
    return io & 0x2;
  };
  auto xSeen = [&world] {
    SimWorld::DrivePositions seen;
    world.SetMotionObserver([&seen](const SimWorld::DrivePositions& p) { seen = p; });
    world.Advance(1000);
    world.SetMotionObserver({});
    return seen.x;
  };
  struct Move {
    int head;
    int32_t to;
    int32_t speed;
  };
  // 50 ms each; the last one hands the carriage back to the first head's drive.
  for (const Move& move : {Move{1, 500, 10'000}, Move{0, 1000, 20'000}, Move{1, 1500, 20'000}, Move{0, 2500, 30'000}}) {
    SCOPED_TRACE(testing::Message() << "head " << move.head << " to " << move.to);
    MotorDriveSim& drive = world.DriveX(move.head);
    drive.SetPosition(move.to, AxisSpeed(move.speed), 0);
    world.Advance(1000);
    EXPECT_EQ(xInput(*first), 0u);
    EXPECT_EQ(xInput(*second), 0u) << "the carriage left its position";
    for (int i = 0; i < 100 && !drive.IsPosReady(); ++i) world.Advance(1000);
    ASSERT_TRUE(drive.IsPosReady());
    world.Advance(1000);
    EXPECT_EQ(xInput(*first), 0x2u);
    EXPECT_EQ(xInput(*second), 0x2u) << "and both cards saw it arrive";
    EXPECT_EQ(xSeen(), (std::array<double, 2>{double(move.to), double(move.to)}))
        << "both heads where the carriage is";
  }
}

TEST(SimWorldTest, AnAxisMovesOnlyWhileEveryClearanceIsHigh) {
  DrivenWorld world(WorldOf(2));
  auto first = OpenCard(world, 0);
  auto second = OpenCard(world, 1);
  // The first head's Y moves 1000 um at 10000 um/s (100 ms), held twice for 20 ms: by
  // its own card's output 2 and by the other card's output 3.
  world.DriveY(0).SetPosition(1000, AxisSpeed(10'000), 0);
  const int64_t start = world.NowUs();
  world.Advance(10'000);
  ASSERT_EQ(first->WriteRegister(TR8_ACTUAL_IO, (kIdle & ~0x4u) << 16), 0);
  world.Advance(20'000);
  EXPECT_DOUBLE_EQ(world.PositionY(0), 100.0);
  ASSERT_EQ(first->WriteRegister(TR8_ACTUAL_IO, kIdle << 16), 0);
  world.Advance(10'000);
  ASSERT_EQ(second->WriteRegister(TR8_ACTUAL_IO, (kIdle & ~0x8u) << 16), 0);
  world.Advance(20'000);
  EXPECT_DOUBLE_EQ(world.PositionY(0), 200.0);
  ASSERT_EQ(second->WriteRegister(TR8_ACTUAL_IO, kIdle << 16), 0);
  for (int i = 0; i < 200 && !world.DriveY(0).IsPosReady(); ++i) world.Advance(1000);
  EXPECT_EQ(world.NowUs() - start, 140'000);
  // The second head's card saw the first head's Y leave and reach its position (input 3).
  uint32_t io = 0;
  ASSERT_EQ(second->ReadRegister(TR8_ACTUAL_IO, io), 0);
  EXPECT_EQ(io & 0x8, 0x8u);
}

// A strip of lines on a Y ramp with both cards waiting for each other at the end.
// With edgeXs, X moves across the strip meanwhile and edgeXs gets the X of each edge.
std::vector<OutputEdge> RunStrip(int64_t stepUs, uint64_t* triggers = nullptr, sim::FormatterBoardSim* board = nullptr,
                                 std::vector<double>* edgeYs = nullptr, std::vector<double>* edgeXs = nullptr) {
  DrivenWorld world(WorldOf(2));
  auto first = OpenCard(world, 0);
  auto second = OpenCard(world, 1);
  if (board != nullptr) world.SetFormatterBoard(0, board);
  if (edgeYs != nullptr || edgeXs != nullptr)
    world.SetFormatterEdgeObserver(0, [edgeYs, edgeXs](double x, double y) {
      if (edgeYs != nullptr) edgeYs->push_back(y);
      if (edgeXs != nullptr) edgeXs->push_back(x);
    });
  if (edgeXs != nullptr) world.DriveX(0).SetPosition(4000, AxisSpeed(40'000), 0);  // 100 ms
  std::vector<Tr8Instruction> list;
  auto add = [&](auto build) {
    list.emplace_back();
    build(list.back());
  };
  for (int line = 0; line < 200; ++line) {
    add([&](Tr8Instruction& s) { first->PositionGE(s, kIdle | kFormatter, 1000 + line * 37); });
    add([&](Tr8Instruction& s) { first->PositionGE(s, kIdle, 1000 + line * 37 + 11); });
  }
  add([&](Tr8Instruction& s) { first->TimeRelative(s, kIdle | kFormatter | 0x800, 12'345); });
  add([&](Tr8Instruction& s) { first->Mask(s, kIdle | 0x1000, 0x40004, 0); });  // Y arrived
  add([&](Tr8Instruction& s) { first->Mask(s, kIdle, 0x20002000, 0); });       // the other's BK1
  EXPECT_EQ(testhost::UploadAll(*first, list), list.size());
  std::vector<Tr8Instruction> other(2);
  second->TimeRelative(other[0], kIdle, 4'760'017);  // 140 ms: the first card waits for it
  second->Hold(other[1], kIdle | 0x2000);
  EXPECT_EQ(testhost::UploadAll(*second, other), other.size());
  world.DriveY(0).SetPosition(900, AxisSpeed(7'000), 0);
  world.AdvanceInSteps(160'000, stepUs);
  if (triggers != nullptr) *triggers = world.TriggersDelivered(0);
  return world.Card(0).Edges(world.EngineOf(0));
}

TEST(SimWorldTest, TheStepSizeDoesNotChangeTheEdges) {
  const std::vector<OutputEdge> fine = RunStrip(10);
  const std::vector<OutputEdge> coarse = RunStrip(1000);
  ASSERT_EQ(fine.size(), coarse.size());
  EXPECT_GT(fine.size(), 400u);
  for (size_t i = 0; i < fine.size(); ++i) {
    EXPECT_EQ(fine[i], coarse[i]) << "edge " << i << ": " << fine[i].us << " " << fine[i].position << " / "
                                  << coarse[i].us << " " << coarse[i].position;
    if (fine[i] != coarse[i]) break;
  }
  EXPECT_EQ(fine.back().line, kLineHandshake0) << "the strip ran to its end";
}

// A formatter board on ephemeral loopback ports, without its serial side.
sim::FormatterSimConfig BoardConfig() {
  sim::FormatterSimConfig config;
  config.ports = sim::FormatterPorts::FromBase(0);
  config.serial = sim::SerialSide::None;
  return config;
}

TEST(SimWorldTest, EachRisingFormatterEdgeIsOneTriggerOfTheBoard) {
  sim::FormatterBoardSim board(BoardConfig());
  std::string error;
  ASSERT_TRUE(board.Start(&error)) << error;
  uint64_t delivered = 0;
  std::vector<double> observed;
  const std::vector<OutputEdge> edges = RunStrip(500, &delivered, &board, &observed);
  uint64_t rising = 0;
  std::vector<double> atEdges;  // Y of each rising edge, from the card's counts
  for (const OutputEdge& e : edges)
    if (e.line == kLineFormatter && e.rising) {
      ++rising;
      atEdges.push_back(e.position / 10.0);
    }
  EXPECT_EQ(rising, 201u);
  EXPECT_EQ(delivered, rising);
  EXPECT_EQ(observed, atEdges) << "each trigger announced with the head's Y at its edge";
  EXPECT_EQ(board.Board().Counters().received, rising);
  board.Stop();
}

// A step that runs over many edges while X moves (the runner catching up) announces
// each edge with the X the head had at it, as fine steps do.
TEST(SimWorldTest, EachTriggerIsAnnouncedWithTheHeadsXAtItsEdgeWhateverTheStep) {
  std::vector<double> xs[2];
  const int64_t steps[2] = {10, 160'000};
  for (int i = 0; i < 2; ++i) {
    sim::FormatterBoardSim board(BoardConfig());
    std::string error;
    ASSERT_TRUE(board.Start(&error)) << error;
    uint64_t delivered = 0;
    RunStrip(steps[i], &delivered, &board, nullptr, &xs[i]);
    EXPECT_EQ(xs[i].size(), delivered);
    board.Stop();
  }
  ASSERT_EQ(xs[0].size(), xs[1].size());
  ASSERT_GT(xs[0].size(), 100u);
  EXPECT_LT(xs[0].front() + 1000.0, xs[0].back()) << "the edges span the move";
  for (size_t i = 0; i < xs[0].size(); ++i) ASSERT_NEAR(xs[1][i], xs[0][i], 1.0) << "edge " << i;
}

TEST(SimWorldTest, TheRunnerRunsOrvixThreadsFasterThanRealTime) {
  DrivenWorld world(WorldOf(1));
  constexpr double kFactor = 10.0;
  world.StartRunner(kFactor);
  std::atomic<bool> arrived{false};
  std::atomic<int64_t> virtualUs{0};
  std::atomic<double> realMs{0};
  std::atomic<double> clockHz{0};
  std::atomic<uint32_t> debugPointer{0};
  // A head's threads: open the card (a measured second), reset it, upload a strip, move
  // Y and wait for the move and for the card, all on the process clock.
  std::thread head([&] {
    const auto realStart = std::chrono::steady_clock::now();
    const int64_t start = platform::GetClock().NowUs();
    Tr8CardCommands card(false, false, false, 15);
    if (card.Open(0) != 0) return;
    clockHz = card.GetDevice()->GetClockHz();
    testhost::ResetTr8FormatCard(card, 2, -2, kIdle);
    std::vector<Tr8Instruction> list(100);
    for (size_t i = 0; i < list.size(); ++i)
      card.PositionGE(list[i], kIdle | (i % 2 == 0 ? kFormatter : 0u), static_cast<int32_t>(100 + 25 * i));
    testhost::UploadAll(card, list);
    world.DriveY(0).SetPosition(300, AxisSpeed(3000), 0);  // 100 ms
    arrived = world.DriveY(0).WaitComplete(10'000);
    uint32_t debug = 0;
    for (int i = 0; i < 500 && debug != 101; ++i) {
      platform::SleepMs(10, false);
      card.ReadDebugPointer(debug);
    }
    debugPointer = debug;
    virtualUs = platform::GetClock().NowUs() - start;
    realMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realStart).count();
  });
  head.join();
  world.StopRunner();
  EXPECT_EQ(&platform::GetClock(), &world.Clock()) << "the world's own clock again";
  EXPECT_TRUE(arrived);
  EXPECT_EQ(debugPointer.load(), 101u) << "the whole strip ran";
  EXPECT_NEAR(clockHz.load(), 34e6, 34e6 * 0.25) << "the card's clock measured on the scaled clock";
  EXPECT_GE(virtualUs.load(), 1'100'000) << "a measured second and a 100 ms move";
  EXPECT_LT(realMs.load(), static_cast<double>(virtualUs.load()) / 1000.0 / 2.0) << "faster than the machine";
  EXPECT_EQ(Formatter(world, 0).size(), 100u);
  EXPECT_GE(world.NowUs(), world.Clock().NowUs());
}

}  // namespace
