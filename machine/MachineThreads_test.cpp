// The threads a machine built from the registry starts besides its exposure: the health
// watch on the machine's own points, the automatic exposure start on the machine's job
// queue, and the status those parts feed. An IO engine over an Interbus memory bus.
// ORVIX_CONCURRENCY_TEST: the automatic start, the health watch and the exposure thread
// run beside the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "app/JobQueue.h"
#include "app/MachineFactory.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "machine/AutoExposureStart.h"
#include "machine/HealthWatch.h"
#include "machine/Machine.h"
#include "platform/DrivePacer.h"
#include "tests/support/MachineRegistry.h"
#include "tests/support/Polling.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/FakeAlignmentTester.h"
#include "tests/support/TestMachine.h"

namespace {

using machinetest::Root;

// A machine type whose own constructor works on after the base's: it sets the tester
// the health watch reads through a virtual call, then takes its time, as a type that
// builds its heads and automation does. Had the watch started in the base's
// constructor, its cycles would come now (its stepping pacer passes its start delay at
// once) and call into the half-built type.
class LateTypeMachine : public BuiltTestMachine {
 public:
  LateTypeMachine(bool first, JobQueue& queue, MachineOptions options)
      : BuiltTestMachine(first, queue, std::move(options)) {
    tester_ = std::make_unique<FakeAlignmentTester>();
    watchDuringConstruction = AutomationSide().GetHealthWatch() != nullptr;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (testerReads.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    readsDuringConstruction = testerReads.load();
  }
  ~LateTypeMachine() noexcept(false) override { EndExposureThread(); }
  IAlignmentTester* GetAlignmentTester() override {
    ++testerReads;
    return tester_.get();
  }

  std::atomic<int> testerReads{0};
  bool watchDuringConstruction = true;
  int readsDuringConstruction = -1;

 private:
  std::unique_ptr<FakeAlignmentTester> tester_;
};

class MachineThreadsTest : public ::testing::Test {
 protected:
  MachineThreadsTest() {
    machinetest::WriteMachineParts();
    machinetest::WriteRequiredValues();
  }
  ~MachineThreadsTest() override { machine.reset(); }

  BuiltTestMachine& Build(bool healthThread = false) {
    MachineOptions options;
    options.engine = [this](bool first) {
      engineFirst = first;
      return std::make_unique<IOEngine>(FieldBuses{bus, nullptr}, first);
    };
    options.pacer = &pacer;
    options.threadEndMs = 300;
    options.healthThread = healthThread;
    machine = BuildMachine<BuiltTestMachine>(false, queue, options);
    return *machine;
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string IoStatusLog() {
    const time_t seconds = static_cast<time_t>(env.Clock().WallMs() / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    return ReadFile(LogFile::DailyPath(".\\logs\\AutomationIOStatus.log", utc.tm_mday));
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  platform::SteppingDrivePacer pacer{env.Clock()};
  JobQueue queue;
  bool engineFirst = true;
  std::unique_ptr<BuiltTestMachine> machine;
};

// The watch runs on the machine's own emergency input and laser status lamp, and the
// status answer reads the machine's hour counter and cooler once the watch is valid.
TEST_F(MachineThreadsTest, HealthWatchWatchesTheMachinesOwnPoints) {
  machinetest::WriteEmergencyButton();
  machinetest::WriteLaserStatusLamp();
  bus->SetInput(machinetest::kOptionalInNode, machinetest::kEmergencyBit, true);
  const int64_t startMs = env.Clock().NowMs();
  BuiltTestMachine& m = Build();
  EXPECT_FALSE(engineFirst) << "the engine gets the machine's first-initialisation flag";
  HealthWatch* watch = m.AutomationSide().GetHealthWatch();
  ASSERT_NE(watch, nullptr);

  MACHINESTATUSSTRUCT before;
  m.GetStatus(before);
  // The machine's running hour counter: its stored 3600 s and the clock time since its start.
  EXPECT_GE(before.machineHours, 3600u);
  EXPECT_LE(before.machineHours, 3600u + static_cast<uint64_t>((env.Clock().NowMs() - startMs) / 1000) + 1);
  watch->RunCycle();
  EXPECT_TRUE(watch->IsValid());
  EXPECT_FALSE(watch->HasEmergencyEvent());
  EXPECT_TRUE(ReportEntries(755).empty());

  bus->SetInput(machinetest::kOptionalInNode, machinetest::kEmergencyBit, false);  // pressed
  watch->RunCycle();
  watch->RunCycle();
  EXPECT_EQ(ReportEntries(755).size(), 1u) << "one report while it stays pressed";
  EXPECT_TRUE(watch->HasEmergencyEvent());
  EXPECT_FALSE(m.IsEmergencyButtonOk());
  // No head is lit, so the laser status lamp is off.
  EXPECT_FALSE(bus->GetOutput(machinetest::kLampNode, 1));
}

// The snapshot the watch and the machine's own log write: its title, then both lists.
TEST_F(MachineThreadsTest, IoStatusSnapshotCarriesItsTitle) {
  BuiltTestMachine& m = Build();
  m.Commands().WriteIOStatus("Machine::HealthStatusRoutine: Status of IO-signals");
  m.LogIOStatus();
  const std::string log = IoStatusLog();
  const size_t watchTitle = log.find("Machine::HealthStatusRoutine: Status of IO-signals\n");
  const size_t ownTitle = log.find("Machine: Status of digital input and output signals\n");
  ASSERT_NE(watchTitle, std::string::npos) << log;
  ASSERT_NE(ownTitle, std::string::npos) << log;
  EXPECT_LT(watchTitle, ownTitle) << "appended in order";
  EXPECT_NE(log.find("Complete Digital Input list (unsorted):"), std::string::npos);
  EXPECT_NE(log.find("Complete Digital Output list (unsorted):"), std::string::npos);
  EXPECT_NE(log.find("CoolerPower"), std::string::npos) << "the outputs are listed by name";
}

// With simulated cover signals the automatic start takes the queued job, exposes it on
// the machine's own exposure thread and waits for the next; its stop empties the queue.
TEST_F(MachineThreadsTest, AutomaticStartExposesTheQueuedJobs) {
  RegistryAccess().WriteDword(Root() + "Automation\\", "Simulate Automation[bool]", 1);
  RegistryAccess().WriteDword(Root() + "Automation\\", "Simulate Automation Time[sec]", 1);
  BuiltTestMachine& m = Build();
  queue.PushBack(machinetest::QueuedJob(1, "a.tif", -1, 1));
  m.StartAutoExposure();
  EXPECT_EQ(m.GetAutoStartState(), AutoExposureStart::kRunning);
  ASSERT_TRUE(Eventually([&] { return m.bodies.load() == 1 && !m.IsExposureRunning(); }));
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_TRUE(HasReport(2029, "Joblist count: 1", Error::DEBUG));
  // Waiting for the next jobs after the exposure.
  ASSERT_TRUE(Eventually([&] { return m.AutomationSide().GetAutoExposureStartState() == 6; }));
  queue.PushBack(machinetest::QueuedJob(2, "b.tif", -1, 1));
  ASSERT_TRUE(Eventually([&] { return m.bodies.load() == 2; }));
  m.StopAutoExposure();
  EXPECT_EQ(m.GetAutoStartState(), AutoExposureStart::kOff);
  EXPECT_TRUE(queue.IsEmpty());
  JobList current;
  m.FillCurrentJobList(current);
  EXPECT_TRUE(current.IsEmpty());
}

// The factory starts the watch once the machine type is whole: nothing of it ran while
// the type's constructor did, and from then on its cycles read the type's own parts.
TEST_F(MachineThreadsTest, TheHealthWatchStartsOnlyOnceTheMachineTypeIsBuilt) {
  platform::SteppingDrivePacer watchPacer{env.Clock()};
  MachineFactory factory;
  LateTypeMachine* built = nullptr;
  factory.Register("Machine85", [&](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    MachineOptions options;
    options.engine = [this](bool firstInit) { return std::make_unique<IOEngine>(FieldBuses{bus, nullptr}, firstInit); };
    options.pacer = &pacer;
    options.healthPacer = &watchPacer;
    options.threadEndMs = 3000;
    auto made = std::make_unique<LateTypeMachine>(first, jobs, std::move(options));
    built = made.get();
    return made;
  });
  std::unique_ptr<MachineInterface> owner = factory.Build(0, 0, true, queue);
  ASSERT_NE(built, nullptr);
  EXPECT_FALSE(built->watchDuringConstruction);
  EXPECT_EQ(built->readsDuringConstruction, 0) << "no watch cycle ran during the type's constructor";
  ASSERT_NE(built->AutomationSide().GetHealthWatch(), nullptr);
  EXPECT_TRUE(Eventually([&] { return built->AutomationSide().GetHealthWatch()->IsValid() && built->testerReads.load() > 0; }));
  // A second start changes nothing.
  HealthWatch* watch = built->AutomationSide().GetHealthWatch();
  owner->StartMachineThreads();
  EXPECT_EQ(built->AutomationSide().GetHealthWatch(), watch);
  owner.reset();
}

}  // namespace
