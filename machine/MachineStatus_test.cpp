// The machine's part of the status record on a test machine with fake heads: the per-head
// fields, the watch's values once valid, the one-shot events and a failing sensor.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app/StatusRecords.h"
#include "machine/HealthWatch.h"
#include "tests/support/FakeExposureHead.h"
#include "tests/support/FakeMachineHead.h"
#include "tests/support/HeadsTestMachine.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"

namespace {

// A head whose lamp sensor fails as a plain exception.
class ThrowingHead : public FakeExposureHead {
 public:
  using FakeExposureHead::FakeExposureHead;
  float GetLampTemp() override {
    if (fail) throw std::runtime_error("sensor");
    return 20.0f;
  }
  bool fail = false;
};

class MachineStatusTest : public ::testing::Test {
 protected:
  MachineStatusTest() {
    machine.heads = {&head0};
    machine.queuedJobs = 3;
  }

  void BuildWatch() {
    HealthWatch::Parts parts;
    parts.machine = &machine;
    parts.pacer = &pacer;
    machine.BuildHealthWatch(std::move(parts));
  }

  TestEnvironment env;
  ManualPacer pacer{env.Clock(), ManualPacer::Mode::Step};
  ThrowingHead head0{0};
  std::unique_ptr<StatusTestMachine> holder = std::make_unique<StatusTestMachine>();
  StatusTestMachine& machine = *holder;
};

TEST_F(MachineStatusTest, OneHeadFillsItsFieldsAndLeavesTheSecondAlone) {
  head0.dmdTemp = 31.5f;
  head0.lightSource.on = true;
  head0.electronicsOn = true;
  head0.motorPowered = true;
  head0.shutterHold = true;
  head0.yPosition = 1234;
  head0.focusState = 1;
  head0.lightSource.lampCounter = 7200;
  head0.lightSource.moduleBits = 0x5;
  MACHINESTATUSSTRUCT s;
  machine.GetStatus(s);
  EXPECT_FLOAT_EQ(s.dmdTemperature[0], 31.5f);
  EXPECT_FLOAT_EQ(s.lampTemperature[0], 20.0f);
  EXPECT_EQ(s.lampOn[0], 1);
  EXPECT_EQ(s.electronicsOn[0], 1);
  EXPECT_EQ(s.motorPower[0], 1);
  EXPECT_EQ(s.shutterHold[0], 1);
  EXPECT_EQ(s.headY[0], 1234);
  EXPECT_EQ(s.focusState[0], 1);
  EXPECT_EQ(s.lampHours[0], 7200u);
  EXPECT_EQ(s.moduleBits[0], 0x5);
  EXPECT_EQ(s.healthValues[0], 0);  // no watch yet
  const MACHINESTATUSSTRUCT initial;
  EXPECT_EQ(s.healthValues[1], initial.healthValues[1]);
  EXPECT_EQ(s.focusState[1], 3);
  EXPECT_EQ(s.lampOn[1], 0);
  EXPECT_EQ(s.autoStartState, 1);
  // The copies the Kommunikator's progress answer carries.
  const JOBPROGRESSSTRUCT progress = JobProgressTable::Instance().Get();
  EXPECT_EQ(progress.headerWord, 3);
  EXPECT_EQ(progress.stateBytes[1], 0);  // no compressor sensor
  JobProgressTable::Instance().Reset();
}

TEST_F(MachineStatusTest, TheWatchsValuesCountOnceItRanACycle) {
  BuildWatch();
  head0.lightSource.coolingDown = true;
  MACHINESTATUSSTRUCT before;
  machine.GetStatus(before);
  EXPECT_EQ(before.healthValues[0], 0);
  machine.AutomationSide().GetHealthWatch()->RunCycle();
  MACHINESTATUSSTRUCT after;
  machine.GetStatus(after);
  EXPECT_EQ(after.healthValues[0], static_cast<int32_t>(HealthWatch::kLampCoolingDown));
}

TEST_F(MachineStatusTest, OneShotEventsAreReportedOnce) {
  machine.Status().RaiseExposureFinishedEvent();
  MACHINESTATUSSTRUCT first;
  machine.GetStatus(first);
  EXPECT_EQ(first.eventBits & 0x2, 0x2);
  MACHINESTATUSSTRUCT second;
  machine.GetStatus(second);
  EXPECT_EQ(second.eventBits & 0x2, 0);

  machine.Status().RaiseMachineEvent(false);
  machine.Status().RaiseVlfEvent(false);
  machine.manualAllowed = false;
  MACHINESTATUSSTRUCT held;
  held.statusFlags = 0x20;
  machine.GetStatus(held);
  EXPECT_EQ(held.statusFlags & 0x70, 0x30);  // 0x40/0x20 kept as the record had them
  machine.ClearReportedStatusEvents(held);
  machine.manualAllowed = true;
  MACHINESTATUSSTRUCT later;
  machine.GetStatus(later);
  EXPECT_EQ(later.statusFlags & 0x50, 0x40);  // machine event cleared, VLF event pending
  machine.ClearReportedStatusEvents(later);
  MACHINESTATUSSTRUCT last;
  machine.GetStatus(last);
  EXPECT_EQ(last.statusFlags & 0x70, 0);
}

TEST_F(MachineStatusTest, AFailingSensorIsReportedAndThrownOnce) {
  head0.fail = true;
  MACHINESTATUSSTRUCT s;
  try {
    machine.GetStatus(s);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 10001);
    EXPECT_EQ(e.GetInfo().rfind("Error in 'Machine::GetStatus'. Position: 10, GetLastError: ", 0), 0u);
  }
  EXPECT_EQ(TestEnvironment::ListEntries(10001).size(), 1u);
  head0.fail = false;
  EXPECT_NO_THROW(machine.GetStatus(s));
  machine.MarkDestroying();
  MACHINESTATUSSTRUCT untouched;
  head0.dmdTemp = 99.0f;
  machine.GetStatus(untouched);
  EXPECT_FLOAT_EQ(untouched.dmdTemperature[0], 0.0f);
}



// ---- fields read from the machine's heads and exposure -------------------------------------------

// The base's head operations over recording heads, with the base's own status.
class HeadStatusMachine : public HeadsTestMachine {
 public:
  void GetStatus(MACHINESTATUSSTRUCT& status) override { Machine::GetStatus(status); }
};

class MachineHeadStatusTest : public ::testing::Test {
 protected:
  MachineHeadStatusTest() {
    machine.Heads({&head0, &head1});
    machine.heads = {head0.GetInterface(), head1.GetInterface()};
    head0.x = 1000;
    head1.x = 2000;
    head0.progress = 20.0f;
    head1.progress = 40.0f;
    ExposureThreadParts parts;
    parts.exposedJobs = &exposed;
    machine.Exposure().AttachExposureParts(std::move(parts));
  }

  TestEnvironment env;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  FakeMachineHead head0{0, log};
  FakeMachineHead head1{1, log};
  JobList exposed;
  std::unique_ptr<HeadStatusMachine> holder = std::make_unique<HeadStatusMachine>();
  HeadStatusMachine& machine = *holder;
};

// Both heads report one X: the exposing head's, the first head's unless only the second
// exposes. The progress is the exposing heads' mean while the machine exposes.
TEST_F(MachineHeadStatusTest, HeadXProgressAndExposedJobsFollowTheExposure) {
  struct Case {
    bool machineExposing, first, second;
    int32_t x;
    float progress;
  };
  for (const Case& c : {Case{false, false, false, 1000, 0.0f}, Case{true, true, false, 1000, 30.0f},
                        Case{true, false, true, 2000, 30.0f}, Case{true, true, true, 1000, 30.0f}}) {
    SCOPED_TRACE(::testing::Message() << c.first << c.second);
    machine.exposing = c.machineExposing;
    machine.Exposure().SetExposing(c.machineExposing);
    head0.exposing = c.first;
    head1.exposing = c.second;
    MACHINESTATUSSTRUCT s;
    machine.GetStatus(s);
    EXPECT_EQ(s.headX[0], c.x);
    EXPECT_EQ(s.headX[1], c.x);
    EXPECT_FLOAT_EQ(s.exposureProgress, c.progress);
    EXPECT_EQ(s.exposing, c.machineExposing ? 1 : 0);
  }
  EXPOSUREJOBSTRUCT job;
  exposed.AddTail(job);
  exposed.AddTail(job);
  MACHINESTATUSSTRUCT s;
  machine.GetStatus(s);
  EXPECT_EQ(s.exposedJobs, 2);
  // The base leaves the two cover fields of the automatic-cover machines alone.
  EXPECT_EQ(s.autoCover, 0);
  EXPECT_EQ(s.coverPower, 0);
  machine.Status().FillCoverStatus(s, true);
  EXPECT_EQ(s.autoCover, 0) << "the base has no automatic cover";
  EXPECT_EQ(s.coverPower, 1);
}

}  // namespace
