// The external pre-bump on an Interbus memory bus, its command port on a pseudo-terminal
// and its drive either imitated (LenzeSimModule) or the simulated Lenze drive on the
// virtual CAN bus: settings, commands, positioning in clock time, bump runs on their
// own thread and the mended failure answers.
// ORVIX_CONCURRENCY_TEST: the bump thread, the CAN bus's threads and the simulated drive.
#include "machine/ExternalPreBump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/CanFieldBus.h"
#include "fieldio/can/LenzeECSInterface.h"
#include "fieldio/serial/ComNameTable.h"
#include "fieldio/serial/ExternalBumpPort.h"
#include "heads/judges/SetPosJudge.h"
#include "platform/Thread.h"
#include "sim/can/LenzeECSDriveSim.h"
#include "tests/support/CanTestBench.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/PtyPeer.h"
#include "tests/support/TestMachine.h"
#include "tests/support/ThrownError.h"

namespace {

constexpr int kNode = 12;
const std::string kBumpKey = std::string(kRegistryRootKey) + "BumpExternal\\";

void WriteBumpPoint(const char* group, const char* name, bool input, int32_t bit) {
  WriteDigitalPoint(group, name, input, input ? 50 : 60, bit);
}

struct Program {
  std::string plateType;
  bool active = true;
  uint32_t speed = 20000;
  bool fixSpeed = false;
  uint32_t exposureDelay = 30000;
};

// Reads the command port's peer all the time: the port flushes its line before each
// send, so a byte the peer has not taken by then is gone.
class PortTap {
 public:
  explicit PortTap(PtyPeer& peer)
      : thread_([this, &peer] {
          while (!stop_.load()) {
            const std::string got = peer.ReadAvailable(2);
            if (got.empty()) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_ += got;
          }
        }) {}
  ~PortTap() {
    stop_ = true;
    thread_.join();
  }
  // Waits (bounded) for count bytes and takes them.
  std::string Take(size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes_.size() >= count || std::chrono::steady_clock::now() > end) {
          std::string out = bytes_.substr(0, std::min(count, bytes_.size()));
          bytes_.erase(0, out.size());
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::mutex mutex_;
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Moves the process clock on while a test waits for a thread that waits in clock time.
class ClockRunner {
 public:
  ClockRunner(platform::ManualClock& clock, int64_t msPerRealMs = 20)
      : thread_([this, &clock, msPerRealMs] {
          while (!stop_.load()) {
            clock.Advance(msPerRealMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ClockRunner() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ExternalPreBumpTest : public ::testing::Test {
 protected:
  ExternalPreBumpTest() {
    ConfigureInterbus();
    WriteBumpPoint("BumpExternal\\In", "CollisionSensor", true, 1);
    WriteBumpPoint("BumpExternal\\In", "InPosition_by_wire", true, 2);
    WriteBumpPoint("BumpExternal\\In", "SafetyStop", true, 3);
    WriteBumpPoint("BumpExternal\\Out", "DriveEnableS1", false, 1);
    WriteBumpPoint("BumpExternal\\Out", "DriveStartS2", false, 2);
    RegistryAccess r;
    r.WriteString(ComNameTable::kKey, "COM4", peer.SlavePath());
    r.WriteString(ExternalBumpPort::kKey, "Port", "COM4");
    // Each step of the caller's waits gives the port's peer time to read.
    pacer.OnAdvance([](int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(500)); });
  }
  ~ExternalPreBumpTest() override {
    bump.reset();
    manager.Shutdown();
  }

  void Install(bool simulate, std::optional<uint32_t> feedRate = 36000) {
    RegistryAccess r;
    r.WriteDword(kBumpKey, "Installed[bool]", 1);
    r.WriteDword(kBumpKey, "Simulate[bool]", simulate ? 1 : 0);
    if (feedRate) r.WriteDword(kBumpKey, "FeedRate[um]", *feedRate);
    r.WriteDword(kBumpKey, "SizeBump[um]", 85000);
    r.WriteDword(kBumpKey, "Relocation[um]", 950000);
    r.WriteDword(kBumpKey, "MovementTimeout[ms]", 60000);
  }
  void AddProgram(int n, const Program& p) {
    RegistryAccess r;
    const std::string key = kBumpKey + (n < 10 ? "Program0" : "Program") + std::to_string(n);
    r.WriteDword(key, "IsActive[bool]", p.active ? 1 : 0);
    r.WriteDword(key, "BumpSpeed[\xB5m/s]", p.speed);
    r.WriteDword(key, "UseFixBumpSpeed[bool]", p.fixSpeed ? 1 : 0);
    r.WriteDword(key, "ExposureDelay[ms]", p.exposureDelay);
    r.WriteDword(key, "UseFixedExposureDelay[bool]", 0);
    r.WriteString(key, "PlateType", p.plateType);
  }

  // The drive simulator on the virtual CAN bus, with profile 5 at 0 degrees.
  void StartCan() {
    bench.ConfigureBus();
    bench.ConfigureNode(kNode);
    drive.SetProfileRaw(LenzeProfile::kPosition, 5, 0);
    drive.Start();
    ASSERT_TRUE(manager.Init());
    can = std::make_shared<CanFieldBus>(manager);
  }

  ExternalPreBump& Build() {
    engine = std::make_unique<IOEngine>(FieldBuses{bus, can});
    // The engine starts the CAN nodes.
    if (can) {
      EXPECT_TRUE(CanTestBench::WaitFor([&] { return drive.NmtState() == nmt::kStateOperational; }));
    }
    bump = std::make_unique<ExternalPreBump>(engine.get(), &judge, [this] { return nestResult.load(); }, pacer,
                                             &manager);
    return *bump;
  }

  static EXPOSUREJOBSTRUCT Job(int32_t plateX, const char* plateType) {
    EXPOSUREJOBSTRUCT job;
    job.plateRect.left = plateX;
    std::strncpy(job.plateTypeName, plateType, sizeof job.plateTypeName - 1);
    return job;
  }
  static JobList Jobs(std::initializer_list<EXPOSUREJOBSTRUCT> jobs) {
    JobList list;
    for (const EXPOSUREJOBSTRUCT& job : jobs) list.AddTail(job);
    return list;
  }

  static std::vector<std::string> Texts(int32_t code) {
    std::vector<std::string> texts;
    for (const Error& e : TestEnvironment::ListEntries(code)) texts.push_back(e.GetInfo());
    return texts;
  }
  static bool HasText(int32_t code, const std::string& text) {
    for (const std::string& t : Texts(code))
      if (t == text) return true;
    return false;
  }
  // The profile's parameter in drive units.
  double Raw(int parameter, int profile) const {
    return static_cast<int32_t>(drive.ProfileRaw(parameter, profile)) / 10000.0;
  }
  int64_t Now() { return bench.Env().Clock().NowMs(); }

  CanTestBench bench{"prebump-test"};
  sim::LenzeECSDriveSim drive{bench.Attach("lenze"), kNode};
  CanBusManager manager;
  std::shared_ptr<CanFieldBus> can;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  PtyPeer peer;
  PortTap port{peer};
  SetPosJudge judge;
  ManualPacer pacer{bench.Env().Clock(), ManualPacer::Mode::Step};
  std::atomic<bool> nestResult{true};
  std::unique_ptr<IOEngine> engine;
  std::unique_ptr<ExternalPreBump> bump;
};

TEST_F(ExternalPreBumpTest, NotInstalledItIsInertAndFarAway) {
  ExternalPreBump& unit = Build();
  EXPECT_FALSE(unit.IsInstalled());
  EXPECT_EQ(unit.GetDrive(), nullptr);
  EXPECT_TRUE(unit.IsBumpWaiting());
  EXPECT_EQ(unit.GetBlockedArea(), (RECT{2147483647, 2147483647, 2147483647, -2147483647 - 1}));
  const int64_t before = Now();
  EXPECT_TRUE(unit.WaitBumpRunning(300000));
  EXPECT_EQ(Now(), before);
  EXPECT_TRUE(unit.SetPosition(4, true));
  EXPECT_TRUE(unit.ExecuteCommand(100199, ""));
  uint32_t installed = 9;
  EXPECT_TRUE(RegistryAccess().ReadDword(kBumpKey, "Installed[bool]", installed, false));
  EXPECT_EQ(installed, 0u);
}

TEST_F(ExternalPreBumpTest, InSimulationTheSettingsAndProgramsAreRead) {
  Install(true);
  RegistryAccess().WriteDword(kBumpKey, "MovementTimeout[ms]", 5000);
  AddProgram(1, {"Alpha"});
  AddProgram(2, {"Beta"});
  AddProgram(4, {"NotReached"});
  ExternalPreBump& unit = Build();
  EXPECT_TRUE(unit.IsSimulated());
  EXPECT_TRUE(HasText(2701, "'External Bump' started in simulation modus."));
  EXPECT_TRUE(HasText(2700, "Lenze Drive: Lenze ECS simulation."));
  EXPECT_TRUE(HasText(2700, "Bump program count: 2"));
  EXPECT_TRUE(HasText(2700, "External bump installed."));
  EXPECT_EQ(unit.GetMovementTimeoutMs(), 10000u);
  ASSERT_EQ(unit.GetPrograms().size(), 2u);
  EXPECT_EQ(unit.GetPrograms()[1].PlateType, "Beta");
  EXPECT_EQ(unit.GetPrograms()[1].BumpSpeed, 20000);
  EXPECT_DOUBLE_EQ(unit.GetSpeedScale(), 1.0);
  // "SpeedScale" was missing: reported and written back.
  EXPECT_TRUE(HasText(402, kBumpKey + "SpeedScale"));
  std::string written;
  EXPECT_TRUE(RegistryAccess().ReadString(kBumpKey, "SpeedScale", written, false));
  EXPECT_EQ(written, "1.0");
}

TEST_F(ExternalPreBumpTest, WithoutACanBusTheDriveIsImitated) {
  Install(false);
  ExternalPreBump& unit = Build();
  EXPECT_TRUE(HasText(2701, "CAN Bus is not running. 'External Bump' is only for CAN Bus machines."));
  ASSERT_NE(unit.GetDrive(), nullptr);
  EXPECT_EQ(unit.GetDrive()->GetDriveInfo(), "Lenze ECS simulation.");
  uint32_t node = 0;
  EXPECT_FALSE(RegistryAccess().ReadDword(ExternalBumpPort::kKey, "CANNode", node, false));
}

TEST_F(ExternalPreBumpTest, SpeedScaleParsesLikeAtofAndIsClamped) {
  const struct {
    const char* text;
    double scale;
    const char* report;
  } cases[] = {
      {"7", 5.0, "Parmeter 'SpeedScale' is above maximum '5.0'. Value set to '5.0'"},
      {"0.2", 0.5, "Parmeter 'SpeedScale' is below minimum '0.5'. Value set to '0.5'"},
      {"1.5x", 1.5, nullptr},
      {"abc", 0.5, "Parmeter 'SpeedScale' is below minimum '0.5'. Value set to '0.5'"},
  };
  Install(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RegistryAccess().WriteString(kBumpKey, "SpeedScale", c.text);
    ErrorList::Instance().Clear();
    bump.reset();
    ExternalPreBump& unit = Build();
    EXPECT_DOUBLE_EQ(unit.GetSpeedScale(), c.scale);
    if (c.report != nullptr)
      EXPECT_TRUE(HasText(402, c.report));
    else
      EXPECT_TRUE(Texts(402).empty());
  }
}

TEST_F(ExternalPreBumpTest, CommandsDriveProfilesAndThePort) {
  Install(true);
  ExternalPreBump& unit = Build();
  EXPECT_TRUE(unit.ExecuteCommand(100101, ""));
  EXPECT_EQ(port.Take(1), std::string(1, '\x01'));
  EXPECT_TRUE(unit.ExecuteCommand(100102, ""));
  EXPECT_EQ(port.Take(1), std::string(1, '\x02'));
  const struct {
    int32_t code;
    int profile;
  } cases[] = {{100201, 1}, {100202, 2}, {100203, 4}, {100204, 3}, {100205, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(unit.ExecuteCommand(c.code, ""));
    EXPECT_EQ(unit.GetLastPositionId(), c.profile);
    EXPECT_EQ(unit.GetDrive()->GetActiveProfile(), c.profile);
  }
  EXPECT_TRUE(unit.IsBumpWaiting());  // profile 5 confirmed: the Veltrum position
  const auto [code, info] = ThrownError([&] { unit.ExecuteCommand(100199, ""); });
  EXPECT_EQ(code, 10000);
  EXPECT_EQ(info, "unknown bump command: 100199");
}

TEST_F(ExternalPreBumpTest, AWaitEndsOnTheFirstStepPastItsTime) {
  Install(true);
  ExternalPreBump& unit = Build();
  ASSERT_TRUE(unit.SetPosition(1, false));  // a run of 10 s
  const int64_t start = Now();
  EXPECT_FALSE(unit.WaitPosition(250, false));
  EXPECT_EQ(Now() - start, 300);
  EXPECT_TRUE(TestEnvironment::ListEntries(2701).size() == 1u);  // only the simulation notice
  // Fatal: the drive is stopped and the time-out reported.
  EXPECT_FALSE(unit.WaitPosition(1000, true));
  EXPECT_TRUE(HasText(2701, "Bump unit movement timeout."));
  EXPECT_FALSE(bus->GetOutput(60, 1));
  EXPECT_FALSE(bus->GetOutput(60, 2));
}

TEST_F(ExternalPreBumpTest, InitPositionDrivesOneThenFourThenSwitchesOn) {
  Install(true);
  ExternalPreBump& unit = Build();
  ErrorList::Instance().Clear();
  EXPECT_TRUE(unit.InitPosition());
  std::vector<std::string> starts;
  for (const std::string& t : Texts(2700))
    if (t.rfind("Function 'ExternalPreBump::SetPosition' called.", 0) == 0) starts.push_back(t);
  EXPECT_EQ(starts, (std::vector<std::string>{
                        "Function 'ExternalPreBump::SetPosition' called. Position ID: 1 with waiting",
                        "Function 'ExternalPreBump::SetPosition' called. Position ID: 4 with waiting"}));
  EXPECT_EQ(unit.GetLastPositionId(), 4);
  EXPECT_EQ(port.Take(1), std::string(1, '\x01'));
  EXPECT_TRUE(bus->GetOutput(60, 1));
  EXPECT_TRUE(bus->GetOutput(60, 2));
}

TEST_F(ExternalPreBumpTest, AutomaticModeSendsTheUnitToItsFastVeltrumPosition) {
  Install(true);
  ExternalPreBump& unit = Build();
  TestMachine machine(Machine::Parts{engine.get(), nullptr, nullptr, nullptr, {}, &unit});
  machine.SetAutoMode(2, false);
  EXPECT_EQ(unit.GetLastPositionId(), 5);
  EXPECT_EQ(unit.GetDrive()->GetActiveProfile(), 5);
  EXPECT_TRUE(unit.IsBumpWaiting());
  EXPECT_EQ(machine.GetAutomationMode(), 2);
}

TEST_F(ExternalPreBumpTest, PostConditionRefusesWhileTheHeadsAreOutOfTheirNest) {
  Install(true);
  ExternalPreBump& unit = Build();
  nestResult = false;
  const auto [code, info] = ThrownError([&] { unit.DoPostCondition(); });
  EXPECT_EQ(code, 2701);
  EXPECT_EQ(info, "Error moving external bump unit. The exposure heads are not in nest position.");
  nestResult = true;
  unit.DoPostCondition();
  EXPECT_EQ(unit.GetLastPositionId(), 4);
  EXPECT_EQ(port.Take(2), std::string("\x02\x01", 2));
}

TEST_F(ExternalPreBumpTest, WithoutFeedRateARunIsRefusedAndTheWaitFailsOnceItEnded) {
  Install(true, std::nullopt);
  AddProgram(1, {"Alpha"});
  ExternalPreBump& unit = Build();
  EXPECT_TRUE(HasText(510, kBumpKey + "FeedRate[um]"));
  ASSERT_TRUE(unit.StartBump(15000, Jobs({Job(1000000, " alpha ")}), 0));
  const int64_t before = Now();
  EXPECT_FALSE(unit.WaitBumpRunning(300000));
  EXPECT_LT(Now() - before, 1000);
  EXPECT_TRUE(HasText(2701, "Bump run refused: \"FeedRate[um]\" is not set."));
}

// Runs on the drive simulator: FeedRate 36000, Relocation 950000, SizeBump 85000.
class PreBumpRunTest : public ExternalPreBumpTest {
 protected:
  void SetUp() override {
    StartCan();
    Install(false);
    AddProgram(1, {"Alpha", true, 20000, false, 30000});
  }
};

TEST_F(PreBumpRunTest, APlateBeyondTheUnitNeedsAStartMove) {
  ExternalPreBump& unit = Build();
  bool described = false;
  for (const std::string& t : Texts(2700)) described = described || t.rfind("Lenze Drive: ", 0) == 0;
  EXPECT_TRUE(described);
  {
    ClockRunner runner(bench.Env().Clock());
    ASSERT_TRUE(unit.StartBump(0, Jobs({Job(1000000, "Alpha")}), 0));
    unit.DoPostCondition();
  }
  EXPECT_DOUBLE_EQ(Raw(LenzeProfile::kPosition, 6), -75.0);
  EXPECT_TRUE(HasText(2700, "Moving to start position"));
  EXPECT_DOUBLE_EQ(Raw(LenzeProfile::kVelocity, 2), 200.0);
}

TEST_F(PreBumpRunTest, APlateWithinReachSkipsTheStartMove) {
  ExternalPreBump& unit = Build();
  {
    ClockRunner runner(bench.Env().Clock());
    ASSERT_TRUE(unit.StartBump(0, Jobs({Job(875500, "Alpha")}), 0));
    unit.DoPostCondition();
  }
  EXPECT_FALSE(HasText(2700, "Moving to start position"));
}

TEST_F(PreBumpRunTest, TheBumpSpeedFollowsTheProgramAndTheAxis) {
  const struct {
    int32_t xSpeed;
    bool fixSpeed;
    const char* scale;
    double degreesPerSecond;
  } cases[] = {{0, false, "1.0", 200.0}, {15000, false, "1.0", 150.0}, {15000, true, "1.0", 200.0},
               {0, false, "1.5", 300.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.degreesPerSecond);
    AddProgram(1, {"Alpha", true, 20000, c.fixSpeed, 30000});
    RegistryAccess().WriteString(kBumpKey, "SpeedScale", c.scale);
    bump.reset();
    ExternalPreBump& unit = Build();
    ClockRunner runner(bench.Env().Clock());
    ASSERT_TRUE(unit.StartBump(c.xSpeed, Jobs({Job(875500, "Alpha")}), 0));
    unit.DoPostCondition();
    EXPECT_DOUBLE_EQ(Raw(LenzeProfile::kVelocity, 2), c.degreesPerSecond);
  }
}

TEST_F(PreBumpRunTest, TheUnitRunsWhenItIsFarEnoughAhead) {
  const struct {
    int32_t endDegrees;
    bool result;
    const char* trace;
  } cases[] = {{100, true, "Leaving function 'ExternalPreBump::WaitBumpRunning' success (2)."},
               {101, false, "Leaving function 'ExternalPreBump::WaitBumpRunning' timeout (1)."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endDegrees);
    drive.SetProfileRaw(LenzeProfile::kPosition, 2, static_cast<uint32_t>(c.endDegrees * 10000));
    bump.reset();
    ExternalPreBump& unit = Build();
    ErrorList::Instance().Clear();
    ClockRunner runner(bench.Env().Clock());
    ASSERT_TRUE(unit.StartBump(0, Jobs({Job(875500, "Alpha")}), 0));
    EXPECT_EQ(unit.WaitBumpRunning(5000), c.result);
    EXPECT_TRUE(HasText(2700, c.trace));
    unit.DoPostCondition();
  }
  // Back at 100 degrees (profile 2 started directly).
  drive.SetProfileRaw(LenzeProfile::kPosition, 2, 1000000);
  ClockRunner runner(bench.Env().Clock());
  ASSERT_TRUE(bump->SetPosition(2, true));
  EXPECT_EQ(bump->GetBlockedArea(), (RECT{897500, 2147483647, 982500, -2147483647 - 1}));
}

// The exposure's cancel ends the wait for the unit within a poll, not at its time-out.
TEST_F(PreBumpRunTest, ACancelEndsTheWaitForTheUnit) {
  drive.SetProfileRaw(LenzeProfile::kPosition, 2, 101 * 10000);  // never far enough ahead
  ExternalPreBump& unit = Build();
  ErrorList::Instance().Clear();
  ClockRunner runner(bench.Env().Clock());
  ASSERT_TRUE(unit.StartBump(0, Jobs({Job(875500, "Alpha")}), 0));
  const int64_t before = Now();
  EXPECT_FALSE(unit.WaitBumpRunning(300000, [&] { return Now() - before >= 1000; }));
  EXPECT_LT(Now() - before, 2000);
  EXPECT_TRUE(HasText(2700, "Leaving function 'ExternalPreBump::WaitBumpRunning' cancelled (5)."));
  unit.DoPostCondition();
}

TEST_F(PreBumpRunTest, WithoutAProgramTheUnitGoesToItsNestAndSignals) {
  ExternalPreBump& unit = Build();
  {
    ClockRunner runner(bench.Env().Clock());
    ASSERT_TRUE(unit.StartBump(0, Jobs({Job(100000, "Gamma")}), 0));
    EXPECT_TRUE(unit.WaitBumpRunning(300000));
    // Run: off, nest, on. The run signals before its last "on", so the post-condition
    // (off and on) waits for that byte, as an exposure would in between.
    EXPECT_EQ(port.Take(2), std::string("\x02\x01", 2));
    unit.DoPostCondition();
  }
  EXPECT_TRUE(HasText(2700, "Exposing without bump."));
  EXPECT_TRUE(HasText(2700, "Bump thread: Code-Line 102 reached."));
  EXPECT_EQ(port.Take(2), std::string("\x02\x01", 2));
  EXPECT_EQ(unit.GetLastPositionId(), 4);
}

TEST_F(PreBumpRunTest, ADriveThatNeverArrivesFailsThePreCondition) {
  drive.SetMoveDurationMs(1'000'000);
  ExternalPreBump& unit = Build();
  const auto [code, info] = ThrownError([&] { unit.DoPreCondition(); });
  EXPECT_EQ(code, 2701);
  EXPECT_EQ(info, "ExternalPreBump::DoPreCondition aborted after bump position error");
  EXPECT_TRUE(HasText(2701, "Bump unit movement timeout."));
  EXPECT_FALSE(unit.IsBumpWaiting());
}

TEST_F(PreBumpRunTest, DeletedDuringARunItLeavesNoThread) {
  drive.SetMoveDurationMs(1'000'000);
  const int before = platform::Thread::LiveCount();
  ExternalPreBump& unit = Build();
  ASSERT_TRUE(unit.StartBump(0, Jobs({Job(875500, "Alpha")}), 0));
  EXPECT_GT(platform::Thread::LiveCount(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bump.reset();
  EXPECT_EQ(platform::Thread::LiveCount(), before);
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
}

}  // namespace
