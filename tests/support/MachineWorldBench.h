// MachineWorldBench: a machine built from the registry whose real scrolling heads expose
// in the simulated world (header-only, tests only): each head's formatter board simulator
// (127.0.0.11, 127.0.0.12), its trigger card executing in the world, its X and Y axes on
// the world's timed drives, its focus controller on a pseudo-terminal; the I/O engine
// over an Interbus memory bus whose inputs follow the plant's rules (pin checkers follow
// their valves, the cooler's "NotError" its power); the strip producer reading libtiff
// files; job and target roots in the test's folder; the plate rebuilt from what the
// boards showed where. The world's runner moves the process clock at a fixed multiple
// of real time, so every wait of the machine follows the world.
//
// WorldMachine is the smallest machine type on the base's own exposure: its
// pre-condition switches the heads' motors on, its post-condition moves them to the
// nest and switches the motors off; WaitAutomationLoadReady answers what the test sets.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/JobQueue.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/serial/ComNameTable.h"
#include "heads/HeadPositions.h"
#include "heads/ScrollingExposureHead.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "machine/PostHandlerRoots.h"
#include "platform/Registry.h"
#include "sim/focus/FocusControllerSim.h"
#include "sim/formatter/FormatterBoardSim.h"
#include "sim/plant/Plant.h"
#include "sim/world/SimWorld.h"
#include "strips/MemoryManager.h"
#include "strips/producers/StripProducer.h"
#include "strips/producers/TIFProducerSCR.h"
#include "tests/support/PostHandlerRootsRegistry.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/FormatterTestSupport.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/MachineRegistry.h"
#include "tests/support/SanitizedBuild.h"
#include "sim/world/PlateFromBoards.h"
#include "tests/support/DrivenWorld.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TiffTestFiles.h"

namespace machineworld {

namespace fs = std::filesystem;
using machinetest::Pattern;
using machinetest::Root;

class WorldMachine : public TestMachine {
 public:
  using TestMachine::TestMachine;
  ~WorldMachine() noexcept(false) override { EndExposureThread(); }
  void StartExposure() override { Machine::StartExposure(); }
  void CancelExposure() override { Machine::CancelExposure(); }
  void AbortExposure() override { Machine::AbortExposure(); }
  bool IsExposureRunning() override { return Machine::IsExposureRunning(); }
  void SetRepeatExposure(bool on) override { Machine::SetRepeatExposure(on); }
  int GetHeadCount() override { return Machine::GetHeadCount(); }
  ExposureHeadInterface* GetHead(int index) override { return Machine::GetHead(index); }
  bool SetPosition(int32_t h, int32_t x, int32_t y, bool w) override { return Machine::SetPosition(h, x, y, w); }
  bool SetPosition(int32_t h, int32_t id, bool w) override { return Machine::SetPosition(h, id, w); }
  void GetHeadPosition(POSITIONSTRUCT& out, int32_t h, int32_t id) override { Machine::GetHeadPosition(out, h, id); }
  void Shutdown() override { Machine::Shutdown(); }
  int32_t WaitAutomationLoadReady() override { return loadReady.load(); }

  void DoPreCondition() override {
    Record("DoPreCondition");
    for (int i = 0; i < Machine::GetHeadCount(); ++i) Construction().GetScrollingHead(i)->SetMotorPower(true);
  }
  void DoPostCondition() override {
    Record("DoPostCondition");
    for (int i = 0; i < Machine::GetHeadCount(); ++i) {
      ScrollingExposureHead& head = *Construction().GetScrollingHead(i);
      POSITIONSTRUCT nest;
      Machine::GetHeadPosition(nest, i, HeadPositions::kNest);
      head.SetPosition(nest, 1, true);
      head.SetMotorPower(false);
    }
  }

  std::atomic<int32_t> loadReady{0};
};

// The two heads' parts in the world: board address, focus port name.
inline const char* BoardAddress(int head) { return head == 0 ? "127.0.0.11" : "127.0.0.12"; }
inline std::string FocusPort(int head) { return head == 0 ? "COM5" : "COM6"; }

class MachineWorldTest : public ::testing::Test {
 protected:
  // Machine time per real time; at 20, and at 10 under a full test run, a loaded host can miss a strip's start.
  static constexpr double kFactor = 4.0;

  struct HeadPeers {
    std::unique_ptr<sim::FormatterBoardSim> board;
    std::unique_ptr<sim::FocusControllerSim> focus;
  };

  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << kRealTimeRunSkipped;
  }

  explicit MachineWorldTest(int heads = 1) : heads_(heads) {
    Error::SetLogMask(0xFFFF);
    Error::SetGuiMask(0xFFFF);
    machinetest::WriteMachineParts();
    machinetest::WriteRequiredValues();
    machinetest::WriteScreening();
    WriteTiffReaderSettings(false, false, false, false);
    // Dock 0 holds the plate's top-left corner at (20 mm, 220 mm).
    flatbedtest::WriteDock(flatbedtest::DockShape{0, {0, 1}, 20000, 220000, 5, 1, 0, 0});
    for (const char* d : {"jobs", "done", "failed", "copies"}) fs::create_directories(Dir(d));
    SetRoots("JobRoots", {Dir("jobs")});
    SetRoots("TargetRoots", {Dir("done"), Dir("failed")});

    // Two heads share one X carriage (the second head's X is off in a split job), so
    // both cards see the first head's X servo.
    sim::world::SimWorld::Config config = testworld::WorldOf(sim::world::SimWorld::Cards::Tr8, heads);
    config.sharedX = heads == 2;
    world = std::make_unique<testworld::DrivenWorld>(config);
    for (int h = 0; h < heads; ++h) {
      HeadPeers& p = peers[static_cast<size_t>(h)];
      p.board = fmttest::StartSimBoard(4, 0x4000000, BoardAddress(h));
      if (!p.board) {
        ADD_FAILURE() << "no formatter board on " << BoardAddress(h);
        return;
      }
      p.focus = std::make_unique<sim::FocusControllerSim>();
      std::string error;
      if (!p.focus->Start(&error)) ADD_FAILURE() << error;
      WriteWorldHead(h, *p.board, p.focus->SlavePath(), heads == 2);
      world->SetFormatterBoard(h, p.board.get());
    }
    // The second head stands at its nest, at the top of its reach.
    if (heads == 2) world->DriveY(1).SetCurrentPos(290000);
  }

  ~MachineWorldTest() override {
    machine.reset();
    StopClock();
    for (int h = 0; h < heads_; ++h) world->SetFormatterBoard(h, nullptr);
    world.reset();
    for (HeadPeers& p : peers) p = {};
  }

  // ---- registry -------------------------------------------------------------------------

  // A lamp head with every hardware API on: projector at its board, TR8 trigger card
  // found by its index input, XY drive, focus on the pty at slavePath.
  // Two heads share X; the first reaches Y 0..200 mm, the second 60..300 mm.
  static void WriteWorldHead(int head, const sim::FormatterBoardSim& board, const std::string& slavePath,
                             bool twoHeads = false) {
    headtest::HeadLayout layout;
    layout.axisX.max = "300000";
    layout.axisY.max = "300000";
    if (twoHeads) {
      layout.axisY.min = head == 0 ? "0" : "60000";
      layout.axisY.max = head == 0 ? "200000" : "300000";
      layout.nestY = head == 0 ? 6000 : 290000;
    }
    headtest::WriteLampHead(head, layout);
    const std::string path = "Heads\\" + HeadUnitKeyName(head);
    const std::string key = Root() + path;
    const int32_t node = 41 + 10 * head;
    headtest::WriteOutput(path, "LampSwitch", node, headtest::kLampBit);
    headtest::WriteOutput(path, "OpenShutter", node, headtest::kShutterBit);
    headtest::WriteOutput(path, "headElectronicsPower", node, headtest::kElectronicsBit);
    RegistryAccess r;
    r.WriteDword(key, "ExposerDebugOptions", 0);
    r.WriteDword(key, "HeadLogicConnectDelay[ms]", 500);
    r.WriteDword(Root() + "Heads\\Handshake\\", "UseSimpleHandhake[bool]", 0);
    fmttest::PointProjectorAt(board, head);
    headtest::WriteWorldExposureApis(key);
    r.WriteDword(key + "XYDrive\\", "IsActive[bool]", 1);
    const std::string focus = key + "FocusControl\\";
    r.WriteString(ComNameTable::kKey, FocusPort(head), slavePath);
    r.WriteDword(focus, "MinDistanceToFix[um]", 2500);
    r.WriteDword(focus, "PrePosition[steps]", 25000);
    r.WriteDword(focus, "IsActive[bool]", 1);
    r.WriteString(focus, "Port", FocusPort(head));
    r.WriteDword(focus, "CommandTimeout[ms]", 200);
    r.WriteDword(focus, "LogDataTransfer[bool]", 0);
    r.WriteDword(focus, "TableValueOffset", 20);
    r.WriteDword(focus, "TransferFocusAsHex[bool]", 0);
  }

  std::string Dir(const std::string& name) const { return env.Dir() + "/" + name; }
  void SetRoots(const char* name, const std::vector<std::string>& roots) {
    machinetest::WritePostHandlerRoots(env.Store(), name, roots);
  }

  // ---- the machine ----------------------------------------------------------------------

  MachineOptions Options() {
    MachineOptions options;
    options.engine = [this](bool) { return std::make_unique<IOEngine>(FieldBuses{bus, nullptr}); };
    options.threadEndMs = 5000;
    options.healthThread = false;
    options.configureProducer = [](StripProducer& producer) {
      producer.SetFactory("", {[](int32_t headId, const std::array<EXPOSUREJOBSTRUCT, 2>& jobs,
                                  const ProducerSCR::Fifos& fifos, MemoryManager& m) -> std::unique_ptr<ProducerSCR> {
                                 return std::make_unique<TIFProducerSCR>(headId, fifos, jobs, m,
                                                                         std::make_unique<FakeTextRasterizer>());
                               },
                               true});
    };
    options.head = [this](const MachineHeadContext& c) {
      ScrollingHeadParts parts;
      parts.seams.can = &idleCan;
      parts.seams.threadEndMs = 5000;
      testworld::DrivenWorld* w = world.get();
      const int index = c.index;
      parts.seams.installMotor = [w, index](const std::string& axis, const std::string&) -> MotorXYInterface* {
        return axis == "MotorX" ? &w->DriveX(index) : &w->DriveY(index);
      };
      parts.setPosJudge = c.setPosJudge;
      parts.imageJudge = c.imageJudge;
      parts.seams.machine = c.ports;
      parts.hwBounds.threadEndMs = 5000;
      parts.jobInfoRasterizer = [] { return std::make_unique<FakeTextRasterizer>(); };
      return std::make_unique<ScrollingExposureHead>(c.index, c.engine, c.flatbed, c.supply, parts);
    };
    return options;
  }

  // The machine with its heads, their logic on and connected, the world running. M is
  // WorldMachine or a type of a test that records more of the run.
  template <class M = WorldMachine>
  M& Build() {
    return Build<M>(Options());
  }
  // The same with the test's options (Options() with parts of its own).
  template <class M>
  M& Build(MachineOptions options) {
    StartClock();
    auto built = std::make_unique<M>(true, queue, std::move(options));
    M& m = *built;
    machine = std::move(built);
    EXPECT_TRUE(machine->CreateHeads(heads_, false));
    for (int h = 0; h < heads_; ++h) {
      ScrollingExposureHead* head = machine->Construction().GetScrollingHead(h);
      if (head == nullptr) {
        ADD_FAILURE() << "no head " << h;
        continue;
      }
      head->SwitchHeadLogic(true);
      EXPECT_TRUE(head->IsProjectorReady()) << "head " << h;
    }
    ErrorList::Instance().Clear();
    return m;
  }

  // The world's runner, and the plant on the clock it installs: a sinkable pin's
  // checker reads on (pin down) while its valve is off; the cooler reports no error
  // while it is powered.
  void StartClock() {
    world->StartRunner(kFactor);
    plant = std::make_unique<sim::Plant>(*bus, platform::GetClock());
    using sim::Plant;
    for (int32_t bit : {1, 2})
      plant->Follow({flatbedtest::kCheckerNode, bit}, Plant::Not(Plant::Output({flatbedtest::kPinValveNode, bit})), 100);
    plant->Follow({machinetest::kCoolerInNode, 2}, Plant::Output({machinetest::kCoolerOutNode, 1}), 100);
    plant->Follow({machinetest::kCoolerInNode, 1}, Plant::Constant(true), 0);
    plantRunner = std::thread([this] {
      while (plantRunning) {
        plant->Step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void StopClock() {
    plantRunning = false;
    if (plantRunner.joinable()) plantRunner.join();
    if (world) world->StopRunner();
    plant.reset();
  }

  // ---- jobs -----------------------------------------------------------------------------

  // A G4 TIFF job of image below the job root, on the first head, moved after its end
  // (done/ when it ended well, failed/ otherwise).
  EXPOSUREJOBSTRUCT Job(int32_t id, const std::string& name, const TiffImage& image) {
    const std::string path = Dir("jobs/" + name);
    EXPECT_TRUE(WriteTiffImage(path, image, {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}));
    fs::copy_file(path, Dir("copies/" + name), fs::copy_options::overwrite_existing);
    return machinetest::MovedTiffJob(id, path, Dir("done"), Dir("failed"));
  }

  // The run's end within clockMs of the world's clock.
  bool WaitRunEnd(int64_t clockMs = 300000) {
    if (platform::WaitOne(machine->Exposure().ExposureFinishedEvent(), clockMs, false).status != platform::WaitStatus::Object) {
      for (const Error& e : ErrorList::Instance().Snapshot())
        ADD_FAILURE() << e.GetCode() << " " << e.GetLevel() << " " << e.GetInfo();
      ADD_FAILURE() << "the world when the run did not end:\n" << world->Describe();
      return false;
    }
    return machine->Exposure().JoinExposureThread(100000);
  }
  int32_t StateOf(int32_t id) {
    int32_t state[10];
    return machine->Exposure().JobStateList().GetJobState(id, state) ? state[2] : -99;
  }
  std::vector<EXPOSUREJOBSTRUCT> Exposed() { return machine->Exposure().ExposedJobList().Snapshot(); }

  // Where the judge places a job of Job's shape on dock 0 (left and bottom aligned on
  // the plate whose top-left corner the dock holds): the image's rows along X, its
  // columns along Y, 10 um each.
  static RECT PlacedRect(const EXPOSUREJOBSTRUCT& job, const TiffImage& image) {
    const int32_t left = 20000;
    const int32_t bottom = 220000 - job.plateHeight;
    return RECT{left, bottom + static_cast<int32_t>(image.width) * 10, left + static_cast<int32_t>(image.height) * 10,
                bottom};
  }
  // The plate rebuilt from the boards over a rectangle (10 um cells), margin cells
  // beyond it on each side. The scrolling image moves against the head's Y.
  static PlateGeometry GeometryOf(const RECT& rect, int32_t margin = 0) {
    PlateGeometry g;
    g.originX = rect.left - margin * 10;
    g.originY = rect.bottom - margin * 10;
    g.rows = static_cast<uint32_t>((rect.right - rect.left) / 10 + 2 * margin);
    g.columns = static_cast<uint32_t>((rect.top - rect.bottom) / 10 + 2 * margin);
    g.lineSign = -1;
    return g;
  }
  // What the plate should show over the job's rectangle: the image clipped to pixels
  // (rows left..right, columns bottom..top).
  static TiffImage Expected(const TiffImage& image, const RECT& pixels, uint32_t rows, uint32_t columns) {
    TiffImage out{columns, rows, std::vector<uint8_t>(static_cast<size_t>((columns + 7) / 8) * rows, 0)};
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < columns; ++c) {
        const int64_t ir = pixels.left + static_cast<int64_t>(r);
        const int64_t ic = pixels.bottom + static_cast<int64_t>(c);
        if (ir < pixels.right && ic < pixels.top && ir < image.height && ic < image.width &&
            image.Pixel(static_cast<uint32_t>(ir), static_cast<uint32_t>(ic)))
          out.Set(r, c);
      }
    return out;
  }
  // Empty when the images are equal; else their sizes or the count of differing cells
  // and the first few (row, column: shown/expected).
  static std::string DifferencesOf(const TiffImage& shown, const TiffImage& expected) {
    if (shown.width != expected.width || shown.height != expected.height)
      return "sizes " + std::to_string(shown.width) + "x" + std::to_string(shown.height) + " and " +
             std::to_string(expected.width) + "x" + std::to_string(expected.height);
    uint64_t n = 0;
    std::string first;
    for (uint32_t r = 0; r < shown.height; ++r)
      for (uint32_t c = 0; c < shown.width; ++c)
        if (shown.Pixel(r, c) != expected.Pixel(r, c) && ++n <= 5)
          first += " (" + std::to_string(r) + "," + std::to_string(c) + ": " + std::to_string(shown.Pixel(r, c)) + "/" +
                   std::to_string(expected.Pixel(r, c)) + ")";
    return n == 0 ? "" : std::to_string(n) + " cells differ:" + first;
  }

  // The plate over rect, rebuilt from the boards of the first `heads` heads while it
  // lives (the hooks end with it).
  class WatchedPlate {
   public:
    WatchedPlate(MachineWorldTest& bench, const RECT& rect, int heads = 1) : geometry(GeometryOf(rect)), plate(geometry) {
      for (int h = 0; h < heads; ++h)
        hooks_.push_back(
            std::make_unique<Hooks>(plate, *bench.world, h, *bench.peers[static_cast<size_t>(h)].board, h));
    }
    // Empty when the plate is image clipped to pixels (see DifferencesOf).
    std::string Differences(const TiffImage& image, const RECT& pixels) const {
      return DifferencesOf(plate.Plate(), Expected(image, pixels, geometry.rows, geometry.columns));
    }
    const PlateGeometry geometry;
    PlateFromBoards plate;

   private:
    using Hooks = PlateHooks<sim::world::SimWorld, sim::FormatterBoardSim>;
    std::vector<std::unique_ptr<Hooks>> hooks_;
  };

  // The job queued and the machine's exposure started.
  void Expose(const EXPOSUREJOBSTRUCT& job) {
    queue.PushBack(job);
    machine->StartExposure();
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<sim::Plant> plant;  // on the runner's clock
  CanBusManager idleCan;
  std::unique_ptr<testworld::DrivenWorld> world;
  std::array<HeadPeers, 2> peers;
  JobQueue queue;
  std::unique_ptr<WorldMachine> machine;
  std::atomic<bool> plantRunning{true};
  std::thread plantRunner;

 private:
  const int heads_;
};

}  // namespace machineworld
