// ORVIX_CONCURRENCY_TEST: the hardware manager of a head pacing whole exposures through
// its four APIs: the XY drive real over simulated drives, the projector fake on a real
// ProjectorHw against the formatter board simulator, trigger card and focus fakes.
#include "exposure_hw/HwManager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Error.h"
#include "app/HeadStatusTable.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/FormatterTestSupport.h"
#include "exposure_hw/ProjectorAPI.h"
#include "tests/support/XYDriveTestSetup.h"
#include "strips/RealFifoBufferForExposureStrips.h"
#include "platform/Waitable.h"
#include "tests/support/FakeHwManagerApis.h"
#include "tests/support/FakeMachine.h"
#include "tests/support/FakeSetPosJudge.h"

namespace {

const std::string kRoot = kRegistryRootKey;

bool Signalled(platform::Waitable& w, int64_t ms = 10000) {
  return platform::WaitOne(w, ms, false).status == platform::WaitStatus::Object;
}

bool Eventually(const std::function<bool()>& cond, int64_t ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool ListHas(int32_t code, const std::string& part) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo().find(part) != std::string::npos) return true;
  return false;
}

// A scroll of 3000 um at 10000 um/s: 300 ms of XY strip time.
ExposureStrip ScrollStrip(double nextX) {
  ExposureStrip strip;
  strip.direction = 1;
  strip.nextXPos = nextX;
  strip.positionType = ExposureStrip::MIDDLE;
  DataStrip data;
  data.stepStartY = 10000;
  data.stepEndY = 13000;
  data.exposureSpeed = 10000;
  strip.AddDataStrip(data);
  return strip;
}

int CountOf(const std::vector<std::string>& trace, const std::string& entry) {
  return static_cast<int>(std::count(trace.begin(), trace.end(), entry));
}

class HwManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadStatusTable::Instance().Reset();
    xyBounds.exposureMoveMs = xyBounds.headMoveMs = xyBounds.slowHeadMoveMs = 1000;
    xyBounds.yMoveMs = 5000;
    bounds.projectorCancelMs = 3000;
    bounds.otherCancelMs = 2000;
    RegistryAccess reg;
    reg.WriteDword(kRoot + "Heads\\FirstHead\\DebugOptions\\", "AdditionalExposureTimeout[ms]", 0);
    WriteXYDriveSettings(0, 0, 1);
    SetSimpleHandshake(false);

    board = fmttest::StartSimBoard(4, 0x4000000, "127.0.0.11");
    ASSERT_TRUE(board);
    fmttest::PointProjectorAt(*board);
    projectorHw = std::make_unique<ProjectorHw>(0);
    projectorHw->SetBankChangeEvent(&bankChange);
    projectorHw->Connect();
    ASSERT_TRUE(projectorHw->IsConnected());
    // The board's list of one picture that every strip start runs.
    const uint32_t list[] = {0x10000, 0xFFFFFFFF};
    board->Board().CopyIn(sim::MemorySpace::Ddr, FakeProjectorAPI::kListAddress,
                          reinterpret_cast<const uint8_t*>(list), sizeof list);
  }

  void TearDown() override {
    manager.reset();
    projectorHw.reset();
    HeadStatusTable::Instance().Reset();
  }

  static void SetSimpleHandshake(bool on) {
    RegistryAccess().WriteDword(kRoot + "Heads\\Handshake\\", "UseSimpleHandhake[bool]", on ? 1 : 0);
  }

  // withMachine false: the manager gets no machine's exposure run.
  void Make(bool realProjector = false, bool withMachine = true) {
    HwManagerApiFactory f;
    f.trigger = [this](int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> ev) {
      auto api = std::make_unique<FakeTriggerAPI>(head, fifo, std::move(ev), log);
      trigger = api.get();
      return api;
    };
    f.projector = [this, realProjector](int head, ExposureStripFifoInterface* fifo,
                                        std::shared_ptr<HwEventSet> ev) -> std::unique_ptr<ProjectorAPIInterface> {
      if (realProjector) return std::make_unique<ProjectorAPI>(head, fifo, std::move(ev), machine.Ports().errors);
      auto api = std::make_unique<FakeProjectorAPI>(head, fifo, std::move(ev), log, projectorHw.get());
      projector = api.get();
      return api;
    };
    f.xyDrive = [this](int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> ev) {
      return std::make_unique<XYDriverAPI>(head, fifo, std::move(ev), axes.axisX.get(), axes.axisY.get(), &converter,
                                           &judge, &options, xyBounds, machine.Ports().alignment);
    };
    f.focus = [this](int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> ev) {
      auto api = std::make_unique<FakeFocusAPI>(head, fifo, std::move(ev), log);
      focus = api.get();
      return api;
    };
    manager = std::make_unique<HwManager>(0, &triggerFifo, &projectorFifo, &xyFifo, &focusFifo, std::move(f), bounds,
                                          withMachine ? machine.Ports().exposure : MachinePort<ExposureRunPort>());
    ASSERT_TRUE(manager->ThreadRunning());
  }

  static void Fill(RealFifoBufferForExposureStrips& fifo, int count, bool xy) {
    for (int i = 0; i < count; ++i) {
      ExposureStrip* slot = nullptr;
      ASSERT_EQ(fifo.GetWriteSlot(false, &slot), fifo::kOk);
      *slot = xy ? ScrollStrip(500 + 100 * i) : ExposureStrip{};
      if (!xy) slot->xPos = i;
      fifo.CommitWrite();
    }
    fifo.SetEndOfData();
  }

  // A job of two strips prepared, cancelled and then started: the exposure ends at once.
  void CancelBeforeTheStart() {
    EXPOSUREJOBSTRUCT job;
    job.jobID = 5;
    job.isSbx = 2;
    ASSERT_TRUE(manager->DoExposurePreCondition(job, &done));
    Fill(triggerFifo, 2, false);
    Fill(projectorFifo, 2, false);
    Fill(focusFifo, 2, false);
    Fill(xyFifo, 2, true);
    manager->RequestCancel();
    manager->StartExposure();
    ASSERT_TRUE(Signalled(done));
  }

  // The head's side of one exposure: pre-condition, strips into the four FIFOs, start.
  void Begin(int stripsEach, int xyStrips = -1, int32_t mode = 2) {
    EXPOSUREJOBSTRUCT job;
    job.jobID = 21;
    job.isSbx = mode;
    job.splitMode = 1;
    ASSERT_TRUE(manager->DoExposurePreCondition(job, &done));
    board->ClearReceivedFrames();
    Fill(triggerFifo, stripsEach, false);
    Fill(projectorFifo, stripsEach, false);
    Fill(focusFifo, stripsEach, false);
    Fill(xyFifo, xyStrips < 0 ? stripsEach : xyStrips, true);
    manager->StartExposure();
  }

  TestEnvironment env;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::unique_ptr<sim::FormatterBoardSim> board;
  platform::Event bankChange{platform::Event::Reset::Auto};
  std::unique_ptr<ProjectorHw> projectorHw;
  SimAxes axes{0};
  OffsetConverter converter;
  FakeSetPosJudge judge;
  FakeDebugOptions options;
  XYDriverHw::WaitBounds xyBounds;
  HwManager::Bounds bounds;
  // Held by pointer: a machine's destructor may throw, a fixture's may not.
  std::unique_ptr<FakeMachine> ownMachine = std::make_unique<FakeMachine>(1);
  FakeMachine& machine = *ownMachine;
  RealFifoBufferForExposureStrips triggerFifo{16, "Trigger"};
  RealFifoBufferForExposureStrips projectorFifo{16, "Projector"};
  RealFifoBufferForExposureStrips xyFifo{16, "XYDrive"};
  RealFifoBufferForExposureStrips focusFifo{16, "Focus"};
  platform::Event done{platform::Event::Reset::Auto};
  FakeTriggerAPI* trigger = nullptr;
  FakeProjectorAPI* projector = nullptr;
  FakeFocusAPI* focus = nullptr;
  std::unique_ptr<HwManager> manager;
};

TEST_F(HwManagerTest, FiveStripsInStripControlComplete) {
  Make();
  EXPECT_EQ(manager->GetThreadPriority(), platform::Priority::TimeCritical);
  Begin(5);
  ASSERT_TRUE(Signalled(done));
  EXPECT_EQ(manager->GetErrorCode(), 0);
  const std::vector<std::string> trace = manager->PacingTrace();
  EXPECT_EQ(CountOf(trace, "arm trigger 100"), 5) << "XY strip time 300 ms minus 200 ms";
  EXPECT_EQ(CountOf(trace, "arm xyDrive 150"), 5);
  EXPECT_EQ(CountOf(trace, "arm projector 10"), 5);
  EXPECT_EQ(CountOf(trace, "strip 5 done"), 1);
  EXPECT_EQ(CountOf(trace, "pause projector (1)"), 5);
  EXPECT_EQ(fmttest::FramesOf(*board, 16).size(), 5u) << "the board ran five strips";
  EXPECT_EQ(log->Count("Trigger.SetLastTrigger"), 5);
  EXPECT_EQ(log->Count("Focus.CompensateFocusShift"), 5);
  EXPECT_EQ(axes.driveX.Moves().size(), 5u);
  EXPECT_EQ(machine.SharedLog()->Count("Machine.AbortExposure"), 0);
  EXPECT_TRUE(Eventually([&] { return projector->GetStatus() == HwStatus::Idle; }));
  EXPECT_EQ(manager->GetXYDriverAPI()->GetErrorCode(), 0);
}

// Without the right to real-time scheduling the pacing thread keeps time-critical as its
// recorded level and an exposure still runs.
TEST_F(HwManagerTest, PacingRunsWithoutRealTimePrivileges) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTPRIO, &before), 0);
  rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &none), 0);
  Make();
  EXPECT_EQ(manager->GetThreadPriority(), platform::Priority::TimeCritical);
  Begin(2);
  const bool ended = Signalled(done);
  if (::geteuid() != 0) {
    EXPECT_FALSE(manager->ThreadPriorityApplied()) << "no privilege, only recorded";
  }
  ::setrlimit(RLIMIT_RTPRIO, &before);
  ASSERT_TRUE(ended);
  EXPECT_EQ(manager->GetErrorCode(), 0);
  EXPECT_FALSE(ListHas(403, "StartHwManagerThread"));
}

TEST_F(HwManagerTest, ThreeApisEndingEarlyFailWith4401NamingTheOne) {
  Make();
  Begin(1, 2);
  ASSERT_TRUE(Signalled(done));
  EXPECT_TRUE(ListHas(4401, "XY-Drive not ready"));
  EXPECT_FALSE(ListHas(4401, "Projector not ready"));
  EXPECT_TRUE(ListHas(4401, "\tFirstHead\\\tHwManagerThreadRoutine() "));
  EXPECT_EQ(machine.SharedLog()->Count("Machine.AbortExposure"), 1);
  EXPECT_GE(log->Count("Trigger.Cnc_Clear"), 1) << "CancelHw ran through the APIs";
  EXPECT_GE(log->Count("Projector.Cnc_Stop"), 1);
  EXPECT_FALSE(ListHas(4400, "CancelHw()")) << "every API answered the cancel";
}

// The cancel after a failed round reports 461 only while the machine's exposure runs,
// and a failed round aborts the machine's exposure whenever there is a machine.
struct CancelCase {
  const char* what;
  bool machine;
  bool running;
  bool reports461;
};

class HwManagerCancelTest : public HwManagerTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(HwManagerCancelTest, FailedRoundCancelsThroughTheMachinesExposureRun) {
  const CancelCase& c = GetParam();
  machine.exposureRunning = c.running;
  Make(false, c.machine);
  Begin(1, 2);
  ASSERT_TRUE(Signalled(done));
  EXPECT_TRUE(ListHas(4401, "XY-Drive not ready"));
  EXPECT_EQ(ListHas(461, "FirstHead\\ HwManager::CancelHw()"), c.reports461);
  EXPECT_EQ(machine.SharedLog()->Count("Machine.AbortExposure"), c.machine ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Machines, HwManagerCancelTest,
                         ::testing::Values(CancelCase{"NoMachine", false, true, false},
                                           CancelCase{"MachineIdle", true, false, false},
                                           CancelCase{"MachineExposing", true, true, true}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return info.param.what; });

TEST_F(HwManagerTest, SimpleHandshakeStartsXYAfterTheTriggerWithTimersAtZero) {
  SetSimpleHandshake(true);
  Make();
  ASSERT_TRUE(manager->GetUseSimpleHandshake());
  Begin(3);
  ASSERT_TRUE(Signalled(done));
  EXPECT_EQ(manager->GetErrorCode(), 0);
  const std::vector<std::string> trace = manager->PacingTrace();
  EXPECT_EQ(CountOf(trace, "arm trigger 0"), 3);
  EXPECT_EQ(CountOf(trace, "arm xyDrive 0"), 3);
  // Per strip: trigger started, then the XY start request.
  std::vector<std::string> order;
  for (const std::string& e : trace)
    if (e == "trigger started" || e == "xyDrive start request") order.push_back(e);
  const std::vector<std::string> expect = {"trigger started", "xyDrive start request", "trigger started",
                                           "xyDrive start request", "trigger started", "xyDrive start request"};
  EXPECT_EQ(order, expect);
  EXPECT_EQ(log->Count("Trigger.PauseInstructionUpload"), 3);
}

TEST_F(HwManagerTest, CancelWhileTheProjectorUploadIsPausedThenAnotherExposureCompletes) {
  Make();
  platform::Event gate{platform::Event::Reset::Manual};
  platform::Event held{platform::Event::Reset::Auto};
  projector->holdAtStrip = 2;
  projector->holdGate = &gate;
  projector->held = &held;
  Begin(5);
  ASSERT_TRUE(Signalled(held)) << "strip 2 reached the projector";
  EXPECT_TRUE(projectorHw->IsPaused());
  const int continuesBefore = log->Count("Trigger.ContinueInstructionUpload");
  manager->RequestCancel();
  ASSERT_TRUE(Eventually([&] { return projector->GetStatus() != HwStatus::Running; }));
  gate.Set();
  ASSERT_TRUE(Signalled(done));
  EXPECT_EQ(manager->GetErrorCode(), 2033);
  EXPECT_EQ(machine.SharedLog()->Count("Machine.AbortExposure"), 1);
  EXPECT_FALSE(projectorHw->IsPaused()) << "the cancel released the held upload";
  EXPECT_GT(log->Count("Trigger.ContinueInstructionUpload"), continuesBefore)
      << "the cancel released a held trigger-card upload too";
  for (const Error& e : TestEnvironment::ListEntries(4400)) ADD_FAILURE() << e.GetInfo();

  projector->holdAtStrip = 0;
  board->ClearReceivedFrames();
  Begin(3);
  ASSERT_TRUE(Signalled(done)) << "the second exposure hangs";
  EXPECT_EQ(manager->GetErrorCode(), 0);
  EXPECT_EQ(CountOf(manager->PacingTrace(), "strip 3 done"), 1);
  EXPECT_EQ(fmttest::FramesOf(*board, 16).size(), 3u);
}

TEST_F(HwManagerTest, CancelBeforeStartExposureIsKept) {
  Make();
  ASSERT_NO_FATAL_FAILURE(CancelBeforeTheStart());
  EXPECT_EQ(manager->GetErrorCode(), 2033);
  EXPECT_EQ(CountOf(manager->PacingTrace(), "strip 1 done"), 0) << "no strip was exposed";
  EXPECT_EQ(fmttest::FramesOf(*board, 16).size(), 0u);
}

// A projector slow to stop (longer than the other APIs took to answer each step of
// the cancel, within its own bound): the trigger card, XY drive and focus wait for the
// clear request and are cleared all the same, so the next job finds them idle.
TEST_F(HwManagerTest, AProjectorSlowToStopStillLetsEveryApiBeCleared) {
  // Twenty times real time, so that the stop's 2500 ms take 125 ms.
  platform::ScaledClock fast(20.0, env.Clock().NowUs(), env.Clock().WallMs());
  platform::SetClock(&fast);
  struct Restore {
    platform::Clock& clock;
    ~Restore() { platform::SetClock(&clock); }
  } restore{env.Clock()};
  bounds.projectorCancelMs = 10000;  // the production bound: the board's 2500 ms fit well within it
  Make();
  projector->onStop = [this] {
    // The others have stopped and wait for the clear request while the board stops.
    Eventually([&] { return log->Count("Trigger.Cnc_Stop") > 0 && log->Count("Focus.Cnc_Stop") > 0; });
    platform::SleepMs(2500, false);
  };
  ASSERT_NO_FATAL_FAILURE(CancelBeforeTheStart());
  EXPECT_EQ(manager->GetErrorCode(), 2033);
  EXPECT_TRUE(Eventually([&] { return log->Count("Trigger.Cnc_Clear") > 0 && log->Count("Focus.Cnc_Clear") > 0; }));
  for (const Error& e : TestEnvironment::ListEntries(4400)) ADD_FAILURE() << e.GetInfo();
  EXPECT_EQ(trigger->GetStatus(), HwStatus::Idle);
  manager.reset();
}

// The trigger card failing to start a strip ends the round with its error instead of
// leaving the manager waiting for the card's start for ever; the next round runs.
TEST_F(HwManagerTest, AnApiFailingAStripEndsTheRoundWithItsError) {
  Make();
  trigger->failAtStrip = 2;
  Begin(3);
  ASSERT_TRUE(Signalled(done)) << "the round ended";
  EXPECT_EQ(manager->GetErrorCode(), 4108);
  EXPECT_EQ(CountOf(manager->PacingTrace(), "strip 3 done"), 0);
  for (const Error& e : TestEnvironment::ListEntries(4400)) ADD_FAILURE() << e.GetInfo();

  trigger->failAtStrip = 0;
  trigger->started = 0;
  Begin(2);
  ASSERT_TRUE(Signalled(done)) << "the next round ended";
  EXPECT_EQ(manager->GetErrorCode(), 0);
  EXPECT_EQ(CountOf(manager->PacingTrace(), "strip 2 done"), 1);
}

TEST_F(HwManagerTest, UnknownJobModeFailsTheExposure) {
  Make();
  Begin(2, 2, 7);
  ASSERT_TRUE(Signalled(done));
  EXPECT_TRUE(ListHas(4402, "FirstHead\\ HwManagerThreadRoutine() 7"));
  EXPECT_EQ(manager->GetErrorCode(), 4402);
  EXPECT_EQ(machine.SharedLog()->Count("Machine.AbortExposure"), 1);
  EXPECT_EQ(log->Count("Trigger.Cmd_DoPostCondition"), 0);
}

TEST_F(HwManagerTest, PreConditionOfARefusingApiThrows4403AndLeavesTheRestUnasked) {
  Make();
  EXPOSUREJOBSTRUCT job;
  job.jobID = 9;
  job.isSbx = 2;
  // A projector busy with a service action (a test picture) refuses the start status.
  // Once the thread has reset the APIs and waits for the pre-conditions.
  ASSERT_TRUE(Eventually([] {
    return HeadStatusTable::Instance().GetEntry(0).hwManager.condition == "Wait for update pre-condition projector ready";
  }));
  ASSERT_TRUE(projector->ChangeStatus(HwStatus::Special));
  try {
    manager->DoExposurePreCondition(job, &done);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 4403);
    EXPECT_EQ(e.GetInfo(), "projectorAPI: DoPreCondition failed.");
  }
  Fill(triggerFifo, 0, false);  // the prepared trigger API's update side may end
  // The prepared trigger API is cancelled; the next exposure runs.
  ASSERT_TRUE(Signalled(done));
  EXPECT_EQ(manager->GetErrorCode(), 4403);
  ASSERT_TRUE(Eventually([&] { return projector->GetStatus() == HwStatus::Idle; }));
  // The next exposure once the thread waits for pre-conditions again. The end of data
  // given above may have come after the cancelled API reset its FIFO: as the head does
  // before an exposure, the test starts the FIFO afresh then.
  ASSERT_TRUE(Eventually([] {
    return HeadStatusTable::Instance().GetEntry(0).hwManager.condition == "Wait for update pre-condition projector ready";
  }));
  if (triggerFifo.IsEndOfData()) triggerFifo.Reset();
  Begin(2);
  ASSERT_TRUE(Signalled(done));
  EXPECT_EQ(manager->GetErrorCode(), 0);
  EXPECT_EQ(focus->GetStatus(), HwStatus::Idle) << "the focus API was not asked";
}

TEST_F(HwManagerTest, TriggerCardAgainstServoBeforeExposure) {
  struct Case {
    int32_t offset;
    bool autoCorrect;
    int reports4801;  // with the correction also the DEBUG one of the check before it
    int offsetCalls;
  };
  const Case cases[] = {{10, true, 0, 0}, {11, true, 2, 1}, {-11, false, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    RegistryAccess().WriteDword(kRoot + "Heads\\FirstHead\\Trigger", "AutoCorrectPositionCounter[bool]",
                                c.autoCorrect ? 1 : 0);
    manager.reset();
    ErrorList::Instance().Clear();
    log->Clear();
    Make();
    int32_t pos[2] = {0, 0};
    manager->GetXYDriverAPI()->Hw().GetPosition(pos, true);
    trigger->position = pos[1] + c.offset;
    EXPOSUREJOBSTRUCT job;
    job.jobID = 3;
    job.isSbx = 2;
    ASSERT_TRUE(manager->DoExposurePreCondition(job, &done));
    EXPECT_EQ(static_cast<int>(TestEnvironment::ListEntries(4801).size()), c.reports4801);
    EXPECT_EQ(log->Count("Trigger.GetPositionOffset"), c.offsetCalls);
    for (auto* fifo : {&triggerFifo, &projectorFifo, &focusFifo, &xyFifo}) Fill(*fifo, 0, false);
    manager->RequestCancel();
    ASSERT_TRUE(Signalled(done));
  }
}

TEST_F(HwManagerTest, SettingsAreWrittenBackWithTheirDefaults) {
  Make();
  RegistryAccess reg;
  uint32_t v = 99;
  EXPECT_TRUE(reg.ReadDword(kRoot + "Heads\\FirstHead\\", "HeadLogicConnectDelay[ms]", v, false));
  EXPECT_EQ(v, 10000u);
  EXPECT_TRUE(ListHas(402, "HeadLogicConnectDelay[ms]"));
  EXPECT_FALSE(reg.ReadDword(kRoot + "Heads\\FirstHead\\", "parallelTransmission", v, false));
  EXPECT_TRUE(reg.ReadDword(kRoot + "Heads\\FirstHead\\DebugOptions", "WatchExposureStatus[bool]", v, false));
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(manager->GetParallelTransmission());
  EXPECT_EQ(manager->GetWaitBeforeExposeMs(), 0u);
}

TEST_F(HwManagerTest, ParallelTransmissionPausesTheProjectorAfterTheTriggerCard) {
  RegistryAccess().WriteDword(kRoot + "Heads\\FirstHead\\", "parallelTransmission", 1);
  Make();
  Begin(3);
  ASSERT_TRUE(Signalled(done));
  EXPECT_EQ(manager->GetErrorCode(), 0);
  const std::vector<std::string> trace = manager->PacingTrace();
  EXPECT_EQ(CountOf(trace, "pause projector (2)"), 3);
  EXPECT_EQ(CountOf(trace, "pause projector (1)"), 0);
}

TEST_F(HwManagerTest, ServiceCommandsGoToTheirApis) {
  Make();
  EXPECT_TRUE(manager->ExecuteCommand(812));
  EXPECT_EQ(log->Count("Projector.RestartFormatter"), 1);
  std::thread loop([&] { manager->ExecuteCommand(817); });
  ASSERT_TRUE(Eventually([] { return HwManager::RepeatRunning(); }));
  manager->ExecuteCommand(818);
  loop.join();
  EXPECT_TRUE(manager->TestFocusCommunication(2, 50));
  EXPECT_EQ(log->Count("Focus.TestCommunication(2, 50)"), 1);
  EXPECT_EQ(manager->GetFocusMode(), 3);
  std::vector<unsigned char> picture(1024 * 768);
  manager->ShowTestPic(picture.data());
  manager->CancelTestPic();
  EXPECT_EQ(log->Count("Projector.ShowTestPic"), 1);
  EXPECT_EQ(log->Count("Projector.CancelTestPic"), 1);
}

// The head builds its manager over the real projector API; its pause and board queries
// reach the head's own formatter access.
TEST_F(HwManagerTest, TheRealProjectorApiIsTheManagersProjector) {
  // The board keeps one host session per address: the fixture's own connection goes first,
  // or the two hosts would take each other's connections.
  projectorHw.reset();
  Make(true);
  ProjectorAPIInterface* api = manager->GetProjectorAPI();
  ASSERT_NE(dynamic_cast<ProjectorAPI*>(api), nullptr);
  auto& hw = static_cast<ProjectorAPI*>(api)->GetProjectorHw();
  hw.Connect();
  ASSERT_TRUE(hw.IsConnected());
  EXPECT_TRUE(api->IsNewFormatter());  // a type-4 board
  api->PauseUpdate();
  api->ContinueUpdate();
  manager.reset();  // ends the real API's threads within the manager's bound
}

TEST_F(HwManagerTest, DestructionDuringAnExposureEndsWithinTheBound) {
  Make();
  platform::Event gate{platform::Event::Reset::Manual};
  platform::Event held{platform::Event::Reset::Auto};
  trigger->holdAtStrip = 1;
  trigger->holdGate = &gate;
  trigger->held = &held;
  Begin(3);
  ASSERT_TRUE(Signalled(held));
  const auto t0 = std::chrono::steady_clock::now();
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

}  // namespace
