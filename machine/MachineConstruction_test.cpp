// A machine built from the registry on an IO engine over an Interbus memory bus: its
// configuration values, masks and optional points, the failures that leave nothing
// behind, and the start of an exposure from the job queue with a held exposure body.
// ORVIX_CONCURRENCY_TEST: the exposure thread runs beside the test's starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fstream>
#include <sstream>

#include "app/HourCounter.h"
#include "app/JobQueue.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "machine/Machine.h"
#include "machine/MachineSettings.h"
#include "platform/DrivePacer.h"
#include "platform/Event.h"
#include "platform/HostName.h"
#include "platform/RegFile.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/MachineRegistry.h"
#include "tests/support/Polling.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThreadCensus.h"
#include "tests/support/TestMachine.h"
#include "tests/support/ThrownError.h"

namespace {

using machinetest::Root;

using Entry = ReportEntry;
std::vector<Entry> Entries(int32_t code) { return ReportEntries(code); }
bool Has(int32_t code, const std::string& info, uint32_t level) { return HasReport(code, info, level); }
std::optional<uint32_t> Dword(const std::string& key, const char* name) {
  uint32_t v = 0;
  if (!RegistryAccess().ReadDword(key, name, v, false)) return std::nullopt;
  return v;
}

using BuiltMachine = BuiltTestMachine;

class MachineConstructionTest : public ::testing::Test {
 protected:
  MachineConstructionTest() {
    machinetest::WriteMachineParts();
    machinetest::WriteRequiredValues();
  }
  ~MachineConstructionTest() override {
    if (machine) machine->Release();
    machine.reset();
  }

  MachineOptions Options() {
    MachineOptions options;
    options.engine = [this](bool) { return std::make_unique<IOEngine>(FieldBuses{bus, nullptr}); };
    options.pacer = &pacer;
    options.threadEndMs = 300;
    options.thread = [this](std::string name, platform::Thread::Body body) -> std::unique_ptr<platform::Thread> {
      if (refuseThreads) return nullptr;
      return std::make_unique<platform::Thread>(std::move(name), std::move(body));
    };
    return options;
  }
  BuiltMachine& Build() {
    machine = BuildMachine<BuiltMachine>(true, queue, Options());
    return *machine;
  }
  std::optional<Error> BuildFails() {
    return Thrown([&] { machine = BuildMachine<BuiltMachine>(true, queue, Options()); });
  }
  static EXPOSUREJOBSTRUCT Job(int32_t id, const std::string& file, int32_t dock) {
    return machinetest::QueuedJob(id, file, dock);
  }
  std::vector<int32_t> QueuedIds() {
    std::vector<int32_t> ids;
    for (const EXPOSUREJOBSTRUCT& j : JobQueue(queue).TakeAll()) ids.push_back(j.jobID);
    return ids;
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  platform::SteppingDrivePacer pacer{env.Clock()};
  JobQueue queue;
  bool refuseThreads = false;
  std::unique_ptr<BuiltMachine> machine;
};

// ---- configuration values ----------------------------------------------------------------------

TEST_F(MachineConstructionTest, BuildsWithRequiredValuesAndWritesBackTheOptionalOnes) {
  BuiltMachine& m = Build();
  const MachineSettings& s = m.Construction().Settings();
  EXPECT_EQ(s.lampShutDownTemp, 0xB0u);
  EXPECT_EQ(s.stripElementsToBuffer, 50u);
  EXPECT_EQ(s.simulateAutomationTimeSec, 10u);
  EXPECT_EQ(s.postHandlingTimeoutMs, 500u);
  // Each optional value written back with its default, reported at its level.
  EXPECT_EQ(Dword(Root() + "Heads\\", "LimitCheckDMDTemp_IsActive[bool]"), 1u);
  EXPECT_EQ(Dword(Root() + "Automation\\", "Simulate Automation Time[sec]"), 10u);
  EXPECT_EQ(Dword(Root() + "Workflow\\Posthandling\\", "PostHandlingTimeout[ms]"), 500u);
  EXPECT_TRUE(Has(402, "Heads\\LogLightLevel[bool]", Error::INFO));
  EXPECT_TRUE(Has(402, Root() + "Heads\\LimitCheckLampTemp_IsActive[bool]", Error::INFO));
  EXPECT_TRUE(Has(510, "CoverUnlockDelay[ms]", Error::DEBUG));
  EXPECT_TRUE(Has(702, Root() + "Automation\\Simulate Automation[bool]", Error::WARNING));
  EXPECT_TRUE(Has(702, Root() + "Workflow\\Posthandling\\PostHandlingTimeout[ms], create new entry", Error::WARNING));
  EXPECT_TRUE(Has(702, Root() + "GUI Preview Rotation[degrees]", Error::INFO));
  // The password is written back, and only its name is ever reported.
  EXPECT_TRUE(Has(402, Root() + "DatabasePassword", Error::INFO));
  // The machine's points: the 1-Wire supply and the main air are on.
  EXPECT_TRUE(bus->GetOutput(machinetest::kOneWireNode, 1));
  EXPECT_TRUE(bus->GetOutput(machinetest::kAirNode, 1));
  const JOBLAYOUTSTRUCT layout = m.Construction().GetLayout();
  EXPECT_EQ(layout.docks.size(), 1u);
  EXPECT_EQ(layout.flags & 0x8, 0x8);
  EXPECT_EQ(layout.compressorSensorPresent, 1) << "compressor sensor installed and active";
  // The automatic start is off (state 1) at its first step (0).
  EXPECT_EQ(m.GetAutoStartState(), 1);
  EXPECT_EQ(m.AutomationSide().GetAutoExposureStartState(), 0);
  EXPECT_EQ(m.Construction().GetComputerName(), platform::GetHostName());
  EXPECT_FALSE(m.Construction().GetComputerName().empty());
  ASSERT_NE(m.AutomationSide().GetHealthWatch(), nullptr) << "built, the machine runs its health watch";
  EXPECT_NE(m.AutomationSide().GetAutoExposureStart(), nullptr) << "and gives the automatic start its job side";
  EXPECT_TRUE(m.IsPlateDown());
  EXPECT_TRUE(m.IsEmergencyButtonOk());
}

TEST_F(MachineConstructionTest, DatabasePasswordIsInNoReport) {
  RegistryAccess().WriteString(Root(), "DatabasePassword", "s3cret-pw");
  BuiltMachine& m = Build();
  EXPECT_EQ(m.Construction().GetLayout().databasePassword, "s3cret-pw");
  for (int32_t code : {402, 510, 702, 2029})
    for (const Entry& e : Entries(code)) EXPECT_EQ(e.info.find("s3cret"), std::string::npos) << e;
}

TEST_F(MachineConstructionTest, MasksFollowTheFilters) {
  struct Case {
    uint32_t log;
    std::optional<uint32_t> gui;
    uint32_t logMask, guiMask;
  };
  for (const Case& c : {Case{0x8000, std::nullopt, 0x97BF, 0x97BF}, Case{0, 0x40, 0x17FF, 0x1046}}) {
    RegistryAccess r;
    r.WriteDword(Root(), "LogFilter", c.log);
    r.DeleteValue(Root(), "GUIFilter");
    if (c.gui) r.WriteDword(Root(), "GUIFilter", *c.gui);
    ErrorList::Instance().Clear();
    Build();
    EXPECT_EQ(Error::GetLogMask(), c.logMask);
    EXPECT_EQ(Error::GetGuiMask(), c.guiMask);
    EXPECT_EQ(Dword(Root(), "GUIFilter"), c.gui.value_or(c.log));
    EXPECT_EQ(Has(702, Root() + "GUIFilter", Error::WARNING), !c.gui);
    machine.reset();
  }
}

TEST_F(MachineConstructionTest, BoundedAndCheckedValues) {
  struct Case {
    uint32_t elements;
    uint32_t second;
    uint32_t wantElements;
    uint32_t wantSecond;
    const char* report;  // the bounded reader's text, or none
  };
  const std::string key = Root() + "Heads\\StripElementsToBuffer";
  const Case cases[] = {
      {5, 1, 10, 5, "Invalid value \"5\" for parameter \"" "%s\". Minimum value is \"10\"."},
      {500, 61, 300, 5, "Invalid value \"500\" for parameter \"" "%s\". Maximum value is \"300\"."},
      {10, 2, 10, 2, nullptr},
      {300, 60, 300, 60, nullptr},
  };
  for (const Case& c : cases) {
    RegistryAccess r;
    r.WriteDword(Root() + "Heads\\", "StripElementsToBuffer", c.elements);
    r.WriteDword(Root() + "Automation\\", "Timeout_For_Second_Plate[sec]", c.second);
    ErrorList::Instance().Clear();
    BuiltMachine& m = Build();
    EXPECT_EQ(m.Construction().Settings().stripElementsToBuffer, c.wantElements);
    EXPECT_EQ(m.Construction().Settings().timeoutForSecondPlateSec, c.wantSecond);
    if (c.report != nullptr) {
      char text[512];
      std::snprintf(text, sizeof text, c.report, key.c_str());
      EXPECT_TRUE(Has(702, text, Error::FATAL)) << text;
    }
    machine.reset();
  }
}

TEST_F(MachineConstructionTest, PreviewRotationOutsideTheFourIsReportedAndZero) {
  RegistryAccess().WriteDword(Root(), "GUI Preview Rotation[degrees]", 45);
  BuiltMachine& m = Build();
  EXPECT_EQ(m.Construction().Settings().previewRotation, 0u);
  EXPECT_TRUE(Has(702,
                  "Invalid value for \"" + Root() +
                      "GUI Preview Rotation[degrees]\". Allowed values are '0','90'.'180' and '270'.",
                  Error::FATAL));
}

// A required value missing: thrown, and nothing is left running.
TEST_F(MachineConstructionTest, MissingRequiredValueThrowsAndLeavesNothing) {
  struct Case {
    const char* key;
    const char* name;
    int32_t code;
    const char* info;  // null: the key path and the name
  };
  const Case cases[] = {
      {"", "LogFilter", 702, nullptr},
      {"Heads\\", "StripBufferSize", 402, "Heads\\StripBufferSize"},
      {"Automation\\", "Simulate Exposure[bool]", 702, nullptr},
      {"TifPreview\\", "ViewerPath", 402, nullptr},
  };
  for (const Case& c : cases) {
    machinetest::WriteRequiredValues();
    RegistryAccess().DeleteValue(Root() + c.key, c.name);
    const int live = platform::Thread::LiveCount();
    const ThreadCensus census;
    const std::optional<Error> e = BuildFails();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->GetCode(), c.code);
    EXPECT_EQ(e->GetInfo(), c.info != nullptr ? std::string(c.info) : Root() + c.key + c.name);
    EXPECT_EQ(machine, nullptr);
    EXPECT_TRUE(Eventually([&] { return platform::Thread::LiveCount() <= live; }));
    EXPECT_EQ(census.Left(), std::vector<std::string>{}) << c.name;
  }
}

// The values only the machine types read.
TEST_F(MachineConstructionTest, TypeValuesAndTheAlignmentTester) {
  BuiltMachine& m = Build();
  EXPECT_EQ(ThrownError([&] { m.Construction().ReadAutomationType(); }),
            std::make_pair(702, Root() + "Automation\\AutomationType"));
  EXPECT_EQ(ThrownError([&] { m.Construction().ReadExposureTimeLogType(); }), std::make_pair(702, Root() + "ExposureTimeLogType"));
  RegistryAccess().WriteDword(Root() + "Automation\\", "AutomationType", 4);
  EXPECT_EQ(m.Construction().ReadAutomationType(), 4u);
  EXPECT_EQ(m.Construction().GetLayout().automationType, 4);
  ErrorList::Instance().Clear();
  m.Construction().CreateAlignmentTester();
  EXPECT_EQ(m.GetAlignmentTester(), nullptr);
  EXPECT_EQ(Dword(Root() + "Automation\\AlignmentTest\\", "Type"), 0u);
  EXPECT_TRUE(Has(510, Root() + "Automation\\AlignmentTest\\Type", Error::INFO));
}

// ---- optional points -----------------------------------------------------------------------------

TEST_F(MachineConstructionTest, PressedEmergencyButtonRefusesTheMachine) {
  machinetest::WriteEmergencyButton();
  const int live = platform::Thread::LiveCount();
  const ThreadCensus census;
  const std::optional<Error> e = BuildFails();  // the input reads 0: pressed
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 756);
  EXPECT_TRUE(Eventually([&] { return platform::Thread::LiveCount() <= live; }));
  EXPECT_EQ(census.Left(), std::vector<std::string>{});
  bus->SetInput(machinetest::kOptionalInNode, machinetest::kEmergencyBit, true);
  EXPECT_TRUE(Build().IsEmergencyButtonOk());
}

TEST_F(MachineConstructionTest, PlateNotDownIsReportedAndTheMachineBuilt) {
  machinetest::WritePlateDown();
  BuiltMachine& m = Build();
  EXPECT_FALSE(m.IsPlateDown());
  EXPECT_EQ(Entries(758).size(), 1u);
  bus->SetInput(machinetest::kOptionalInNode, machinetest::kPlateDownBit, true);
  EXPECT_TRUE(Eventually([&] { return m.IsPlateDown(); }));
}

TEST_F(MachineConstructionTest, BrokenOptionalPointStaysAbsent) {
  machinetest::WriteLaserStatusLamp();
  RegistryAccess().WriteDword(std::string(IOEngine::kIOConfigKey) + "Heads\\LaserStatusLamp\\", "Type", 0xDEAD);
  Build();
  EXPECT_TRUE(Has(702, "Unable to init 'LaserStatusLamp'", Error::WARNING));
}

// The tower's lamps switch its outputs once all three points are configured; with one
// missing there is no tower, with one the engine refuses it is reported and absent.
TEST_F(MachineConstructionTest, TheSignalTowerIsBuiltFromItsThreePoints) {
  const std::string key = std::string(IOEngine::kIOConfigKey) + "Automation\\SignalTower\\";
  const struct Case {
    const char* why;
    const char* left;    // a lamp not configured
    const char* broken;  // a lamp of a type the engine does not know
    bool tower;
  } cases[] = {{"all three", nullptr, nullptr, true},
               {"no green", "Green", nullptr, false},
               {"broken yellow", nullptr, "Yellow", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (machine) machine->Release();
    machine.reset();
    bus = std::make_shared<MemoryFieldBus>("Interbus");  // no lamp left on
    ErrorList::Instance().Clear();
    int32_t bit = 1;
    for (const char* lamp : {"Red", "Yellow", "Green"}) {
      RegistryAccess().DeleteKey(key, lamp);
      if (c.left == nullptr || std::string(c.left) != lamp)
        WriteDigitalPoint("Automation\\SignalTower", lamp, false, 70, bit);
      ++bit;
    }
    if (c.broken != nullptr) RegistryAccess().WriteDword(key + c.broken, "Type", 0xDEAD);
    BuiltMachine& m = Build();
    EXPECT_EQ(m.AutomationSide().Lamps().HasTower(), c.tower);
    EXPECT_EQ(Has(702, "Unable to init 'SignalTower'", Error::WARNING), c.broken != nullptr);
    m.AutomationSide().Lamps().SetGreenLamp(true);
    EXPECT_EQ(bus->GetOutput(70, 3), c.tower);
  }
}

// ---- exposure start ------------------------------------------------------------------------------

TEST_F(MachineConstructionTest, StartExposureTakesTheQueueAndRunsTheBody) {
  BuiltMachine& m = Build();
  queue.PushBack(Job(1, "a.tif", 0));
  queue.PushBack(Job(2, "b.tif", 0));
  m.StartExposure();
  EXPECT_TRUE(Has(2029, "Joblist count: 2", Error::DEBUG));
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(m.Exposure().JobStateList().GetCount(), 2);
  EXPECT_TRUE(Eventually([&] { return m.started.load() && !m.IsExposureRunning(); }));
}

TEST_F(MachineConstructionTest, EmptyQueueAndUnknownModeStartNothing) {
  BuiltMachine& m = Build();
  EXPECT_EQ(ThrownError([&] { m.StartExposure(); }).first, 707);
  queue.PushBack(Job(1, "a.tif", 0));
  m.SetAutoMode(1, false);
  EXPECT_EQ(ThrownError([&] { m.StartExposure(); }), std::make_pair(10000, std::string("Unknown Auto-mode.")));
  EXPECT_FALSE(m.IsExposureRunning());
}

// A machine whose head-logic reset is the base's, on a pacer that runs the test's step
// inside the reset's first wait.
class ResettingMachine : public BuiltTestMachine {
 public:
  using BuiltTestMachine::BuiltTestMachine;
  using Machine::SetPacer;
  void ResetHeadLogic() override { Machine::ResetHeadLogic(); }
};

class HookPacer : public platform::DrivePacer {
 public:
  explicit HookPacer(platform::ManualClock& clock) : clock_(clock) {}
  int64_t NowMs() override { return clock_.NowMs(); }
  void SleepMs(int64_t ms) override {
    clock_.Advance(ms);
    if (std::function<void()> step = std::exchange(once, nullptr)) step();
  }
  std::function<void()> once;

 private:
  platform::ManualClock& clock_;
};

TEST_F(MachineConstructionTest, StartExposureIsRefusedWhileTheHeadLogicIsReset) {
  auto m = BuildMachine<ResettingMachine>(true, queue, Options());
  HookPacer hook(env.Clock());
  m->SetPacer(&hook);
  queue.PushBack(Job(1, "a.tif", 0));
  std::pair<int32_t, std::string> refused;
  hook.once = [&] { refused = ThrownError([&] { m->StartExposure(); }); };
  m->ResetHeadLogic();
  EXPECT_EQ(refused, std::make_pair(1801, std::string("StartExposure while ResetHeadLogic is running")));
  EXPECT_TRUE(Has(1801, "StartExposure while ResetHeadLogic is running", Error::WARNING));
  EXPECT_EQ(QueuedIds(), std::vector<int32_t>{1}) << "the queue is untouched";
  queue.PushBack(Job(1, "a.tif", 0));
  m->StartExposure();
  EXPECT_TRUE(queue.IsEmpty()) << "after the reset the exposure starts";
  EXPECT_TRUE(Eventually([&] { return m->started.load() && !m->IsExposureRunning(); }));
  m->Release();
}

TEST_F(MachineConstructionTest, FailedThreadStartPutsTheJobsBack) {
  BuiltMachine& m = Build();
  queue.PushBack(Job(1, "a.tif", 0));
  queue.PushBack(Job(2, "b.tif", 0));
  refuseThreads = true;
  EXPECT_EQ(ThrownError([&] { m.StartExposure(); }), std::make_pair(706, std::string("StartExposureThread")));
  EXPECT_FALSE(m.IsExposureRunning());
  EXPECT_EQ(m.Exposure().JobStateList().GetCount(), 0);
  EXPECT_EQ(QueuedIds(), (std::vector<int32_t>{1, 2}));
  refuseThreads = false;
  m.StartExposure();
  EXPECT_TRUE(queue.IsEmpty());
}

TEST_F(MachineConstructionTest, TwoStartsAtOnceGiveOneThread) {
  BuiltMachine& m = Build();
  m.Hold();
  queue.PushBack(Job(1, "a.tif", 0));
  queue.PushBack(Job(2, "b.tif", 0));
  std::atomic<int> refused{0};
  std::atomic<int> done{0};
  auto start = [&] {
    const std::optional<Error> e = Thrown([&] { m.StartExposure(); });
    if (e && e->GetCode() == 1801) ++refused;
    ++done;
  };
  std::thread a(start), b(start);
  a.join();
  b.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_TRUE(Has(1801, "StartExposure while exposing", Error::WARNING));
  EXPECT_TRUE(Eventually([&] { return m.bodies.load() == 1; }));
  // The refused start left the queue as it was: both jobs went to the first.
  EXPECT_EQ(m.Exposure().JobStateList().GetCount(), 2);
  m.Release();
  EXPECT_TRUE(Eventually([&] { return !m.IsExposureRunning(); }));
}

TEST_F(MachineConstructionTest, HeldExposureIsReportedAndWaitedForInTheDestructor) {
  BuiltMachine& m = Build();
  m.Hold();
  queue.PushBack(Job(1, "a.tif", 0));
  m.StartExposure();
  ASSERT_TRUE(Eventually([&] { return m.started.load(); }));
  // The release comes only after the bound: the destructor reports and still waits.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    m.Release();
  });
  machine.reset();
  releaser.join();
  EXPECT_TRUE(Has(736, "ExposureThread in ~Machine", Error::FATAL));
}

TEST_F(MachineConstructionTest, ShutdownUnlocksEmptiesAndCancelsTheExposure) {
  BuiltMachine& m = Build();
  m.Hold();
  queue.PushBack(Job(1, "a.tif", 0));
  m.StartExposure();
  ASSERT_TRUE(Eventually([&] { return m.started.load(); }));
  queue.PushBack(Job(2, "b.tif", 0));
  std::thread releaser([&] {
    Eventually([&] { return m.Exposure().IsCancelled(); });
    m.Release();
  });
  m.Shutdown();
  releaser.join();
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_TRUE(m.Exposure().IsCancelled());
  EXPECT_EQ(m.Exposure().CurrentJobList().GetCount(), 0);
  EXPECT_TRUE(Has(2029, "Machine::CancelExposure()", Error::DEBUG));
  EXPECT_FALSE(m.IsExposureRunning());
}

// The simulated default machine's registry holds every value the machine reads: nothing
// is missing, nothing written back.
TEST(DefaultMachineRegistryTest, HoldsEveryMachineValue) {
  TestEnvironment env;
  std::ifstream file(ORVIX_SOURCE_DIR "/resources/default-machine.reg", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  std::string error;
  ASSERT_TRUE(platform::ImportRegFile(env.Store(), bytes.str(), platform::kRegistryImportRoot, &error)) << error;
  ErrorList::Instance().Clear();
  MachineSettings s;
  ReadMachineValues(s);
  ReadMachineViewerValues(s);
  ReadPreviewRotation(s);
  HourCounter hours("", "MachineHoursCounter", "Key-1", false);
  EXPECT_EQ(s.lampShutDownTemp, 45u);
  EXPECT_EQ(s.stripElementsToBuffer, 100u);
  for (int32_t code : {402, 510, 702}) EXPECT_TRUE(Entries(code).empty()) << code;
}

}  // namespace
