// The flatbed built from the registry on an Interbus memory bus with the real collision
// judge: construction and its faults, vacuum and blow air on the wire, pins and docks,
// notifications and the wait for the pins.
#include "machine/Flatbed.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "heads/judges/SetPosJudge.h"
#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

using namespace flatbedtest;

// Moves the manual clock by each sleep and lets the test act at the new time.
class HookPacer : public platform::DrivePacer {
 public:
  explicit HookPacer(platform::ManualClock& clock) : clock_(clock) {}
  void SleepMs(int64_t ms) override {
    clock_.Advance(ms);
    if (hook) hook(clock_.NowMs());
  }
  std::function<void(int64_t)> hook;

 private:
  platform::ManualClock& clock_;
};

struct Recorder : AlignObserver {
  void OnAlignmentSensor(uint32_t sensorId, bool inUse) override { seen.emplace_back(sensorId, inUse); }
  std::vector<std::pair<uint32_t, bool>> seen;
};

class FlatbedTest : public ::testing::Test {
 protected:
  FlatbedTest() {
    ConfigureInterbus();
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    WriteMachine85Flatbed();
  }

  std::unique_ptr<Flatbed> Build() {
    auto flatbed = std::make_unique<Flatbed>(*engine, judge, pacer);
    ErrorList::Instance().Clear();
    return flatbed;
  }

  bool Field(int c) const { return bus->GetOutput(kFieldNode, c + 1); }
  bool Valve(int bit) const { return bus->GetOutput(kValveNode, bit); }
  bool PinValve(int nn) const { return bus->GetOutput(kPinValveNode, nn + 1); }
  static std::vector<std::string> Infos(int32_t code) {
    std::vector<std::string> infos;
    for (const Error& e : TestEnvironment::ListEntries(code)) infos.push_back(e.GetInfo());
    return infos;
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  SetPosJudge judge;
  HookPacer pacer{env.Clock()};
};

TEST_F(FlatbedTest, TheMachine85FlatbedBuildsAndClosesItsValves) {
  auto flatbed = Build();
  EXPECT_FALSE(Valve(kBlowValveBit));
  EXPECT_FALSE(Valve(kVacuumValveBit));
  DOCKSTRUCT dock;
  size_t pos = 0;
  ASSERT_TRUE(flatbed->GetFirstDock(dock, pos));
  EXPECT_EQ(dock.x, 10000);
  EXPECT_EQ(dock.y, 20000);
  EXPECT_EQ(dock.dock->GetDockNumber(), 0);
  EXPECT_FALSE(flatbed->GetNextDock(dock, pos));
  RECT field;
  int fields = 0;
  for (bool more = flatbed->GetFirstVacuumField(field, pos); more; more = flatbed->GetNextVacuumField(field, pos))
    ++fields;
  EXPECT_EQ(fields, 3);
  EXPECT_EQ(flatbed->GetDockType(0), 1u);
  EXPECT_EQ(flatbed->GetDockType(5), 0u);
  EXPECT_TRUE(flatbed->HasSinkablePins());
}

TEST_F(FlatbedTest, ADockpointGapEndsTheDocks) {
  WriteDock(DockShape{2, {0}});
  auto flatbed = Build();
  size_t pos = 0;
  EXPECT_NE(flatbed->GetFirstDockObject(pos), nullptr);
  EXPECT_EQ(flatbed->GetNextDockObject(pos), nullptr);
}

struct FaultCase {
  const char* label;
  std::function<void()> damage;
  int32_t code;
  std::string info;  // empty: not checked
};

class FlatbedFaults : public FlatbedTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FlatbedFaults, AMissingRequiredValueThrowsAndLeavesNoFlatbed) {
  GetParam().damage();
  const auto [code, info] = ThrownError([&] { Flatbed flatbed(*engine, judge, pacer); });
  EXPECT_EQ(code, GetParam().code);
  if (!GetParam().info.empty()) {
    EXPECT_EQ(info, GetParam().info);
  }
  // Nothing stays registered with the judge: a pin check after the failure is harmless.
  EXPECT_TRUE(judge.CheckAutomationObjects(false));
}

RegistryAccess& Reg() {
  static RegistryAccess r;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Construction, FlatbedFaults,
    ::testing::Values(
        FaultCase{"NoDockpoint0", [] { Reg().DeleteKey(Area("Dockings\\"), "Dockpoint0"); }, 1500, ""},
        FaultCase{"NoVac0", [] { Reg().DeleteKey(Area("Vacuum\\"), "vac0"); }, 1501, ""},
        FaultCase{"NoY", [] { Reg().DeleteValue(Area("Dockings\\Dockpoint0\\"), "Y[um]"); }, 1502,
                  Area("Dockings\\Dockpoint0\\") + "Y[um]"},
        FaultCase{"NoPin", [] { Reg().DeleteKey(Area(""), "Pins"); }, 1401, ""},
        FaultCase{"NoVac1Xmin", [] { Reg().DeleteValue(Area("Vacuum\\vac1\\"), "Xmin[um]"); }, 1600,
                  Area("Vacuum\\vac1\\") + "Xmin[um]"},
        FaultCase{"NoGroup", [] { Reg().DeleteValue(Area("Dockings\\Dockpoint0\\"), "Group"); }, 1502,
                  Area("Dockings\\Dockpoint0\\") + "Group"},
        FaultCase{"NoPinX", [] { Reg().DeleteValue(Area("Pins\\Pin01\\"), "X[um]"); }, 1400,
                  Area("Pins\\Pin01\\") + "X[um]"},
        FaultCase{"NoValvePoint",
                  [] { Reg().DeleteKey(std::string(IOEngine::kIOConfigKey) + "Pins\\Pin00\\", "SinkablePinValve"); },
                  203, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FlatbedTest, GroupMissingIsFatal) {
  RegistryAccess().DeleteValue(Area("Dockings\\Dockpoint0\\"), "Group");
  const std::optional<Error> e = Thrown([&] { Flatbed flatbed(*engine, judge, pacer); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetLevel(), Error::FATAL);
}

TEST_F(FlatbedTest, OptionalValuesAreWrittenBackWithTheirDefaults) {
  RegistryAccess reg;
  const std::string dock = Area("Dockings\\Dockpoint0\\");
  reg.DeleteValue(dock, "LoaderPosition");
  reg.DeleteValue(dock, "LoaderPositionSlowSpeed[ID]");
  reg.DeleteValue(dock, "Loader3PointAlignmentPosition[ID]");
  reg.DeleteValue(Area("Pins\\Pin01\\"), "AlignmentPin[bool]");
  reg.DeleteValue(kRegistryRootKey, "DisableVacuum[bool]");
  reg.WriteDword(dock + "Pins\\", "UsePin07[bool]", 1);  // no pin 07
  ErrorList::Instance().Clear();
  Flatbed flatbed(*engine, judge, pacer);
  uint32_t v = 99;
  ASSERT_TRUE(reg.ReadDword(dock, "LoaderPosition", v, false));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(reg.ReadDword(dock, "LoaderPositionSlowSpeed[ID]", v, false));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(reg.ReadDword(Area("Pins\\Pin01\\"), "AlignmentPin[bool]", v, false));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(reg.ReadDword(kRegistryRootKey, "DisableVacuum[bool]", v, false));
  EXPECT_EQ(v, 0u);
  const std::vector<std::string> infos = Infos(1502);
  EXPECT_EQ(infos, (std::vector<std::string>{dock + "LoaderPosition", dock + "LoaderPositionSlowSpeed[ID]",
                                             dock + "Loader3PointAlignmentPosition[ID]"}));
  for (const Error& e : TestEnvironment::ListEntries(1502)) EXPECT_EQ(e.GetLevel(), Error::INFO);
  ASSERT_EQ(Infos(702), std::vector<std::string>{"DisableVacuum[bool]"});
  size_t pos = 0;
  EXPECT_EQ(flatbed.GetFirstDockObject(pos)->GetPins().size(), 2u);  // pin 07 adds nothing
}

TEST_F(FlatbedTest, TheLoaderIdsFollowTheLoaderPosition) {
  RegistryAccess reg;
  const std::string dock = Area("Dockings\\Dockpoint0\\");
  reg.WriteDword(dock, "LoaderPosition", 7);
  reg.DeleteValue(dock, "LoaderPositionSlowSpeed[ID]");
  reg.DeleteValue(dock, "Loader3PointAlignmentPosition[ID]");
  auto flatbed = Build();
  size_t pos = 0;
  Dock* d = flatbed->GetFirstDockObject(pos);
  EXPECT_EQ(d->GetLoaderPositionSlowSpeed(), 7u);
  EXPECT_EQ(d->GetLoader3PointAlignmentPosition(), 7u);
  uint32_t v = 0;
  ASSERT_TRUE(reg.ReadDword(dock, "Loader3PointAlignmentPosition[ID]", v, false));
  EXPECT_EQ(v, 7u);
}

TEST_F(FlatbedTest, DisableVacuumReportsAndKeepsEveryOutput) {
  WriteDisableVacuum(true);
  ErrorList::Instance().Clear();
  Flatbed flatbed(*engine, judge, pacer);
  ASSERT_EQ(Infos(2029),
            std::vector<std::string>{"Option \"DisableVacuum[bool]\" is active. Exposure will run without vacuum!"});
  EXPECT_EQ(TestEnvironment::ListEntries(2029)[0].GetLevel(), Error::FATAL);
  const uint64_t writes = bus->WriteCount();
  flatbed.StartBlowAir(true);
  flatbed.StopBlowAir();
  flatbed.SwitchVacuum(true, 0);
  JobList jobs;
  EXPOSUREJOBSTRUCT job;
  job.plateRect = RECT{0, 50000, 50000, 0};
  jobs.AddTail(job);
  flatbed.SwitchVacuumForJobs(jobs);
  EXPECT_EQ(bus->WriteCount(), writes);
  for (int c = 0; c < 3; ++c) EXPECT_FALSE(Field(c));
  EXPECT_FALSE(Valve(kBlowerBit));
}

TEST_F(FlatbedTest, SwitchVacuumByMask) {
  auto flatbed = Build();
  flatbed->StartBlowAir(false);  // valves on
  flatbed->SwitchVacuum(true, 0);
  EXPECT_TRUE(Field(0) && Field(1) && Field(2));
  EXPECT_TRUE(Valve(kBlowerBit));
  EXPECT_FALSE(Valve(kBlowValveBit));
  EXPECT_FALSE(Valve(kVacuumValveBit));

  flatbed->SwitchVacuum(false, 0x2);  // field 1 off, the others kept
  EXPECT_TRUE(Field(0));
  EXPECT_FALSE(Field(1));
  EXPECT_TRUE(Field(2));
  flatbed->SwitchVacuum(false, 0);
  flatbed->SwitchVacuum(true, 0x5);
  EXPECT_TRUE(Field(0));
  EXPECT_FALSE(Field(1));
  EXPECT_TRUE(Field(2));

  flatbed->StartBlowAir(false);
  flatbed->SwitchVacuum(false, 0);  // valves untouched
  EXPECT_FALSE(Field(0) || Field(1) || Field(2));
  EXPECT_FALSE(Valve(kBlowerBit));
  EXPECT_TRUE(Valve(kBlowValveBit));
  EXPECT_TRUE(Valve(kVacuumValveBit));
}

TEST_F(FlatbedTest, MaskBitsWithoutAFieldAreIgnored) {
  auto flatbed = Build();
  flatbed->SwitchVacuum(true, 0x80000000u);
  EXPECT_FALSE(Field(0) || Field(1) || Field(2));
  EXPECT_TRUE(Valve(kBlowerBit));
}

TEST_F(FlatbedTest, VacuumState) {
  auto flatbed = Build();
  flatbed->SwitchVacuum(true, 0x4);
  flatbed->SwitchVacuum(false, 0x1);  // blower off
  EXPECT_EQ(flatbed->GetVacuumState(), 0u);
  flatbed->SwitchVacuum(true, 0x4);
  EXPECT_EQ(flatbed->GetVacuumState(), 0x4u);
  flatbed->SwitchVacuum(false, 0x4);
  flatbed->SwitchVacuum(true, 0x80000000u);  // blower on, no field
  EXPECT_EQ(flatbed->GetVacuumState(), 1u);
}

TEST_F(FlatbedTest, AnUnconfiguredBlowerCountsAsOn) {
  WriteBasePoints(false);
  auto flatbed = Build();
  EXPECT_EQ(flatbed->GetVacuumState(), 1u);
}

TEST_F(FlatbedTest, JobsSwitchTheFieldsUnderTheirPlates) {
  auto flatbed = Build();
  JobList jobs;
  EXPOSUREJOBSTRUCT touching;
  touching.plateRect = RECT{200000, 50000, 250000, 0};  // touches field 1's right edge only... and lies in 2
  EXPOSUREJOBSTRUCT edge;
  edge.plateRect = RECT{-5000, 50000, 0, 0};  // touches field 0's left edge
  jobs.AddTail(edge);
  flatbed->SwitchVacuumForJobs(jobs);
  EXPECT_FALSE(Field(0) || Field(1) || Field(2));
  EXPECT_TRUE(Valve(kBlowerBit));
  jobs.AddTail(touching);
  flatbed->SwitchVacuumForJobs(jobs);
  EXPECT_FALSE(Field(0));
  EXPECT_FALSE(Field(1));
  EXPECT_TRUE(Field(2));
}

TEST_F(FlatbedTest, TwoDocksSharingAPinDriveOneValve) {
  WriteDock(DockShape{1, {1}, 30000, 20000, 2, 2, 21, 22});
  auto flatbed = Build();
  flatbed->DropOnDock(1);
  EXPECT_TRUE(PinValve(1));
  EXPECT_FALSE(PinValve(0));
  flatbed->RemoveFromDock(0);  // dock 0 lowers the shared pin
  EXPECT_FALSE(PinValve(1));
}

TEST_F(FlatbedTest, AlignmentMovesFollowThePinFlags) {
  auto flatbed = Build();
  JobList jobs;
  EXPOSUREJOBSTRUCT job;
  job.dockpoint = 0;
  jobs.AddTail(job);
  flatbed->RaiseAlignmentPins(jobs);
  EXPECT_TRUE(PinValve(0));
  EXPECT_FALSE(PinValve(1));
  flatbed->RaiseNonAlignmentPins(jobs);
  EXPECT_FALSE(PinValve(0));
  EXPECT_TRUE(PinValve(1));
  flatbed->LowerAllPins();
  EXPECT_FALSE(PinValve(0) || PinValve(1));
  flatbed->RaiseAllPins();
  EXPECT_TRUE(PinValve(0) && PinValve(1));
}

TEST_F(FlatbedTest, FixedPinsNeverMove) {
  RegistryAccess().DeleteKey(std::string(IOEngine::kIOConfigKey), "Pins");
  auto flatbed = Build();
  size_t pos = 0;
  Dock* dock = flatbed->GetFirstDockObject(pos);
  EXPECT_FALSE(dock->MovePins(true));
  EXPECT_FALSE(dock->MovePins(false));
  EXPECT_FALSE(dock->MoveAlignmentPins());
  EXPECT_FALSE(dock->MoveNonAlignmentPins());
  EXPECT_TRUE(dock->AreAllPinsDown());
  EXPECT_FALSE(flatbed->HasSinkablePins());
  FlatbedPinsInterface::PinIterator it = 0;
  EXPECT_FALSE(flatbed->GetFirstPin(it));
}

TEST_F(FlatbedTest, DockNotificationsAndUnknownDocks) {
  auto flatbed = Build();
  Recorder recorder;
  flatbed->AttachObserver(&recorder);
  flatbed->DropOnDock(0);
  EXPECT_EQ(recorder.seen, (std::vector<std::pair<uint32_t, bool>>{{11, true}, {12, true}}));
  recorder.seen.clear();
  flatbed->RaiseAllPins();
  flatbed->LowerAllPins();
  EXPECT_TRUE(recorder.seen.empty());
  flatbed->RemoveFromDock(9);
  EXPECT_TRUE(recorder.seen.empty());
  ASSERT_EQ(Infos(1504), std::vector<std::string>{
                             "Error in flatbed function \"RemoveFromDock\": Dockindex 9 not found in list of docks."});
  EXPECT_EQ(TestEnvironment::ListEntries(1504)[0].GetLevel(), Error::WARNING);
  flatbed->DropOnDocks(0xFFFFFFFEu);  // no dock 1..31
  EXPECT_TRUE(recorder.seen.empty());
  flatbed->DropOnDocks(0x1u);
  EXPECT_EQ(recorder.seen.size(), 2u);
  flatbed->RemoveFromDock(0);
  EXPECT_EQ(recorder.seen.back(), (std::pair<uint32_t, bool>{12, false}));
}

TEST_F(FlatbedTest, WaitPinsDownGivesUpAfterTwoSeconds) {
  auto flatbed = Build();  // checkers read 0: not down
  const int64_t start = env.Clock().NowMs();
  EXPECT_FALSE(flatbed->ArePinsDown());
  EXPECT_FALSE(flatbed->WaitPinsDown());
  EXPECT_EQ(env.Clock().NowMs() - start, 2100);
}

TEST_F(FlatbedTest, WaitPinsDownEndsOnceThePinsAreDown) {
  auto flatbed = Build();
  const int64_t start = env.Clock().NowMs();
  pacer.hook = [&](int64_t now) {
    if (now - start >= 350) {
      bus->SetInput(kCheckerNode, 1, true);
      bus->SetInput(kCheckerNode, 2, true);
    }
  };
  EXPECT_TRUE(flatbed->WaitPinsDown());
  EXPECT_EQ(env.Clock().NowMs() - start, 500);
}

TEST_F(FlatbedTest, ReadDockpointPositionReportsWhatIsMissing) {
  auto flatbed = Build();
  int32_t x = 1;
  int32_t y = 1;
  flatbed->ReadDockpointPosition(0, x, y);
  EXPECT_EQ(x, 10000);
  EXPECT_EQ(y, 20000);
  flatbed->ReadDockpointPosition(5, x, y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  ASSERT_EQ(Infos(2108), std::vector<std::string>{"JobJudge::CalculatePlatePositioning\tDockpoint: " +
                                                  Area("Dockings\\Dockpoint5\\")});
  RegistryAccess().DeleteValue(Area("Dockings\\Dockpoint0\\"), "X[um]");
  flatbed->ReadDockpointPosition(0, x, y);
  EXPECT_EQ(Infos(2108).back(), "JobJudge::CalculatePlatePositioning\tDockpoint:" + Area("Dockings\\Dockpoint0\\") +
                                    " X[um]");
}

}  // namespace
