// A machine built from the registry by its construction exposes a TIFF job on one real
// scrolling head (its hardware APIs idle, its axes on simulated drives): the job judge
// places the job, the strip producer reads the libtiff-written file into the head's
// "Imagebuffer FIFO", the head deploys every strip and sets "EXPOSUREREADY0"; the job
// ends in the job-state and exposed lists and its file is moved by post-handling. A
// cancel in the middle of a job ends the run with the head's result, and the machine
// exposes again afterwards.
// ORVIX_CONCURRENCY_TEST: exposure, producer, deployer and hardware threads run together.
#include <gtest/gtest.h>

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
#include "heads/ScrollingExposureHead.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "machine/PostHandlerRoots.h"
#include "pellucidcom/CPellucidSender.h"
#include "pellucidcom/PellucidRecords.h"
#include "platform/DrivePacer.h"
#include "platform/Registry.h"
#include "tests/support/MotorDriveSim.h"
#include "strips/MemoryManager.h"
#include "strips/producers/StripProducer.h"
#include "strips/producers/TIFProducerSCR.h"
#include "tests/support/PostHandlerRootsRegistry.h"
#include "tests/support/FakeAlignmentTester.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/MachineRegistry.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/Polling.h"
#include "tests/support/ProducerTestBench.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/StripViewerPeer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;
using machinetest::Pattern;
using machinetest::Root;
using machinetest::WriteScreening;

// The smallest machine type: its head built by its constructor, as every type does, and
// the base's exposure, recording its frame.
class ExposingMachine : public TestMachine {
 public:
  ExposingMachine(bool first, JobQueue& queue, MachineOptions options, int heads = 1)
      : TestMachine(first, queue, std::move(options)) {
    CreateHeads(heads, false);
  }
  ~ExposingMachine() noexcept(false) override { EndExposureThread(); }
  void StartExposure() override { Machine::StartExposure(); }
  void CancelExposure() override { Machine::CancelExposure(); }
  bool IsExposureRunning() override { return Machine::IsExposureRunning(); }
  int GetHeadCount() override { return Machine::GetHeadCount(); }
  ExposureHeadInterface* GetHead(int index) override { return Machine::GetHead(index); }
  bool SetPosition(int32_t h, int32_t x, int32_t y, bool w) override { return Machine::SetPosition(h, x, y, w); }
  void GetHeadPosition(POSITIONSTRUCT& out, int32_t h, int32_t id) override { Machine::GetHeadPosition(out, h, id); }
  int32_t WaitAutomationLoadReady() override { return loadReady.load(); }
  std::atomic<int32_t> loadReady{0};
  IAlignmentTester* GetAlignmentTester() override {
    IAlignmentTester* set = tester.load();
    return set != nullptr ? set : Machine::GetAlignmentTester();
  }
  // Set by a test while the health watch's thread already asks for the tester.
  std::atomic<IAlignmentTester*> tester{nullptr};
};

// Holds each head's pre-condition (the head asks the machine's tester first) until opened.
class GatedTester : public FakeAlignmentTester {
 public:
  bool DoPreCondition(HEADUNIT head, EXPOSUREJOBSTRUCT job) override {
    ++entered;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!open && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return FakeAlignmentTester::DoPreCondition(head, job);
  }
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
};

// The head of the first unit away from the flatbed's nodes, its APIs switched off.
void WriteIdleHead() {
  headtest::HeadLayout layout;
  layout.axisX.max = "300000";
  layout.axisY.max = "300000";
  headtest::WriteLampHead(0, layout);
  const std::string path = "Heads\\" + HeadUnitKeyName(0);
  headtest::WriteOutput(path, "LampSwitch", 41, headtest::kLampBit);
  headtest::WriteOutput(path, "OpenShutter", 41, headtest::kShutterBit);
  headtest::WriteOutput(path, "headElectronicsPower", 41, headtest::kElectronicsBit);
  headtest::WriteIdleApis(0);
  RegistryAccess().WriteDword(Root() + path, "ExposerDebugOptions", 0);
}

class MachineExposureTest : public ::testing::Test {
 protected:
  MachineExposureTest() {
    Error::SetLogMask(0xFFFF);
    Error::SetGuiMask(0xFFFF);
    WriteIdleHead();
    machinetest::WriteMachineParts();
    machinetest::WriteRequiredValues();
    WriteScreening();
    WriteTiffReaderSettings(false, false, false, false);
    // Dock 0 holds the plate's top-left corner at (20 mm, 220 mm).
    flatbedtest::WriteDock(flatbedtest::DockShape{0, {0, 1}, 20000, 220000, 5, 1, 0, 0});
    fs::create_directories(Dir("jobs"));
    fs::create_directories(Dir("done"));
    fs::create_directories(Dir("failed"));
    SetRoots("JobRoots", {Dir("jobs")});
    SetRoots("TargetRoots", {Dir("done"), Dir("failed")});
    for (auto& d : drives) d.SetCalibrated(true);
    PinsDown(true);
    CPellucidSender::SetDestination("127.0.0.1", viewer.Port());
  }
  ~MachineExposureTest() override {
    machine.reset();
    running = false;
    if (clockRunner.joinable()) clockRunner.join();
  }

  // The sinkable pins' checkers read on while a pin is down.
  void PinsDown(bool down) {
    bus->SetInput(flatbedtest::kCheckerNode, 1, down);
    bus->SetInput(flatbedtest::kCheckerNode, 2, down);
  }
  std::string Dir(const std::string& name) const { return env.Dir() + "/" + name; }
  void SetRoots(const char* name, const std::vector<std::string>& roots) {
    machinetest::WritePostHandlerRoots(env.Store(), name, roots);
  }

  MachineOptions Options() {
    MachineOptions options;
    options.engine = [this](bool) { return std::make_unique<IOEngine>(FieldBuses{bus, nullptr}); };
    // The machine's own waits follow the clock the runner moves; the heads step it.
    options.pacer = &machinePacer;
    options.threadEndMs = 5000;
    options.memory = &memory;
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
      parts.seams.pacer = &pacer;
      parts.seams.can = &idleCan;
      parts.seams.threadEndMs = 2000;
      parts.seams.installMotor = [this](const std::string& axis, const std::string&) -> MotorXYInterface* {
        return axis == "MotorX" ? &drives[0] : &drives[1];
      };
      parts.setPosJudge = c.setPosJudge;
      parts.imageJudge = c.imageJudge;
      parts.seams.machine = c.ports;
      parts.hwBounds.projectorCancelMs = 200;
      parts.hwBounds.otherCancelMs = 200;
      parts.hwBounds.threadEndMs = 2000;
      parts.hwBounds.readyForExposureMs = 3000;
      return std::make_unique<ScrollingExposureHead>(c.index, c.engine, c.flatbed, c.supply, parts);
    };
    return options;
  }
  ExposingMachine& Build() {
    // Machine time runs at least 20 times as fast as real time from now on.
    clockRunner = std::thread([this] {
      while (running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        env.Clock().Advance(20);
      }
    });
    machine = BuildMachine<ExposingMachine>(true, queue, Options());
    ErrorList::Instance().Clear();
    return *machine;
  }

  // A TIFF job of width x height 10 µm pixels below the job root, moved after its end.
  EXPOSUREJOBSTRUCT Job(int32_t id, const std::string& name, uint32_t width, uint32_t height, uint32_t seed = 5) {
    const std::string path = Dir("jobs/" + name);
    images.push_back(Pattern(width, height, seed));
    EXPECT_TRUE(WriteTiffImage(path, images.back(), {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}));
    fs::create_directories(Dir("copies"));
    fs::copy_file(path, Dir("copies/" + name), fs::copy_options::overwrite_existing);
    return machinetest::MovedTiffJob(id, path, Dir("done"), Dir("failed"));
  }

  // The image DataStrips the producer makes on its own of a copy of the job's file (the
  // file itself has been moved by then), placed as the judge placed the job.
  size_t ImageStripsOf(EXPOSUREJOBSTRUCT placed, const std::string& name) {
    SetText(placed.fileName, Dir("copies/" + name));
    std::unique_ptr<DataStripFifo> fifo = ProducerTestBench::MakeFifo();
    std::array<EXPOSUREJOBSTRUCT, 2> jobs = {placed, placed};
    TIFProducerSCR producer(0, {fifo.get(), nullptr}, jobs, memory, std::make_unique<FakeTextRasterizer>());
    FifoReader reader(*fifo);
    EXPECT_EQ(RunProduce(producer, 0), 0);
    EXPECT_TRUE(reader.Join());
    size_t n = 0;
    for (const DataStrip& d : reader.Strips())
      if (!d.lastStrip && d.image) ++n;
    return n;
  }

  // Strip records the viewer got until the sender was quiet for quietMs.
  size_t ViewerStrips(int64_t quietMs = 500) {
    size_t n = 0;
    for (;;) {
      const StripViewerPeer::Bytes datagram = viewer.Receive(quietMs);
      if (datagram.empty()) return n;
      for (const StripViewerPeer::Bytes& b : StripViewerPeer::Split(datagram)) {
        MSGDATA m;
        std::copy(b.begin(), b.end(), m.bytes);
        if (m.Type() == pellucid::kTypeDatastrip) ++n;
      }
    }
  }

  bool WaitRunEnd(int64_t realMs = 60000) {
    if (platform::WaitOne(machine->Exposure().ExposureFinishedEvent(), realMs, false).status != platform::WaitStatus::Object) {
      for (const Error& e : ErrorList::Instance().Snapshot())
        ADD_FAILURE() << e.GetCode() << " " << e.GetLevel() << " " << e.GetInfo();
      return false;
    }
    return machine->Exposure().JoinExposureThread(10000);
  }
  // A small job exposed to its end; on failure the run's reports.
  void ExpectNextJobExposed(int32_t id, const std::string& name, uint32_t seed) {
    queue.PushBack(Job(id, name, 800, 600, seed));
    machine->StartExposure();
    const bool ended = WaitRunEnd();
    EXPECT_TRUE(ended);
    EXPECT_EQ(StateOf(id), 0);
    if (ended && StateOf(id) != 0)
      for (const Error& e : ErrorList::Instance().Snapshot())
        if (e.GetCode() != 2100 && e.GetCode() != 2200) ADD_FAILURE() << e.GetCode() << " " << e.GetInfo();
  }
  int32_t StateOf(int32_t id) {
    int32_t state[10];
    return machine->Exposure().JobStateList().GetJobState(id, state) ? state[2] : -99;
  }
  std::vector<EXPOSUREJOBSTRUCT> Exposed() { return machine->Exposure().ExposedJobList().Snapshot(); }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  platform::SteppingDrivePacer pacer{env.Clock()};
  ManualPacer machinePacer{env.Clock(), ManualPacer::Mode::Follow};
  ManualPacer stepping{env.Clock(), ManualPacer::Mode::Follow};
  ManualPacer following{env.Clock(), ManualPacer::Mode::Follow};
  MemoryManager memory{MemoryManager::Options{&stepping, &following}};
  CanBusManager idleCan;
  MotorDriveSim drives[2];
  StripViewerPeer viewer;
  JobQueue queue;
  std::vector<TiffImage> images;
  // Outlives the machine, whose health watch may still ask for the tester a test set.
  GatedTester gate;
  std::unique_ptr<ExposingMachine> machine;
  std::atomic<bool> running{true};
  std::thread clockRunner;
};

TEST_F(MachineExposureTest, ATiffJobIsExposedRecordedAndMoved) {
  ExposingMachine& m = Build();
  const EXPOSUREJOBSTRUCT job = Job(31, "plate.tif", 1200, 3000);
  queue.PushBack(job);
  m.StartExposure();
  ASSERT_TRUE(WaitRunEnd());

  EXPECT_FALSE(m.IsExposureRunning());
  EXPECT_EQ(m.Exposure().GetStripMemory(), &memory) << "the strips come from the memory manager handed in";
  EXPECT_EQ(StateOf(31), 0);
  const std::vector<EXPOSUREJOBSTRUCT> done = Exposed();
  ASSERT_EQ(done.size(), 1u);
  const EXPOSUREJOBSTRUCT& r = done[0];
  EXPECT_EQ(r.jobID, 31);
  EXPECT_EQ(r.GetResult(), 0);
  EXPECT_EQ(r.state[3], 0) << "exposing head";
  EXPECT_GT(GetJobCounter(r, kJobTimeStampCounter), 0);
  EXPECT_EQ(TestEnvironment::CountEntries(2022), 0);
  EXPECT_EQ(TestEnvironment::CountEntries(704), 0);
  EXPECT_EQ(TestEnvironment::CountEntries(2100, "filename: " + job.GetFileName()), 1);
  // The steps of the run in order; state queries in between do not count.
  std::vector<std::string> steps = m.Calls();
  std::erase(steps, "GetAutoStartState");
  EXPECT_EQ(steps, (std::vector<std::string>{"DoPreCondition", "DoPostCondition", "HandleErrors"}));

  // Every image strip of the file reached the head's deployer once.
  size_t produced = 0;
  try {
    produced = ImageStripsOf(r, "plate.tif");
  } catch (const Error& e) {
    ADD_FAILURE() << e.GetCode() << " " << e.GetInfo();
  }
  EXPECT_GT(produced, 1u);
  EXPECT_EQ(ViewerStrips(), produced);

  // Post-handling moved the file into the first target folder.
  EXPECT_TRUE(Eventually([&] { return fs::exists(Dir("done/plate.tif")); }));
  EXPECT_FALSE(fs::exists(Dir("jobs/plate.tif")));
}

TEST_F(MachineExposureTest, ACancelMidJobEndsTheRunAndTheMachineExposesAgain) {
  ExposingMachine& m = Build();
  queue.PushBack(Job(41, "long.tif", 4000, 8000, 7));
  m.StartExposure();
  ScrollingExposureHead& head = *m.Construction().GetScrollingHead(0);
  // Mid-job: the head has deployed its first strips.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t deployed = 0;
  while (deployed < 2 && std::chrono::steady_clock::now() < until) deployed += ViewerStrips(50);
  ASSERT_GE(deployed, 2u);
  EXPECT_TRUE(head.IsExposing());
  m.CancelExposure();
  ASSERT_TRUE(WaitRunEnd(20000));
  EXPECT_FALSE(m.IsExposureRunning());
  EXPECT_FALSE(head.IsExposing());
  if (head.IsExposing())
    for (const Error& e : ErrorList::Instance().Snapshot())
      if (e.GetCode() != 2100 && e.GetCode() != 2200) ADD_FAILURE() << e.GetCode() << " " << e.GetLevel() << " " << e.GetInfo();
  const int32_t cancelled = StateOf(41);
  EXPECT_NE(cancelled, 0);
  EXPECT_NE(cancelled, EXPOSUREJOBSTRUCT::kResultExposing);
  ASSERT_EQ(Exposed().size(), 1u);
  EXPECT_EQ(Exposed()[0].GetResult(), cancelled);
  // A job that did not end well goes to the second folder.
  EXPECT_TRUE(Eventually([&] { return fs::exists(Dir("failed/long.tif")); }));
  EXPECT_EQ(TestEnvironment::CountEntries(3520), 1);
  const std::vector<std::string> calls = m.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DoPostCondition"), 1);
  ViewerStrips();

  // Ready again: the next job runs to its end.
  queue.PushBack(Job(42, "next.tif", 800, 600, 9));
  m.StartExposure();
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(StateOf(42), 0);
  ASSERT_EQ(Exposed().size(), 2u);
  EXPECT_EQ(Exposed()[1].GetResult(), 0);
}

// What the workflow's export and tickets read of the built machine, as they hold it: the
// flatbed's docks in order, the job the head exposes while the run goes (none before or
// after, the list emptied each time), and the job-state list with the job's result.
TEST_F(MachineExposureTest, TheWorkflowReadsTheDocksTheHeadsJobAndTheJobStates) {
  flatbedtest::WriteDock(flatbedtest::DockShape{1, {0, 1}, 120000, 220000, 5, 1, 0, 0});
  ExposingMachine& m = Build();
  MachineInterface& seen = m;
  EXPECT_EQ(seen.GetDockIndices(), (std::vector<int32_t>{0, 1}));
  ASSERT_EQ(seen.GetJobStateList(), &m.Exposure().JobStateList());
  JobList current;
  current.AddTail(machinetest::QueuedJob(9, "stale.tif", 0));
  EXPECT_TRUE(seen.GetCurrentJobs(current));
  EXPECT_TRUE(current.IsEmpty()) << "no run: the list is emptied";

  const EXPOSUREJOBSTRUCT job = Job(41, "long.tif", 4000, 8000, 7);
  queue.PushBack(job);
  m.StartExposure();
  ASSERT_TRUE(Eventually([&] { return seen.GetCurrentJobs(current) && current.GetCount() == 1; }));
  const std::vector<EXPOSUREJOBSTRUCT> exposing = current.Snapshot();
  EXPECT_EQ(exposing[0].jobID, 41);
  EXPECT_EQ(exposing[0].GetFileName(), job.GetFileName());
  JobList* states = seen.GetJobStateList();
  EXPECT_EQ(states->GetJobIdByName(job.GetFileName()), 41);
  int32_t state[10];
  ASSERT_TRUE(states->GetJobState(41, state));
  EXPECT_EQ(state[2], EXPOSUREJOBSTRUCT::kResultExposing);

  m.CancelExposure();
  ASSERT_TRUE(WaitRunEnd(20000));
  EXPECT_TRUE(seen.GetCurrentJobs(current));
  EXPECT_TRUE(current.IsEmpty()) << "no job once the run has ended";
  ASSERT_TRUE(states->GetJobState(41, state));
  EXPECT_NE(state[2], EXPOSUREJOBSTRUCT::kResultExposing);
  EXPECT_EQ(state[2], Exposed().at(0).GetResult());
  ViewerStrips();
}

// A cancel while the head is still in its pre-condition reaches the head and its
// hardware: the run ends at once with the job cancelled, and the next job exposes.
TEST_F(MachineExposureTest, ACancelDuringTheHeadsPreConditionEndsTheRunAtOnce) {
  ExposingMachine& m = Build();
  m.tester = &gate;
  m.Construction().OpenPorts();
  queue.PushBack(Job(61, "held.tif", 4000, 8000, 11));
  m.StartExposure();
  ASSERT_TRUE(Eventually([&] { return gate.entered.load() > 0; }));
  m.CancelExposure();
  const int64_t openedMs = env.Clock().NowMs();
  gate.open = true;
  ASSERT_TRUE(WaitRunEnd(20000));
  // Well inside the 60 s the run gives heads that do not answer a cancel (the heads'
  // stepping sleeps move the clock on as well).
  EXPECT_LT(env.Clock().NowMs() - openedMs, 20000);
  ScrollingExposureHead& head = *m.Construction().GetScrollingHead(0);
  EXPECT_FALSE(head.IsExposing());
  EXPECT_EQ(TestEnvironment::CountEntries(2029, "did not end after cancel"), 0);
  EXPECT_EQ(ViewerStrips(), 0u) << "nothing of the cancelled job is deployed";
  const int32_t cancelled = StateOf(61);
  EXPECT_NE(cancelled, 0);
  EXPECT_NE(cancelled, EXPOSUREJOBSTRUCT::kResultExposing);

  // The head's next pre-condition is not held by the cancelled one.
  ExpectNextJobExposed(62, "after.tif", 13);
}

// A failure after the head's pre-condition and before its start (the loading did not
// get ready) ends the run as an error: the prepared head is let go, so it exposes the
// next job.
TEST_F(MachineExposureTest, AFailureBeforeTheStartLetsThePreparedHeadGo) {
  ExposingMachine& m = Build();
  m.loadReady = 1;
  queue.PushBack(Job(71, "refused.tif", 4000, 8000, 17));
  m.StartExposure();
  ASSERT_TRUE(WaitRunEnd(20000));
  EXPECT_EQ(TestEnvironment::CountEntries(512, "Timeout in ExposureThread. Waiting for \"LoadReady\" failed."), 1);
  EXPECT_EQ(TestEnvironment::CountEntries(2022), 1);
  EXPECT_EQ(StateOf(71), 712);
  EXPECT_FALSE(m.IsExposureRunning());
  EXPECT_FALSE(m.Construction().GetScrollingHead(0)->IsExposing());

  m.loadReady = 0;
  ExpectNextJobExposed(72, "then.tif", 19);
}

// A pin standing up keeps the head from starting: the wait is told once, and lowering
// the pin lets the pass go on.
TEST_F(MachineExposureTest, APinUpHoldsThePassUntilItIsLowered) {
  ExposingMachine& m = Build();
  PinsDown(false);
  queue.PushBack(Job(51, "pin.tif", 800, 600, 3));
  m.StartExposure();
  const char* waiting = "Machine::ExposureThread\\(\\): Waiting for free driving area before starting the exposure";
  ASSERT_TRUE(Eventually([&] { return TestEnvironment::CountEntries(2029, waiting) > 0; }));
  EXPECT_TRUE(m.IsExposureRunning());
  PinsDown(true);
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(TestEnvironment::CountEntries(2029, waiting), 1);
  EXPECT_EQ(StateOf(51), 0);
}

}  // namespace
