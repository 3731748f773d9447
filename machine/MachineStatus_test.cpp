// The machine's part of the status record on a test machine with fake heads: the per-head
// fields, the watch's values once valid, the one-shot events and a failing sensor.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app/StatusRecords.h"
#include "machine/HealthWatch.h"
#include "tests/support/FakeExposureHead.h"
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
  EXPECT_FLOAT_EQ(s.headValueA[0], 31.5f);
  EXPECT_FLOAT_EQ(s.headValueB[0], 20.0f);
  EXPECT_EQ(s.lampOn[0], 1);
  EXPECT_EQ(s.headOutputOn[0], 1);
  EXPECT_EQ(s.headActive[0], 1);
  EXPECT_EQ(s.headFlagB[0], 1);
  EXPECT_EQ(s.headPos2[0], 1234);
  EXPECT_EQ(s.focusStatus[0], 1);
  EXPECT_EQ(s.headHours[0], 7200u);
  EXPECT_EQ(s.moduleBits[0], 0x5);
  EXPECT_EQ(s.headValueC[0], 0);  // no watch yet
  const MACHINESTATUSSTRUCT initial;
  EXPECT_EQ(s.headValueC[1], initial.headValueC[1]);
  EXPECT_EQ(s.focusStatus[1], 3);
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
  EXPECT_EQ(before.headValueC[0], 0);
  machine.GetHealthWatch()->RunCycle();
  MACHINESTATUSSTRUCT after;
  machine.GetStatus(after);
  EXPECT_EQ(after.headValueC[0], static_cast<int32_t>(HealthWatch::kLampCoolingDown));
}

TEST_F(MachineStatusTest, OneShotEventsAreReportedOnce) {
  machine.RaiseExposureFinishedEvent();
  MACHINESTATUSSTRUCT first;
  machine.GetStatus(first);
  EXPECT_EQ(first.eventBits & 0x2, 0x2);
  MACHINESTATUSSTRUCT second;
  machine.GetStatus(second);
  EXPECT_EQ(second.eventBits & 0x2, 0);

  machine.RaiseMachineEvent(false);
  machine.RaiseVlfEvent(false);
  machine.manualAllowed = false;
  MACHINESTATUSSTRUCT held;
  held.machineStatusBits = 0x20;
  machine.GetStatus(held);
  EXPECT_EQ(held.machineStatusBits & 0x70, 0x30);  // 0x40/0x20 kept as the record had them
  machine.ClearReportedStatusEvents(held);
  machine.manualAllowed = true;
  MACHINESTATUSSTRUCT later;
  machine.GetStatus(later);
  EXPECT_EQ(later.machineStatusBits & 0x50, 0x40);  // machine event cleared, VLF event pending
  machine.ClearReportedStatusEvents(later);
  MACHINESTATUSSTRUCT last;
  machine.GetStatus(last);
  EXPECT_EQ(last.machineStatusBits & 0x70, 0);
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
  EXPECT_FLOAT_EQ(untouched.headValueA[0], 0.0f);
}

}  // namespace
