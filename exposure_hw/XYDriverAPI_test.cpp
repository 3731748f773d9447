// ORVIX_CONCURRENCY_TEST: the XY drive API, its threads and the hand-shake of two heads.
#include "exposure_hw/XYDriverAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/HeadStatusTable.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XYDriveTestSetup.h"
#include "strips/RealFifoBufferForExposureStrips.h"
#include "platform/Waitable.h"
#include "tests/support/FakeAlignmentTester.h"
#include "tests/support/FakeMachine.h"
#include "tests/support/FakeSetPosJudge.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kHandshakeKey = std::string(kRegistryRootKey) + "Heads\\Handshake\\";

class FixedOptions : public ExposerDebugOptionsInterface {
 public:
  uint32_t GetExposerDebugOptions() override { return bits; }
  std::atomic<uint32_t> bits{0};
};

// The position judge's meeting point: WaitForAllHeads returns when both heads are there.
class RendezvousJudge : public SetPosJudgeInterface {
 public:
  void Reset() override {}
  bool CheckAutomationObjects(int32_t) override { return true; }
  bool CheckPinMove(int32_t, int32_t) override { return true; }
  void WaitForAllHeads() override {
    std::unique_lock lock(mutex_);
    ++calls_;
    const int generation = generation_;
    if (++arrived_ == 2) {
      arrived_ = 0;
      ++generation_;
      metAt_ = Clock::now();
      met_.notify_all();
      return;
    }
    if (!met_.wait_for(lock, std::chrono::seconds(5), [&] { return generation_ != generation; }))
      throw Error(1303, "WaitForAllHeads", Error::FATAL);
  }
  Clock::time_point MetAt() {
    std::lock_guard lock(mutex_);
    return metAt_;
  }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  int generation_ = 0;
  int calls_ = 0;
  Clock::time_point metAt_;
};

ExposureStrip ScrollStrip(double yFrom, double yTo, int32_t speed, int32_t direction = 1, double nextX = 500,
                          int32_t positionType = ExposureStrip::MIDDLE) {
  ExposureStrip strip;
  strip.direction = direction;
  strip.nextXPos = nextX;
  strip.positionType = positionType;
  DataStrip data;
  data.stepStartY = yFrom;
  data.stepEndY = yTo;
  data.exposureSpeed = speed;
  strip.AddDataStrip(data);
  return strip;
}

bool WaitEvent(platform::Waitable& event, int64_t ms = 5000) {
  return platform::WaitOne(event, ms, false).status == platform::WaitStatus::Object;
}

template <class F>
bool Eventually(F&& condition, int64_t ms = 5000) {
  const auto deadline = Clock::now() + milliseconds(ms);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return condition();
}

struct ApiParts {
  explicit ApiParts(int head) : strips(16, "XYDrive"), events(std::make_shared<HwEventSet>(HeadUnitKeyName(head) + "XYDrive\\")) {}
  RealFifoBufferForExposureStrips strips;
  std::shared_ptr<HwEventSet> events;
};

class XYDriverAPITest : public ::testing::Test {
 protected:
  XYDriverAPITest() {
    bounds.exposureMoveMs = bounds.headMoveMs = bounds.slowHeadMoveMs = 300;
    bounds.yMoveMs = 5000;
    WriteXYDriveSettings(0, 0, 1);
    WriteXYDriveSettings(1, 0, 1);
    HeadStatusTable::Instance().Reset();
  }
  ~XYDriverAPITest() override { HeadStatusTable::Instance().Reset(); }

  // Where the APIs made next report reached positions (default: no machine).
  MachinePort<AlignmentTesterSource> alignment;

  // An API whose threads have ended, for calling its operations directly.
  std::unique_ptr<XYDriverAPI> QuietApi(int head = 0, SimAxes* a = nullptr, ApiParts* parts = nullptr,
                                        SetPosJudgeInterface* posJudge = nullptr) {
    auto api = MakeApi(head, a, parts, posJudge);
    api->EndThreads();
    return api;
  }
  std::unique_ptr<XYDriverAPI> MakeApi(int head = 0, SimAxes* a = nullptr, ApiParts* parts = nullptr,
                                       SetPosJudgeInterface* posJudge = nullptr) {
    SimAxes& useAxes = a != nullptr ? *a : axes;
    ApiParts& useParts = parts != nullptr ? *parts : first;
    // A set used by an earlier API may hold requests that its ended threads never took.
    for (platform::Event* e : useParts.events->Events())
      if (e != nullptr) e->Reset();
    return std::make_unique<XYDriverAPI>(head, &useParts.strips, useParts.events, useAxes.axisX.get(),
                                         useAxes.axisY.get(), &converter, posJudge != nullptr ? posJudge : &judge,
                                         &options, bounds, alignment);
  }
  static void Begin(XYDriverAPI& api, int32_t kind, int32_t splitMode) {
    EXPOSUREJOBSTRUCT job;
    job.jobID = 7;
    job.isSbx = kind;
    job.splitMode = splitMode;
    api.ResetForNextExposure();
    ASSERT_TRUE(api.DoPreCondition(job));
  }
  // The record that the update side left in the start-data FIFO (it stays there).
  static XYDRIVERSTARTDATA Peek(XYDriverAPI& api) {
    XYDRIVERSTARTDATA* item = nullptr;
    EXPECT_EQ(api.StartDataFifo().Get(true, &item), fifo::kOk);
    return item != nullptr ? *item : XYDRIVERSTARTDATA{};
  }
  static void WriteHandshake(uint32_t simple, uint32_t delayMs) {
    RegistryAccess r;
    r.WriteDword(kHandshakeKey, "UseSimpleHandhake[bool]", simple);
    r.WriteDword(kHandshakeKey, "FollowingHeadDelay[ms]", delayMs);
  }

  TestEnvironment env;
  SimAxes axes{0};
  OffsetConverter converter;
  FakeSetPosJudge judge;
  FixedOptions options;
  XYDriverHw::WaitBounds bounds;
  ApiParts first{0};
};

TEST_F(XYDriverAPITest, StripTimeAndSpeedFollowTheDataKindAndLineMultiplier) {
  struct Case {
    int32_t kind;
    uint32_t options;
    int32_t speed;
    uint32_t stripMs;
  };
  const Case cases[] = {
      {2, 0x00, 20000, 1000},
      {2, 0x08, 6666, 3000},
      {2, 0x1C, 833, 24009},  // / 2, / 3, / 4 in this order
      {3, 0x08, 20000, 1000},  // only data kind 2 has the line multiplier
  };
  auto api = QuietApi();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " options " + std::to_string(c.options));
    options.bits = c.options;
    Begin(*api, c.kind, 1);
    ASSERT_TRUE(api->Upd_UpdateStrip(ScrollStrip(10000, 30000, 20000)));
    const XYDRIVERSTARTDATA r = Peek(*api);
    EXPECT_EQ(r.yStart, 10000);
    EXPECT_EQ(r.yEnd, 30000);
    EXPECT_EQ(r.x, 500);
    EXPECT_EQ(r.speed, c.speed);
    EXPECT_EQ(r.direction, 1);
    EXPECT_EQ(r.followMode, XYDRIVERSTARTDATA::SINGLEHEAD_FIRST);
    EXPECT_EQ(r.waitFlag, 0);

    const size_t before = axes.driveY.MoveCount();
    ASSERT_TRUE(api->Cmd_ExposeStrip());
    EXPECT_EQ(api->GetStripTimeMs(), c.stripMs);
    ASSERT_TRUE(api->Hw().WaitPosition(5000));
    ASSERT_EQ(axes.driveY.MoveCount(), before + 1);
    EXPECT_EQ(axes.driveY.Moves().back().position, 30000);
    EXPECT_EQ(axes.driveY.Moves().back().speed, c.speed * 3 / 50);
    EXPECT_EQ(api->GetLastMove().speed, c.speed);
    EXPECT_EQ(api->GetErrorCode(), 0);
  }
}

TEST_F(XYDriverAPITest, StripTimeOfSpecialMoves) {
  XYDRIVERSTARTDATA r;
  r.yStart = 1000;
  r.yEnd = 1000;
  r.speed = 0;
  EXPECT_EQ(XYDriverAPI::StripTimeMs(r), 1u);  // no speed
  r.speed = 650000;
  EXPECT_EQ(XYDriverAPI::StripTimeMs(r), 0u);  // standing still
  r.yEnd = 0;
  EXPECT_EQ(XYDriverAPI::StripTimeMs(r), 0u);  // backwards: no negative time
  r.yEnd = 1.0e15;
  r.speed = 1;
  EXPECT_EQ(XYDriverAPI::StripTimeMs(r), 4294967295u);
}

TEST_F(XYDriverAPITest, FollowModeTellsHowTheHeadsMoveTogether) {
  struct Case {
    const char* what;
    int head;
    int32_t splitMode;
    int32_t positionType;
    bool simple;
    int32_t followMode;
    int32_t speed;
  };
  const Case cases[] = {
      {"alone, first head", 0, 1, ExposureStrip::MIDDLE, false, 2, 20000},
      {"alone, second head", 1, 1, ExposureStrip::MIDDLE, false, 1, 20000},
      {"both heads", 0, 2, ExposureStrip::MIDDLE, false, 0, 20000},
      {"no split mode", 0, 0, ExposureStrip::MIDDLE, false, -1, 20000},
      {"last step", 1, 2, ExposureStrip::LASTSTEP, false, 3, 650000},
      {"first step", 0, 2, ExposureStrip::FIRSTSTEP, false, 0, 650000},
      {"simple hand-shake", 0, 2, ExposureStrip::MIDDLE, true, 3, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHandshake(c.simple ? 1 : 0, 10);
    auto api = QuietApi(c.head);
    Begin(*api, 2, c.splitMode);
    ASSERT_TRUE(api->Upd_UpdateStrip(ScrollStrip(0, 5000, 20000, 2, 800, c.positionType)));
    const XYDRIVERSTARTDATA r = Peek(*api);
    EXPECT_EQ(r.followMode, c.followMode);
    EXPECT_EQ(r.speed, c.speed);
    EXPECT_EQ(r.direction, 2);
  }
}

TEST_F(XYDriverAPITest, StepAndRepeatStripsStandAtTheirY) {
  auto api = QuietApi();
  Begin(*api, 1, 1);
  ExposureStrip strip = ScrollStrip(0, 5000, 20000, 2, 4321);
  strip.judgeXPos = 12345;
  ASSERT_TRUE(api->Upd_UpdateStrip(strip));
  const XYDRIVERSTARTDATA r = Peek(*api);
  EXPECT_EQ(r.yStart, 12345);
  EXPECT_EQ(r.yEnd, 12345);
  EXPECT_EQ(r.x, 4321);
  EXPECT_EQ(r.direction, 1);
  EXPECT_EQ(r.speed, 650000);
  EXPECT_TRUE(TestEnvironment::ListEntries(4705).empty());
  ASSERT_TRUE(api->Cmd_ExposeStrip());
  EXPECT_EQ(api->GetStripTimeMs(), 0u);
  ASSERT_TRUE(api->Hw().WaitPosition(5000));
  EXPECT_EQ(axes.driveX.Moves().back().position, 4321);
  EXPECT_EQ(axes.driveY.Moves().back().position, 12345);

  // A first DataStrip with its own settings and a correction is warned about.
  strip.GetFirst()->individualSettings = true;
  strip.GetFirst()->correctionY = 3;
  ASSERT_TRUE(api->Upd_UpdateStrip(strip));
  const auto warnings = TestEnvironment::ListEntries(4705);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].GetLevel(), Error::WARNING);
  EXPECT_EQ(warnings[0].GetInfo(), "FirstHead\\ Upd_UpdateStrip");
}

TEST_F(XYDriverAPITest, StepAndRepeatJobOnBothHeadsIsRefusedForEveryStrip) {
  auto api = QuietApi();
  Begin(*api, 1, 2);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(api->Upd_UpdateStrip(ScrollStrip(0, 5000, 20000)));
  const auto refused = TestEnvironment::ListEntries(4701);
  ASSERT_EQ(refused.size(), 3u);
  for (const Error& e : refused) {
    EXPECT_EQ(e.GetInfo(), "FirstHead\\ Upd_UpdateStrip()");
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
  }
  const auto system = TestEnvironment::ListEntries(10001);
  ASSERT_EQ(system.size(), 3u);
  EXPECT_EQ(system[0].GetInfo(), "SYSTEMERROR in \"XYDriverAPI::Upd_UpdateStrip\"");
  EXPECT_EQ(api->GetErrorCode(), 4701);
  XYDRIVERSTARTDATA* item = nullptr;
  EXPECT_EQ(api->StartDataFifo().Get(true, &item), fifo::kEmpty);  // nothing committed
}

TEST_F(XYDriverAPITest, UnknownDataKindIsReportedAndMovesNothing) {
  auto api = QuietApi();
  Begin(*api, 7, 1);
  EXPECT_TRUE(api->Upd_UpdateStrip(ScrollStrip(0, 5000, 20000)));
  EXPECT_TRUE(api->Cmd_ExposeStrip());
  const auto reports = TestEnvironment::ListEntries(4702);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].GetInfo(), "FirstHead\\ XYDriverAPI::Upd_UpdStrip() 7");
  EXPECT_EQ(reports[1].GetInfo(), "FirstHead\\ XYDriverAPI::Cmd_ExposeStrip() 7");
  EXPECT_EQ(axes.driveX.MoveCount() + axes.driveY.MoveCount(), 0u);
  XYDRIVERSTARTDATA* item = nullptr;
  EXPECT_EQ(api->StartDataFifo().Get(true, &item), fifo::kEmpty);
}

// A move the judge refuses, or one refused while the last is still running, fails the
// strip: it is not counted as exposed, and the API keeps the move's code.
TEST_F(XYDriverAPITest, RefusedMoveFailsTheStrip) {
  auto api = QuietApi();
  Begin(*api, 2, 1);
  judge.automationObjectsSafe = false;
  ASSERT_TRUE(api->Upd_UpdateStrip(ScrollStrip(10000, 30000, 20000, 1, 500)));
  EXPECT_FALSE(api->Cmd_ExposeStrip());
  EXPECT_EQ(api->GetErrorCode(), 419);
  EXPECT_EQ(api->GetLastMove().x, 0);  // not taken as the last move
  XYDRIVERSTARTDATA* item = nullptr;
  EXPECT_EQ(api->StartDataFifo().Get(true, &item), fifo::kEmpty);  // the record was released
  EXPECT_EQ(axes.driveX.MoveCount() + axes.driveY.MoveCount(), 0u);

  judge.automationObjectsSafe = true;
  Begin(*api, 2, 1);
  axes.driveX.SetCompletion(MotorDriveSim::Completion::Gated);
  axes.driveY.SetCompletion(MotorDriveSim::Completion::Gated);
  ASSERT_TRUE(api->Upd_UpdateStrip(ScrollStrip(10000, 30000, 20000, 1, 500)));
  ASSERT_TRUE(api->Upd_UpdateStrip(ScrollStrip(10000, 30000, 20000, 2, 600)));
  EXPECT_TRUE(api->Cmd_ExposeStrip());
  EXPECT_FALSE(api->Cmd_ExposeStrip());
  EXPECT_EQ(api->GetErrorCode(), 425);
  EXPECT_EQ(api->GetLastMove().x, 500);
}

TEST_F(XYDriverAPITest, ReachedPositionGoesToTheAlignmentTester) {
  FakeMachine machine;
  FakeAlignmentTester tester(machine.SharedLog());
  machine.alignmentTester = &tester;
  alignment = machine.Ports().alignment;
  auto api = QuietApi();
  Begin(*api, 2, 1);
  axes.driveX.SetCompletion(MotorDriveSim::Completion::Gated);
  axes.driveY.SetCompletion(MotorDriveSim::Completion::Gated);
  ASSERT_TRUE(api->Upd_UpdateStrip(ScrollStrip(10000, 30000, 20000, 1, 500)));
  ASSERT_TRUE(api->Cmd_ExposeStrip());
  bool ready = true;
  EXPECT_TRUE(api->Cmd_IsExposureReady(ready));
  EXPECT_FALSE(ready);
  EXPECT_EQ(machine.Log().Count("AlignmentTester.OnPosReached"), 0);
  axes.driveX.CompleteMove();
  axes.driveY.CompleteMove();
  EXPECT_TRUE(Eventually([&] { return api->Cmd_IsExposureReady(ready) && ready; }));
  EXPECT_TRUE(machine.Log().Contains("AlignmentTester.OnPosReached(0, 500)"));
}

TEST_F(XYDriverAPITest, HandshakeSettingsAreWrittenBackAndBounded) {
  {
    auto api = QuietApi();
    EXPECT_FALSE(api->GetSimpleHandshake());
    EXPECT_EQ(api->GetFollowingHeadDelayMs(), 10u);
    EXPECT_TRUE(api->GetIsActive());
  }
  RegistryAccess r;
  uint32_t simple = 9;
  uint32_t delay = 9;
  ASSERT_TRUE(r.ReadDword(kHandshakeKey, "UseSimpleHandhake[bool]", simple, false));
  ASSERT_TRUE(r.ReadDword(kHandshakeKey, "FollowingHeadDelay[ms]", delay, false));
  EXPECT_EQ(simple, 0u);
  EXPECT_EQ(delay, 10u);

  WriteHandshake(1, 20000);
  auto api = QuietApi();
  EXPECT_TRUE(api->GetSimpleHandshake());
  EXPECT_EQ(api->GetFollowingHeadDelayMs(), 10000u);
  EXPECT_FALSE(TestEnvironment::ListEntries(702).empty());
}

TEST_F(XYDriverAPITest, SwitchedOffDriveIsNotActive) {
  WriteXYDriveSettings(0, 0, 0);
  auto api = QuietApi();
  EXPECT_FALSE(api->GetIsActive());
}

// The whole exposure as the hardware manager drives it, through the API's threads.
TEST_F(XYDriverAPITest, ExposureThroughTheThreads) {
  WriteXYDriveSettings(0, 1, 1);
  auto api = MakeApi();
  HwEventSet& ev = *first.events;
  EXPOSUREJOBSTRUCT job;
  job.jobID = 11;
  job.isSbx = 2;
  job.splitMode = 1;
  ASSERT_TRUE(api->ResetForNextExposure());
  ASSERT_TRUE(api->DoPreCondition(job));
  ASSERT_TRUE(WaitEvent(*ev.hUpdPreCondDone));
  ev.hCmdPreCondReq->Set();
  ASSERT_TRUE(WaitEvent(*ev.hCmdPreCondDone));

  const std::vector<ExposureStrip> strips = {ScrollStrip(10000, 30000, 20000, 1, 500),
                                             ScrollStrip(10000, 30000, 40000, 2, 600),
                                             ScrollStrip(10000, 30000, 10000, 1, 700)};
  for (const ExposureStrip& s : strips) {
    ExposureStrip* slot = nullptr;
    ASSERT_EQ(first.strips.GetWriteSlot(false, &slot), fifo::kOk);
    *slot = s;
    first.strips.CommitWrite();
  }
  first.strips.SetEndOfData();

  const uint32_t expectMs[] = {1000, 500, 2000};
  for (uint32_t ms : expectMs) {
    SCOPED_TRACE(ms);
    ASSERT_TRUE(WaitEvent(*ev.hUpdStripReady));
    ev.hCmdStripStartReq->Set();
    ASSERT_TRUE(WaitEvent(*ev.hCmdStripStarted));
    EXPECT_EQ(api->GetStripTimeMs(), ms);
    ev.hCmdExposeTimeOut->Set(0);
    ASSERT_TRUE(WaitEvent(*ev.hCmdStripReady));
  }
  ASSERT_TRUE(WaitEvent(*ev.hUpdReady));
  ev.hCmdPostCondReq->Set();
  ASSERT_TRUE(WaitEvent(*ev.hCmdReady));
  EXPECT_TRUE(Eventually([&] { return api->GetStatus() == HwStatus::Idle; }));
  EXPECT_EQ(api->GetErrorCode(), 0);
  EXPECT_TRUE(api->StartDataFifo().IsEndOfData());
  EXPECT_TRUE(api->StartDataFifo().IsConsumerReady());

  std::vector<double> ys;
  std::vector<double> xs;
  for (const auto& m : axes.driveY.Moves()) ys.push_back(m.position);
  for (const auto& m : axes.driveX.Moves()) xs.push_back(m.position);
  EXPECT_EQ(ys, (std::vector<double>{30000, 10000, 30000}));
  EXPECT_EQ(xs, (std::vector<double>{500, 600, 700}));
  api.reset();
  const std::string log = TestEnvironment::ReadFile("logs/XYDrive_1st.log");
  EXPECT_NE(log.find("\tStart exposure\n"), std::string::npos);
  EXPECT_NE(log.find("\t2\t 700.00\t30000.00\t10000\tSINGLEHEAD_FIRST\n"), std::string::npos);
}

TEST_F(XYDriverAPITest, RefusedMoveInAnExposureStartsNoStrip) {
  auto api = MakeApi();
  HwEventSet& ev = *first.events;
  EXPOSUREJOBSTRUCT job;
  job.isSbx = 2;
  job.splitMode = 1;
  ASSERT_TRUE(api->ResetForNextExposure());
  ASSERT_TRUE(api->DoPreCondition(job));
  ASSERT_TRUE(WaitEvent(*ev.hUpdPreCondDone));
  ev.hCmdPreCondReq->Set();
  ASSERT_TRUE(WaitEvent(*ev.hCmdPreCondDone));
  judge.pinMoveAllowed = false;
  ExposureStrip* slot = nullptr;
  ASSERT_EQ(first.strips.GetWriteSlot(false, &slot), fifo::kOk);
  *slot = ScrollStrip(10000, 30000, 20000, 1, 500);
  first.strips.CommitWrite();
  first.strips.SetEndOfData();
  ASSERT_TRUE(WaitEvent(*ev.hUpdStripReady));
  ev.hCmdStripStartReq->Set();
  EXPECT_TRUE(Eventually([&] { return api->GetErrorCode() == 419; }));
  EXPECT_FALSE(WaitEvent(*ev.hCmdStripStarted, 50));
  EXPECT_EQ(axes.driveX.MoveCount() + axes.driveY.MoveCount(), 0u);
}

// With the simple hand-shake and both heads on one job, the heads meet before each
// scroll; the head that follows the other starts FollowingHeadDelay[ms] after the
// meeting point, the other at once.
TEST_F(XYDriverAPITest, FollowingHeadStartsItsDelayAfterTheMeetingPoint) {
  constexpr uint32_t kDelayMs = 300;
  WriteHandshake(1, kDelayMs);
  struct Case {
    int32_t direction;
    int follower;
  };
  for (const Case c : {Case{1, 0}, Case{2, 1}}) {
    SCOPED_TRACE(c.direction);
    RendezvousJudge meeting;
    SimAxes secondAxes(1);
    ApiParts secondParts(1);
    SimAxes firstAxes(0);
    ApiParts firstParts(0);
    std::unique_ptr<XYDriverAPI> apis[2] = {QuietApi(0, &firstAxes, &firstParts, &meeting),
                                            QuietApi(1, &secondAxes, &secondParts, &meeting)};
    SimAxes* heads[2] = {&firstAxes, &secondAxes};
    for (auto& api : apis) {
      Begin(*api, 2, 2);
      ASSERT_TRUE(api->Upd_UpdateStrip(ScrollStrip(10000, 30000, 20000, c.direction, 500)));
    }
    std::atomic<bool> exposed[2] = {false, false};
    std::thread threads[2] = {std::thread([&] { exposed[0] = apis[0]->Cmd_ExposeStrip(); }),
                              std::thread([&] { exposed[1] = apis[1]->Cmd_ExposeStrip(); })};
    for (auto& t : threads) t.join();
    ASSERT_TRUE(exposed[0]);
    ASSERT_TRUE(exposed[1]);
    EXPECT_EQ(meeting.Calls(), 2);
    for (auto& api : apis) ASSERT_TRUE(api->Hw().WaitPosition(5000));

    const Clock::time_point met = meeting.MetAt();
    const int leader = 1 - c.follower;
    ASSERT_EQ(heads[c.follower]->driveY.MoveCount(), 2u);  // the scroll, then the X step's Y
    ASSERT_EQ(heads[leader]->driveY.MoveCount(), 2u);
    const auto followerStart = heads[c.follower]->driveY.Moves()[0].at;
    const auto leaderStart = heads[leader]->driveY.Moves()[0].at;
    EXPECT_GE(followerStart - met, milliseconds(kDelayMs));
    EXPECT_LT(leaderStart, followerStart);
    // The scroll of Y comes first and is waited for; X steps afterwards.
    for (SimAxes* h : heads) {
      ASSERT_EQ(h->driveX.MoveCount(), 1u);
      EXPECT_LE(h->driveY.Moves()[0].at, h->driveX.Moves()[0].at);
      EXPECT_EQ(h->driveY.Moves()[0].mode, XYDRIVERSTARTDATA::MANUALMOTORDRIVE);
    }
  }
}

TEST_F(XYDriverAPITest, SimpleHandshakeOfOneHeadDoesNotWaitForTheOther) {
  WriteHandshake(1, 5000);
  RendezvousJudge meeting;
  auto api = QuietApi(0, nullptr, nullptr, &meeting);
  Begin(*api, 2, 1);
  ASSERT_TRUE(api->Upd_UpdateStrip(ScrollStrip(10000, 30000, 20000, 1, 500)));
  const auto start = Clock::now();
  ASSERT_TRUE(api->Cmd_ExposeStrip());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));  // no meeting, no delay
  EXPECT_EQ(meeting.Calls(), 0);
  ASSERT_TRUE(api->Hw().WaitPosition(5000));
  EXPECT_EQ(axes.driveY.MoveCount(), 2u);  // the scroll alone, then with the X step
}

}  // namespace
