// The built one-head machine in the simulated world at the edges of its exposure run:
// a simulated exposure that shows nothing and ends at its time or at a cancel, a load
// that never gets ready, the external pre-bump unit the pass waits for, a pin standing
// up in the head's way, two jobs side by side in two passes, and a board given more
// triggers than it was told of.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/interfaces/MachineInterface.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/CanFieldBus.h"
#include "fieldio/can/LenzeECSInterface.h"
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "fieldio/serial/ExternalBumpPort.h"
#include "sim/can/LenzeECSDriveSim.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/MachineWorldBench.h"
#include "tests/support/Polling.h"
#include "tests/support/PtyPeer.h"
#include "tests/support/ReportEntries.h"

namespace {

using namespace machineworld;

int64_t ClockMs() { return platform::GetClock().NowMs(); }

// The world machine with the moments of its run's frame, the machine's error bits the
// projector set, and the base's own error handling and head-logic reset.
class EdgeMachine : public WorldMachine {
 public:
  using WorldMachine::WorldMachine;

  void DoPreCondition() override {
    WorldMachine::DoPreCondition();
    preConditionEndMs = ClockMs();
  }
  void DoPostCondition() override {
    postConditionMs = ClockMs();
    WorldMachine::DoPostCondition();
  }
  void OffInCaseOfChaos() override {
    Record("OffInCaseOfChaos");
    Machine::OffInCaseOfChaos();
  }
  void LogIOStatus() override {
    Record("LogIOStatus");
    Machine::LogIOStatus();
  }
  void SetError(uint32_t bits) override {
    errorsSet |= bits;
    WorldMachine::SetError(bits);
  }
  void HandleErrors(uint32_t bits) override { Machine::HandleErrors(bits); }
  bool IsAutomaticErrorHandling() override { return Machine::IsAutomaticErrorHandling(); }
  void ResetHeadLogic() override {
    Record("ResetHeadLogic");
    Machine::ResetHeadLogic();
  }

  int CountOf(const std::string& call) {
    const std::vector<std::string> calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  std::atomic<int64_t> preConditionEndMs{-1};
  std::atomic<int64_t> postConditionMs{-1};
  std::atomic<uint32_t> errorsSet{0};
};

class MachineWorldEdgesTest : public MachineWorldTest {
 protected:
  // The machine built, and the one the projector reports its error bits to.
  EdgeMachine& BuildEdge() {
    EdgeMachine& m = Build<EdgeMachine>();
    m.Construction().OpenPorts();
    return m;
  }
  // The signal tower's lamps on node kTowerNode: red bit 1, yellow 2, green 3.
  static constexpr int32_t kTowerNode = 70;
  static void WriteTower() {
    for (const auto& [lamp, bit] : {std::pair{"Red", 1}, std::pair{"Yellow", 2}, std::pair{"Green", 3}})
      WriteDigitalPoint("Automation\\SignalTower", lamp, false, kTowerNode, bit);
  }
  static void WriteMachineValue(const std::string& key, const char* name, uint32_t value) {
    RegistryAccess().WriteDword(Root() + key, name, value);
  }
  // Empty when the part of the shown plate over rect is image clipped to pixels (see
  // DifferencesOf).
  static std::string PartOf(const WatchedPlate& shown, const RECT& rect, const TiffImage& image, const RECT& pixels) {
    const TiffImage plate = shown.plate.Plate();
    const PlateGeometry part = GeometryOf(rect);
    const uint32_t row0 = static_cast<uint32_t>((part.originX - shown.geometry.originX) / 10);
    const uint32_t column0 = static_cast<uint32_t>((part.originY - shown.geometry.originY) / 10);
    TiffImage cut{part.columns, part.rows, std::vector<uint8_t>(static_cast<size_t>((part.columns + 7) / 8) * part.rows, 0)};
    for (uint32_t r = 0; r < part.rows; ++r)
      for (uint32_t c = 0; c < part.columns; ++c)
        if (row0 + r < plate.height && column0 + c < plate.width && plate.Pixel(row0 + r, column0 + c)) cut.Set(r, c);
    return DifferencesOf(cut, Expected(image, pixels, part.rows, part.columns));
  }

  // The daily I/O-status logs' text (the day of the month goes into the name).
  std::string IOStatusLogs() const {
    std::string text;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(Dir("logs"), ec)) {
      if (e.path().filename().string().rfind("AutomationIOStatus", 0) != 0) continue;
      std::ifstream in(e.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
};

// "Simulate Exposure[bool]": the run reports 744 with its job ids, shows nothing on the
// board and ends with the post-condition once the set time has passed; a cancel ends
// the simulated time then.
TEST_F(MachineWorldEdgesTest, ASimulatedExposureShowsNothingAndEndsAtItsTimeOrAtACancel) {
  WriteMachineValue("Automation\\", "Simulate Exposure[bool]", 1);
  WriteMachineValue("Automation\\", "Simulation Exposure Time[sec]", 30);
  EdgeMachine& m = BuildEdge();
  PlateFromBoards plate(GeometryOf(RECT{0, 300000, 300000, 0}, 50));
  PlateHooks hooks(plate, *world, 0, *peers[0].board, 0);
  const uint64_t triggersBefore = world->TriggersDelivered(0);
  struct Case {
    int64_t cancelAtMs;  // after the pre-condition; -1: none
    int64_t endMs;       // when the post-condition comes, after the pre-condition
  } const cases[] = {{-1, 30000}, {5000, 5000}};
  int32_t id = 81;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancelAtMs);
    ErrorList::Instance().Clear();
    m.preConditionEndMs = -1;
    m.postConditionMs = -1;
    EXPOSUREJOBSTRUCT job = Job(id, "simulated" + std::to_string(id) + ".tif", Pattern(400, 600, 3));
    job.postHandlingOn = 0;
    Expose(job);
    if (c.cancelAtMs >= 0) {
      ASSERT_TRUE(Eventually([&] { return m.preConditionEndMs.load() >= 0; }));
      const int64_t at = m.preConditionEndMs.load() + c.cancelAtMs;
      ASSERT_TRUE(Eventually([&] { return ClockMs() >= at; }));
      m.CancelExposure();
    }
    ASSERT_TRUE(WaitRunEnd(120000));
    const int64_t took = m.postConditionMs.load() - m.preConditionEndMs.load();
    EXPECT_GE(took, c.endMs);
    EXPECT_LT(took, c.endMs + 1000);
    const std::vector<Error> simulated = TestEnvironment::ListEntries(744);
    ASSERT_EQ(simulated.size(), 1u);
    EXPECT_EQ(simulated[0].GetJobIDs().first, id);
    EXPECT_EQ(simulated[0].GetLevel(), Error::FATAL);
    EXPECT_FALSE(m.IsExposureRunning());
    EXPECT_FALSE(m.Construction().GetScrollingHead(0)->IsExposing());
    ++id;
  }
  EXPECT_EQ(m.CountOf("DoPostCondition"), 2);
  EXPECT_EQ(plate.Windows(), 0u) << "the board showed a strip";
  EXPECT_EQ(world->TriggersDelivered(0), triggersBefore);
}

// The load never gets ready: the I/O states are logged, 512 ends the run as an error,
// and the error handling records the job aborted and switches the machine off as in
// chaos, with the automation mode back at 0.
TEST_F(MachineWorldEdgesTest, ALoadThatNeverGetsReadyEndsTheRunAsAnError) {
  WriteTower();
  EdgeMachine& m = BuildEdge();
  ASSERT_TRUE(m.AutomationSide().Lamps().HasTower());
  m.loadReady = 1;
  m.SetAutoMode(3, false);
  PlateFromBoards plate(GeometryOf(RECT{0, 300000, 300000, 0}, 50));
  PlateHooks hooks(plate, *world, 0, *peers[0].board, 0);
  Expose(Job(91, "unloaded.tif", Pattern(400, 600, 5)));
  ASSERT_TRUE(WaitRunEnd());

  EXPECT_EQ(m.CountOf("LogIOStatus"), 1);
  const std::string ioLog = IOStatusLogs();
  EXPECT_NE(ioLog.find("Machine: Status of digital input and output signals"), std::string::npos);
  EXPECT_EQ(ReportEntries(512), (std::vector<ReportEntry>{
                                    {"Timeout in ExposureThread. Waiting for \"LoadReady\" failed.", Error::FATAL}}));
  EXPECT_TRUE(m.AutomationSide().Lamps().IsRedHeld());
  EXPECT_TRUE(bus->GetOutput(kTowerNode, 1)) << "red";
  EXPECT_FALSE(bus->GetOutput(kTowerNode, 2)) << "yellow";
  EXPECT_TRUE(bus->GetOutput(kTowerNode, 3)) << "green";
  const std::vector<Error> failed = TestEnvironment::ListEntries(2022);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].GetJobIDs().first, 91);
  EXPECT_EQ(TestEnvironment::CountEntries(2029, "'LogExposureStatus' called by exposure error\\.", Error::DEBUG), 1);
  EXPECT_EQ(TestEnvironment::CountEntries(712, "", Error::WARNING), 1);
  EXPECT_EQ(StateOf(91), 712);
  ASSERT_EQ(Exposed().size(), 1u);
  EXPECT_EQ(Exposed()[0].GetResult(), 712);
  EXPECT_EQ(m.CountOf("OffInCaseOfChaos"), 1);
  EXPECT_EQ(m.CountOf("DoPostCondition"), 0);
  EXPECT_FALSE(m.Construction().GetScrollingHead(0)->IsMotorPowered()) << "the chaos switch-off leaves the motors on";
  EXPECT_EQ(m.GetAutomationMode(), 0);
  EXPECT_FALSE(m.AutomationSide().Lamps().IsYellowHeld());
  EXPECT_FALSE(m.Exposure().IsExposing());
  EXPECT_FALSE(m.Construction().GetScrollingHead(0)->IsExposing());
  EXPECT_EQ(plate.Windows(), 0u) << "the head started without its load";
  // An aborted run's jobs are recorded, not post-handled: the file stays for a new try.
  EXPECT_TRUE(fs::exists(Dir("jobs/unloaded.tif")));
  EXPECT_EQ(TestEnvironment::CountEntries(2200, "[Pp]osthandling"), 0);
}

// A pin standing up in the head's way holds the pass before the head starts, told once:
// a cancel ends the run there, and in the next run lowering the pin lets the pass go on
// to the whole plate.
TEST_F(MachineWorldEdgesTest, APinUpHoldsThePassUntilCancelledOrLowered) {
  WriteTower();
  EdgeMachine& m = BuildEdge();
  const sim::WireBit checker{flatbedtest::kCheckerNode, 1};
  const char* waiting = "Machine::ExposureThread\\(\\): Waiting for free driving area before starting the exposure";
  PlateFromBoards any(GeometryOf(RECT{0, 300000, 300000, 0}, 50));
  PlateHooks hooks(any, *world, 0, *peers[0].board, 0);

  plant->Force(checker, false);
  Expose(Job(101, "held.tif", Pattern(400, 600, 7)));
  ASSERT_TRUE(Eventually([&] { return TestEnvironment::CountEntries(2029, waiting) > 0; }));
  EXPECT_TRUE(m.IsExposureRunning());
  // While the run lasts the tower shows yellow, not green.
  EXPECT_TRUE(bus->GetOutput(kTowerNode, 2));
  EXPECT_FALSE(bus->GetOutput(kTowerNode, 3));
  m.CancelExposure();
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(TestEnvironment::CountEntries(2029, waiting), 1);
  EXPECT_EQ(StateOf(101), EXPOSUREJOBSTRUCT::kResultCancelled);
  EXPECT_EQ(m.CountOf("DoPostCondition"), 1);
  EXPECT_EQ(any.Windows(), 0u) << "the head started under a pin";
  EXPECT_FALSE(m.Construction().GetScrollingHead(0)->IsExposing());

  ErrorList::Instance().Clear();
  const TiffImage image = Pattern(400, 600, 9);
  const EXPOSUREJOBSTRUCT job = Job(102, "lowered.tif", image);
  WatchedPlate shown(*this, PlacedRect(job, image));
  Expose(job);
  ASSERT_TRUE(Eventually([&] { return TestEnvironment::CountEntries(2029, waiting) > 0; }));
  // Held for a while of the machine's time, then the pin goes down.
  const int64_t heldUntil = ClockMs() + 3000;
  ASSERT_TRUE(Eventually([&] { return ClockMs() >= heldUntil; }));
  EXPECT_EQ(shown.plate.Windows(), 0u);
  plant->Force(checker, std::nullopt);
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(TestEnvironment::CountEntries(2029, waiting), 1);
  EXPECT_EQ(StateOf(102), 0);
  EXPECT_EQ(shown.plate.Disagreements(), 0u);
  EXPECT_EQ(shown.plate.LitOutside(), 0u);
  ASSERT_EQ(Exposed().size(), 2u);
  EXPECT_EQ(shown.Differences(image, Exposed()[1].jobRectPixel), "");
  // Green again at the end, the other lamps off.
  EXPECT_FALSE(bus->GetOutput(kTowerNode, 1));
  EXPECT_FALSE(bus->GetOutput(kTowerNode, 2));
  EXPECT_TRUE(bus->GetOutput(kTowerNode, 3));
}

// Two jobs on docks side by side along X, both on the one head: two passes, the head
// stays where the first ended (a later pass follows), the time between the passes is
// told in the second, and both plates are shown bit for bit.
TEST_F(MachineWorldEdgesTest, TwoJobsSideBySideRunInTwoPassesOnOneHead) {
  flatbedtest::WriteDock(flatbedtest::DockShape{1, {}, 150000, 220000, 5, 1, 0, 0});
  EdgeMachine& m = BuildEdge();
  const TiffImage left = Pattern(400, 700, 11);
  const TiffImage right = Pattern(500, 600, 12);
  EXPOSUREJOBSTRUCT first = Job(111, "left.tif", left);
  EXPOSUREJOBSTRUCT second = Job(112, "right.tif", right);
  second.dockpoint = 1;
  const RECT leftRect = PlacedRect(first, left);
  RECT rightRect = PlacedRect(second, right);
  rightRect.left += 130000;
  rightRect.right += 130000;
  // One plate over both (a board has one observer): from the left job's corner to the
  // right job's far corner.
  WatchedPlate shown(*this, RECT{leftRect.left, std::max(leftRect.top, rightRect.top), rightRect.right,
                                 std::min(leftRect.bottom, rightRect.bottom)});
  queue.PushBack(first);
  Expose(second);
  ASSERT_TRUE(WaitRunEnd());

  const std::vector<EXPOSUREJOBSTRUCT> done = Exposed();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].jobID, 111);
  EXPECT_EQ(done[1].jobID, 112);
  for (const EXPOSUREJOBSTRUCT& r : done) EXPECT_EQ(r.GetResult(), 0) << r.jobID;
  EXPECT_EQ(done[0].endPositionX, EXPOSUREJOBSTRUCT::kNoEndPosition) << "the head went to its nest between passes";
  EXPECT_NE(done[1].endPositionX, EXPOSUREJOBSTRUCT::kNoEndPosition);
  EXPECT_EQ(done[1].jobRect, rightRect);
  // Told before the second pass only, in its own form.
  EXPECT_EQ(TestEnvironment::CountEntries(2029, "Time between Exposures"), 1);
  EXPECT_EQ(TestEnvironment::CountEntries(
                2029, "^Time between Exposures \\(From last to first strip\\): [0-9]+\\.[0-9]{3} sec$",
                Error::AUTOMATION),
            1);
  EXPECT_EQ(m.CountOf("DoPreCondition"), 1);
  EXPECT_EQ(m.CountOf("DoPostCondition"), 1);
  EXPECT_EQ(shown.plate.Disagreements(), 0u);
  EXPECT_EQ(shown.plate.Unplaced(), 0u);
  EXPECT_EQ(shown.plate.LitOutside(), 0u);
  EXPECT_EQ(PartOf(shown, leftRect, left, done[0].jobRectPixel), "");
  EXPECT_EQ(PartOf(shown, rightRect, right, done[1].jobRectPixel), "");
}

// The external pre-bump unit on its simulated Lenze drive on a virtual CAN bus (node 12,
// one turn 36 mm, centre at 950 mm less its travel, 85 mm wide), its command port on a
// pseudo-terminal, program 1 for plate type "Alpha".
class PreBumpWorldTest : public MachineWorldEdgesTest {
 protected:
  static constexpr int kNode = 12;

  PreBumpWorldTest() {
    RegistryAccess r;
    const std::string key = Root() + "BumpExternal\\";
    const std::string port = ExternalBumpPort::kKey;
    r.WriteDword(key, "Installed[bool]", 1);
    r.WriteDword(key, "Simulate[bool]", 0);
    r.WriteDword(key, "FeedRate[um]", 36000);
    r.WriteDword(key, "SizeBump[um]", 85000);
    r.WriteDword(key, "Relocation[um]", 950000);
    r.WriteDword(key, "MovementTimeout[ms]", 10000);
    r.WriteDword(port, "CANNode", kNode);
    r.WriteString(key, "SpeedScale", "1.0");
    r.WriteString(ComNameTable::kKey, "COM7", portPeer.SlavePath());
    r.WriteString(port, "Port", "COM7");
    const std::string program = key + "Program01";
    r.WriteDword(program, "IsActive[bool]", 1);
    r.WriteDword(program, "BumpSpeed[\xB5m/s]", 20000);
    r.WriteDword(program, "UseFixBumpSpeed[bool]", 0);
    r.WriteDword(program, "ExposureDelay[ms]", 30000);
    r.WriteDword(program, "UseFixedExposureDelay[bool]", 0);
    r.WriteString(program, "PlateType", "Alpha");
    WriteDigitalPoint("BumpExternal\\In", "CollisionSensor", true, 50, 1);
    WriteDigitalPoint("BumpExternal\\In", "InPosition_by_wire", true, 50, 2);
    WriteDigitalPoint("BumpExternal\\In", "SafetyStop", true, 50, 3);
    WriteDigitalPoint("BumpExternal\\Out", "DriveEnableS1", false, 60, 1);
    WriteDigitalPoint("BumpExternal\\Out", "DriveStartS2", false, 60, 2);
    WriteMachineValue("Bump\\", "IsActive[bool]", 1);
    // The virtual bus the manager opens by its application name, the drive's SDO and
    // first PDOs at the predefined identifiers.
    r.WriteString(CanBusManager::kCanKey, "ApplicationName", "virtual:" + kBusName);
    r.WriteDword(CanBusManager::kCanKey, "Bitrate", 500);
    const std::string node = std::string(CanBusManager::kCanKey) + "\\Node" + std::to_string(kNode);
    r.WriteDword(node, "rxSdo1", 0x580u + kNode);
    r.WriteDword(node, "txSdo1", 0x600u + kNode);
    r.WriteDword(node + "\\txPdo1\\", "id", 0x180u + kNode);
    r.WriteDword(node + "\\rxPdo1\\", "id", 0x200u + kNode);
    drive.SetProfileRaw(LenzeProfile::kPosition, 5, 0);
    drive.Start();
  }
  ~PreBumpWorldTest() override {
    // The machine's pre-bump holds the manager's nodes.
    machine.reset();
    manager.Shutdown();
    drive.Stop();
  }

  // The machine with its engine on the Interbus memory bus and the CAN bus, once the
  // engine has made the drive operational.
  EdgeMachine& BuildWithBump() {
    EXPECT_TRUE(manager.Init());
    can = std::make_shared<CanFieldBus>(manager);
    MachineOptions options = Options();
    options.canManager = &manager;
    options.engine = [this](bool) {
      auto engine = std::make_unique<IOEngine>(FieldBuses{bus, can});
      EXPECT_TRUE(Eventually([&] { return drive.NmtState() == nmt::kStateOperational; }));
      return engine;
    };
    EdgeMachine& m = Build<EdgeMachine>(std::move(options));
    m.Construction().OpenPorts();
    return m;
  }
  // The end of profile 2, the bump run, in degrees of the drive.
  void SetBumpEnd(uint32_t degrees) { drive.SetProfileRaw(LenzeProfile::kPosition, 2, degrees * 10000); }
  static int Traced(const std::string& text) { return TestEnvironment::CountEntries(2700, "^" + text + "$"); }
  static std::string Escaped(std::string text) {
    std::string out;
    for (char c : text) {
      if (std::string("().[]*+?^$\\|{}").find(c) != std::string::npos) out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }
  static int TracedLeaving(const char* how) {
    return Traced(Escaped(std::string("Leaving function 'ExternalPreBump::WaitBumpRunning' ") + how));
  }

  EXPOSUREJOBSTRUCT AlphaJob(int32_t id, const std::string& name, const TiffImage& image) {
    EXPOSUREJOBSTRUCT job = Job(id, name, image);
    std::snprintf(job.plateTypeName, sizeof job.plateTypeName, "%s", "Alpha");
    return job;
  }

  inline static const std::string kBusName = "machine-world-bump";
  std::shared_ptr<VirtualCanBus> canBus = VirtualCanBus::Named(kBusName);
  sim::LenzeECSDriveSim drive{canBus->Attach("lenze"), kNode};
  CanBusManager manager;
  std::shared_ptr<CanFieldBus> can;
  PtyPeer portPeer;
};

// The pass waits for the unit: once it runs far enough ahead of the plate the heads
// expose it bit for bit; a unit that never gets far enough ahead holds the pass until
// the cancel ends the run; a unit whose drive does not arrive fails the run.
TEST_F(PreBumpWorldTest, ThePassWaitsForTheBumpUnitToRunAheadAndEndsOnItsFailureOrACancel) {
  EdgeMachine& m = BuildWithBump();

  // Far enough ahead: its centre at 940 mm, its near edge beyond the plate's end.
  SetBumpEnd(100);
  const TiffImage image = Pattern(400, 600, 15);
  const EXPOSUREJOBSTRUCT job = AlphaJob(131, "bumped.tif", image);
  {
    WatchedPlate shown(*this, PlacedRect(job, image));
    Expose(job);
    ASSERT_TRUE(WaitRunEnd());
    EXPECT_EQ(StateOf(131), 0);
    EXPECT_EQ(TracedLeaving("success (2)."), 1);
    // The world's drives, as Interbus ones, give no step time: no feed rate, the
    // program's own speed.
    EXPECT_EQ(TestEnvironment::CountEntries(
                  2700, "^Starting bump for plate type \"Alpha\" with fixed speed 20000 .* \\(X-Axis speed: 0 "),
              1);
    EXPECT_EQ(drive.ActiveProfile(), 2);
    ASSERT_EQ(Exposed().size(), 1u);
    EXPECT_EQ(shown.Differences(image, Exposed()[0].jobRectPixel), "");
  }

  // Never far enough ahead (its centre ends at 50 mm): held until the cancel.
  ErrorList::Instance().Clear();
  SetBumpEnd(9000);
  PlateFromBoards any(GeometryOf(RECT{0, 300000, 300000, 0}, 50));
  PlateHooks hooks(any, *world, 0, *peers[0].board, 0);
  Expose(AlphaJob(132, "ahead.tif", Pattern(400, 600, 16)));
  ASSERT_TRUE(Eventually([] { return Traced("Bump thread: Code-Line 50 reached\\.") == 1; }));
  const int64_t heldUntil = ClockMs() + 2000;
  ASSERT_TRUE(Eventually([&] { return ClockMs() >= heldUntil; }));
  EXPECT_TRUE(m.IsExposureRunning());
  EXPECT_EQ(any.Windows(), 0u) << "the heads started before the unit ran ahead";
  m.CancelExposure();
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(TracedLeaving("cancelled (5)."), 1);
  EXPECT_EQ(StateOf(132), EXPOSUREJOBSTRUCT::kResultCancelled);
  EXPECT_EQ(TestEnvironment::CountEntries(2022), 0);
  EXPECT_EQ(m.CountOf("DoPostCondition"), 2);

  // The drive does not arrive at its start: the bump run ends without running, so the
  // wait ends at once and the run fails.
  ErrorList::Instance().Clear();
  drive.SetMoveDurationMs(1'000'000);
  SetBumpEnd(100);
  Expose(AlphaJob(133, "stuck.tif", Pattern(400, 600, 17)));
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(TracedLeaving("bump thread ended without event (4)."), 1);
  EXPECT_EQ(TestEnvironment::CountEntries(2029, "^Timeout waiting for bump running$", Error::FATAL), 1);
  EXPECT_EQ(TestEnvironment::CountEntries(2022), 1);
  EXPECT_EQ(StateOf(133), 712);
  EXPECT_EQ(m.CountOf("OffInCaseOfChaos"), 1);
  EXPECT_EQ(m.CountOf("DoPostCondition"), 2);
  EXPECT_EQ(any.Windows(), 0u);
  EXPECT_FALSE(m.Exposure().IsExposing());
}

// A board that gets more triggers than its strip's instructions: the projector sets the
// machine's error bit 0x01 and tells the wrong count; with automatic error handling the
// run ends in the head-logic reset, after which the head's logic is on again.
TEST_F(MachineWorldEdgesTest, ExtraTriggersOnTheBoardEndTheRunInTheHeadLogicReset) {
  WriteMachineValue("", "AutomaticErrorHandling[bool]", 1);
  EdgeMachine& m = BuildEdge();
  ScrollingExposureHead& head = *m.Construction().GetScrollingHead(0);
  const TiffImage image = Pattern(400, 1000, 13);
  const EXPOSUREJOBSTRUCT job = Job(121, "extra.tif", image);
  WatchedPlate shown(*this, PlacedRect(job, image));
  Expose(job);
  ASSERT_TRUE(Eventually([&] { return shown.plate.Windows() > 20; }));
  peers[0].board->InjectTriggers(7);
  // The reset switches the head's logic off for a while; a watcher sees it.
  std::atomic<bool> watching{true};
  std::atomic<bool> logicWentOff{false};
  std::thread watcher([&] {
    while (watching) {
      if (!head.IsHeadLogicOn()) logicWentOff = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool ended = WaitRunEnd();
  watching = false;
  watcher.join();
  ASSERT_TRUE(ended);

  EXPECT_EQ(m.errorsSet.load() & 0x01u, 0x01u);
  EXPECT_GE(TestEnvironment::CountEntries(3809, "Wrong Triggercount during strip", Error::WARNING), 1);
  EXPECT_EQ(m.CountOf("ResetHeadLogic"), 1);
  EXPECT_TRUE(logicWentOff.load());
  EXPECT_EQ(m.GetErrors(), 0u) << "the handled bits stay set";
  EXPECT_TRUE(head.IsHeadLogicOn());
  EXPECT_TRUE(head.IsProjectorReady()) << "the head did not come back after its reset";
  ASSERT_EQ(Exposed().size(), 1u);
}

}  // namespace
