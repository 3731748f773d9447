// The Compax3 axis against the simulated drive on the virtual bus. Waits run on a
// stepping pacer: the manual clock moves by each sleep, so the 60 s homing time-out
// passes in moments while the drive still gets real time to answer.
// ORVIX_CONCURRENCY_TEST: the bus's receive thread and the simulated nodes' threads.
#include "fieldio/can/CanMotor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tests/support/CanTestBench.h"
#include "fieldio/drives/Compax3ParameterTable.h"
#include "platform/DrivePacer.h"
#include "fieldio/IOEngine.h"
#include "app/ParameterTable.h"
#include "fieldio/can/canopen/CCanSdoClient.h"
#include "fieldio/can/canopen/CDigitalOutput.h"
#include "sim/can/Compax3DriveSim.h"

namespace {

constexpr int kNode = 3;

class CanMotorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_.ConfigureBus();
    bench_.ConfigureNode(kNode);
    drive_.SetHomingDurationMs(10);
    drive_.Start();
    ASSERT_TRUE(manager_.Init());
    manager_.Start();
    ASSERT_TRUE(CanTestBench::WaitFor([&] { return drive_.NmtState() == nmt::kStateOperational; }));
  }
  CANMOTORCONFIG Config(int32_t axis, bool active = true, bool gantry = false, int32_t offset = 0) {
    MOTORCONFIG m;
    m.version = 4;
    m.name = "Heads\\FirstHead\\Axis";
    m.motorModule = axis;
    m.isActive = active;
    m.gantry = gantry;
    m.offset = offset;
    return MakeCanMotorConfig(m, kNode, manager_);
  }
  std::unique_ptr<CanMotor> Motor(int32_t axis = CanMotor::Y1, bool active = true, bool gantry = false,
                                  int32_t offset = 0) {
    return std::make_unique<CanMotor>(Config(axis, active, gantry, offset), &pacer_);
  }
  // Status changes of the drive reach the motor through its input PDO.
  bool StatusArrives(CanMotor& m, bool error) {
    return CanTestBench::WaitFor([&] { return m.HasError() == error; });
  }
  // The drive positions only with its power stage on, which the axis switches on only
  // once calibrated.
  bool PowerOn(CanMotor& m) {
    if (!CanTestBench::WaitFor([&] { return m.IsMotorCalibrated(); })) return false;
    m.SetPower(true);
    return CanTestBench::WaitFor([&] { return m.GetPower(); });
  }

  CanTestBench bench_{"c3-test"};
  sim::Compax3DriveSim drive_{bench_.Attach("compax3"), kNode};
  CanBusManager manager_;
  platform::SteppingDrivePacer pacer_{bench_.Env().Clock()};
  RegistryAccess registry_;
};

TEST_F(CanMotorTest, ConstructionInitialisesTheDriveWithTheAxisDefaults) {
  auto m = Motor(CanMotor::XA);
  EXPECT_EQ(drive_.GetU32(0x2302, 1), 4170u);  // manual speed 417 in tenths
  EXPECT_EQ(m->ActualSpeed(), 417);
  EXPECT_EQ(drive_.GetU32(0x2306, 1), 3000u);
  EXPECT_EQ(drive_.GetU32(0x2306, 2), 3000u);
  EXPECT_EQ(drive_.GetU32(0x2306, 3), 10000u);
  EXPECT_EQ(drive_.GetU32(0x2306, 4), 10000u);
  EXPECT_EQ(m->GetVMax(), 417 * 60);
  EXPECT_EQ(m->GetMotorVersion(), 4711);
  EXPECT_NE(m->GetMotorType(), 0);
  EXPECT_NE(Motor(CanMotor::XB)->GetMotorType(), m->GetMotorType());
  uint32_t v = 9;
  ASSERT_TRUE(registry_.ReadDword("Software\\Corvane\\Halvane\\Heads\\FirstHead\\Trigger", "HardwareType", v, false));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(registry_.ReadDword(std::string(IOEngine::kIOConfigKey) + "Heads\\FirstHead\\Axis", "C3OffsetSize[byte]",
                                  v, false));
  EXPECT_EQ(v, 2u);
}

TEST_F(CanMotorTest, Version3TakesItsRampsFromTheRegistryAndWritesMissingOnesBack) {
  const std::string key = std::string(IOEngine::kIOConfigKey) + "Heads\\FirstHead\\Axis";
  registry_.WriteDword(key, "C3Acceleration", 4444);
  CANMOTORCONFIG c = Config(CanMotor::Y2);
  c.motor.version = 3;
  CanMotor m(c, &pacer_);
  EXPECT_EQ(drive_.GetU32(0x2306, 1), 4444u);
  uint32_t v = 0;
  ASSERT_TRUE(registry_.ReadDword(key, "C3Jerk", v, false));
  EXPECT_EQ(v, 1600000u);
  ASSERT_TRUE(registry_.ReadDword(key, "C3ManualSpeed", v, false));
  EXPECT_EQ(v, 650u);
}

TEST_F(CanMotorTest, AnUnknownAxisIsReported204AndGetsTheGeneralDefaults) {
  auto m = Motor(7);
  EXPECT_EQ(m->GetAxisName(), "undefined");
  EXPECT_EQ(m->ManualSpeed(), 1000);
  const auto reports = TestEnvironment::ListEntries(204);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Heads\\FirstHead\\Axis Version");
}

TEST_F(CanMotorTest, SetSpeedOf60000WithMaximum1000WritesTenThousand) {
  auto m = Motor();
  m->SetSpeed(60000);
  EXPECT_EQ(drive_.GetU32(0x2302, 1), 10000u);
  EXPECT_EQ(m->ActualSpeed(), 1000);
  m->SetSpeed(600000);  // limited as well
  EXPECT_EQ(drive_.GetU32(0x2302, 1), 10000u);
  m->SetSpeed(30000);
  EXPECT_EQ(drive_.GetU32(0x2302, 1), 5000u);
}

TEST_F(CanMotorTest, ErrorCodesOfADriveWithAndWithoutErrorAndOfAnInactiveMotor) {
  auto m = Motor();
  EXPECT_EQ(m->GetErrorCode(), 1);
  drive_.InjectError(0x7320);
  ASSERT_TRUE(StatusArrives(*m, true));
  EXPECT_EQ(m->GetErrorCode(), 0x7320);
  EXPECT_EQ(m->GetErrorText(0x17320), "Tracking Error");  // the low 16 bits
  m->ClearError();  // the reset pulse clears it on the drive
  ASSERT_TRUE(StatusArrives(*m, false));
  EXPECT_EQ(m->GetErrorCode(), 1);
  auto inactive = Motor(CanMotor::Y1, false);
  const uint32_t requests = drive_.TotalSdoRequests();
  EXPECT_EQ(inactive->GetErrorCode(), -1);
  EXPECT_TRUE(inactive->IsMotorCalibrated());
  EXPECT_TRUE(inactive->GetPower());
  inactive->SetPosition(1000.0, 100, 1);
  EXPECT_EQ(inactive->GetCurrentPos(), 0);
  EXPECT_TRUE(inactive->WaitComplete(100));
  EXPECT_EQ(drive_.TotalSdoRequests(), requests);
}

TEST_F(CanMotorTest, HomingThatNeverCompletesEndsWith1707AfterSixtySeconds) {
  drive_.SetHomingDurationMs(-1);
  auto m = Motor(CanMotor::Y1);
  const int64_t start = bench_.Env().Clock().NowMs();
  const auto realStart = std::chrono::steady_clock::now();
  try {
    m->Home();
    FAIL() << "homing did not time out";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 1707);
    EXPECT_EQ(e.GetInfo(), "Heads\\FirstHead\\Axis Timeout while Homing");
  }
  EXPECT_GE(bench_.Env().Clock().NowMs() - start, CanMotor::kHomingTimeoutMs);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(20));
  EXPECT_FALSE(m->Calibrated());
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return (drive_.ControlBits() & sim::Compax3DriveSim::kHome) == 0; }));
}

TEST_F(CanMotorTest, CalibrateRetriesOnceThenThrowsFatal) {
  drive_.SetHomingDurationMs(-1);
  auto m = Motor(CanMotor::Y2);
  try {
    m->Calibrate();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 1711);
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
    EXPECT_EQ(e.GetInfo(), "Heads\\FirstHead\\Axis Error while homing.");
  }
  EXPECT_EQ(drive_.HomingStarts(), 2u);
  EXPECT_EQ(TestEnvironment::ListEntries(1707).size(), 2u);
}

TEST_F(CanMotorTest, HomingEndsWhenTheDriveIsHomed) {
  auto m = Motor(CanMotor::Y1);
  ASSERT_TRUE(m->Home());
  EXPECT_TRUE(m->IsMotorCalibrated());
  m->Calibrate();
  EXPECT_TRUE(m->Calibrated());
  EXPECT_EQ(drive_.HomingStarts(), 2u);
  EXPECT_TRUE(CanTestBench::WaitFor([&] { return (drive_.ControlBits() & sim::Compax3DriveSim::kHome) == 0; }));
}

TEST_F(CanMotorTest, AnXaAxisAloneLeavesHomingToTheFirstHead) {
  auto m = Motor(CanMotor::XA);
  EXPECT_TRUE(m->Home());
  EXPECT_EQ(drive_.HomingStarts(), 0u);
}

TEST_F(CanMotorTest, GantryOffsetsAreScaledOrReplacedByZero) {
  struct Case {
    uint32_t offsetSize;
    int32_t configured;
    int32_t offset;
    bool reported;
  } cases[] = {{2, 12, 120, false}, {2, -30, -300, false}, {4, 12, 120000, false},
               {2, 5000, 0, true},  {2, -5000, 0, true},   {4, 3277, 0, true}};
  const std::string key = std::string(IOEngine::kIOConfigKey) + "Heads\\FirstHead\\Axis";
  for (const Case& c : cases) {
    ErrorList::Instance().Clear();
    registry_.WriteDword(key, "C3OffsetSize[byte]", c.offsetSize);
    auto m = Motor(CanMotor::XB, true, true, c.configured);
    EXPECT_EQ(m->Offset(), c.offset) << c.configured;
    const auto reports = TestEnvironment::ListEntries(1711);
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u) << c.configured;
    if (c.reported) {
      EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
      EXPECT_NE(reports[0].GetInfo().find("Using offset '0' instead of configuration value"), std::string::npos);
    }
  }
}

TEST_F(CanMotorTest, GantryHomingSendsTheOffsetAndReadsItBack) {
  auto m = Motor(CanMotor::XA, true, true, 12);
  ASSERT_TRUE(m->Home());
  EXPECT_EQ(drive_.GetU32(0x2302, 5), 120u);
  EXPECT_EQ(m->OffsetReadBack(), 120);
}

TEST_F(CanMotorTest, SetPositionWritesTheMasksTheTargetAndStarts) {
  drive_.SetHomed(true);
  auto m = Motor(CanMotor::Y1);
  ASSERT_TRUE(PowerOn(*m));
  const uint32_t starts = drive_.PositioningStarts();
  m->SetPosition(123456.0, 60000, 1);
  EXPECT_EQ(drive_.GetU32(0x2303, 2), 3u);
  EXPECT_EQ(drive_.GetU32(0x2303, 1), 2u);  // mode 1 on an axis other than XA
  EXPECT_EQ(static_cast<int32_t>(drive_.GetU32(0x2301, 1)), 1234560);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return drive_.PositioningStarts() == starts + 1; }));
  EXPECT_EQ(drive_.Position(), 1234560);
  EXPECT_EQ(drive_.GetU32(0x2302, 1), 10000u);

  registry_.WriteDword("Software\\Corvane\\Halvane\\Heads\\FirstHead\\Trigger", "HardwareType", 1);
  auto masked = Motor(CanMotor::Y1);
  ASSERT_TRUE(masked->UsesEnableMaskOne());
  masked->SetPosition(-5000.0, 6000, 1);
  EXPECT_EQ(drive_.GetU32(0x2303, 2), 1u);
  EXPECT_EQ(drive_.GetU32(0x2303, 1), 0u);
  EXPECT_EQ(static_cast<int32_t>(drive_.GetU32(0x2301, 1)), -50000);
  masked->SetPosition(0.0, 6000, 3);
  EXPECT_EQ(drive_.GetU32(0x2303, 1), 1u);
}

// The drive refuses what the real one refuses: no move without the power stage, no
// absolute move unhomed (mode 0: reset mask 0); a relative move (mode 1 on Y1 sets
// reset mask bit 1) needs no homing.
TEST_F(CanMotorTest, TheDriveMovesOnlyPoweredAndAnAbsoluteMoveOnlyHomed) {
  struct Case {
    const char* name;
    bool homed;
    bool power;
    int32_t mode;
    bool moves;
  };
  const Case cases[] = {
      {"unpowered", true, false, 1, false},
      {"powered, homed, absolute", true, true, 0, true},
      {"powered, unhomed, absolute", false, true, 0, false},
      {"powered, unhomed, relative", false, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.SetHomed(true);
    auto m = Motor(CanMotor::Y1);
    if (c.power) {
      ASSERT_TRUE(PowerOn(*m));
    }
    // Homing is lost after power-on, as after a drive fault; the axis keeps its power.
    if (!c.homed) drive_.SetHomed(false);
    const uint32_t starts = drive_.PositioningStarts();
    const uint32_t refused = drive_.RefusedStarts();
    const int32_t before = drive_.Position();
    m->SetPosition(before / 10.0 + 7000.0, 6000, c.mode);
    ASSERT_TRUE(CanTestBench::WaitFor(
        [&] { return drive_.PositioningStarts() + drive_.RefusedStarts() == starts + refused + 1; }));
    EXPECT_EQ(drive_.PositioningStarts() - starts, c.moves ? 1u : 0u);
    EXPECT_EQ(drive_.Position() != before, c.moves);
  }
}

// Every object the axis writes, through every path that writes, gets a download of
// exactly its size: the drive refuses any other, so none may be refused.
TEST_F(CanMotorTest, TheAxisNeverSendsADownloadOfTheWrongSize) {
  drive_.SetHomed(true);
  for (uint32_t offsetSize : {2u, 4u}) {
    registry_.WriteDword(std::string(IOEngine::kIOConfigKey) + "Heads\\FirstHead\\Axis", "C3OffsetSize[byte]",
                         offsetSize);
    auto gantry = Motor(CanMotor::XB, true, true, 12);
    ASSERT_TRUE(gantry->Home());
  }
  auto m = Motor(CanMotor::Y1);
  ASSERT_TRUE(PowerOn(*m));
  m->SetPosition(1000.0, 6000, 1);
  m->SetPosition(2000.0, 6000, 3);
  m->SetSpeed(6000);
  registry_.WriteDword("Software\\Corvane\\Halvane\\Heads\\FirstHead\\Trigger", "HardwareType", 1);
  Motor(CanMotor::Y1)->SetPosition(3000.0, 6000, 1);
  ParameterTable table;
  ASSERT_TRUE(m->GetMotorParameterTable(table));
  for (size_t row = 0; row < table.entries.size(); ++row)
    if (table.entries[row].writable) m->SetMotorParamAtIndex(static_cast<int32_t>(row), "12", table);

  EXPECT_EQ(drive_.SizeRefusals(), 0u);
  for (const auto& [index, sub] : drive_.SizeRefusedObjects()) ADD_FAILURE() << std::hex << index << ":" << int{sub};
  using Object = std::pair<uint16_t, uint8_t>;
  const std::vector<Object> written = drive_.WrittenObjects();
  for (const Object& o : std::vector<Object>{{0x2200, 0}, {0x2301, 1}, {0x2301, 32}, {0x2302, 1}, {0x2302, 5},
                                             {0x2303, 1}, {0x2303, 2}, {0x2306, 1}, {0x2306, 2}, {0x2306, 3},
                                             {0x2306, 4}})
    EXPECT_NE(std::find(written.begin(), written.end(), o), written.end()) << std::hex << o.first << ":" << int{o.second};
}

TEST_F(CanMotorTest, SetPositionOnADriveWithAnErrorThrows1711) {
  auto m = Motor(CanMotor::Y1);
  drive_.InjectError(0x7320);
  ASSERT_TRUE(StatusArrives(*m, true));
  try {
    m->SetPosition(1000.0, 100, 1);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 1711);
    EXPECT_EQ(e.GetInfo(), "Y1 SetPosition Motor Error 0x7320: Tracking Error");
  }
}

TEST_F(CanMotorTest, WaitCompleteWaitsForThePositionOrTimesOut) {
  drive_.SetHomed(true);
  auto m = Motor(CanMotor::Y1);
  EXPECT_FALSE(m->WaitComplete(100));  // power off
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return m->IsMotorCalibrated(); }));
  m->SetPower(true);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return m->GetPower(); }));
  EXPECT_TRUE(CanTestBench::WaitFor([&] { return (drive_.ControlBits() & sim::Compax3DriveSim::kRelease) != 0; }));
  drive_.SetMoveDurationMs(30);
  m->SetPosition(2000.0, 6000, 1);
  // The stepping pacer gives the drive its 30 ms of real time within the time-out.
  EXPECT_TRUE(m->WaitComplete(60000));
  drive_.SetMoveDurationMs(100000);
  m->SetPosition(4000.0, 6000, 1);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return !m->IsInPosition(); }));
  EXPECT_FALSE(m->WaitComplete(200));
  bool reported = false;
  for (const Error& e : TestEnvironment::ListEntries(1711)) reported |= e.GetInfo() == "Y1 Motor WaitComplete timeout!";
  EXPECT_TRUE(reported);
}

TEST_F(CanMotorTest, SetPowerOnAnUncalibratedAxisChangesNothing) {
  auto m = Motor(CanMotor::Y1);
  m->SetPower(true);
  platform::SleepMs(20, false);
  EXPECT_EQ(drive_.ControlBits() & sim::Compax3DriveSim::kPower, 0);
}

TEST_F(CanMotorTest, ReportErrorNamesTheAxisAndOnlyAGantryHasAnXbCode) {
  auto xa = Motor(CanMotor::XA);
  drive_.InjectError(0x2320);
  ASSERT_TRUE(StatusArrives(*xa, true));
  EXPECT_TRUE(xa->ReportError());
  auto reports = TestEnvironment::ListEntries(1711);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo().rfind("Motor Error on XA 0x2320: Overcurrent (power stage)\nMotor state:\n", 0), 0u);
  ErrorList::Instance().Clear();
  auto y = Motor(CanMotor::Y2);
  y->ReportError();
  reports = TestEnvironment::ListEntries(1711);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo().rfind("Motor Error on Y2 0x2320: ", 0), 0u);
  ErrorList::Instance().Clear();
  drive_.InjectError(0x5491);  // power stage off: no report
  y->ReportError();
  EXPECT_TRUE(TestEnvironment::ListEntries(1711).empty());
}

TEST_F(CanMotorTest, TheStateDescriptionShowsInputsStatusAndPositions) {
  drive_.SetInputs(0x0013);  // clearances, no energy, negative limit active
  auto m = Motor(CanMotor::Y1);
  std::string text;
  m->GetStateDescription(text);
  EXPECT_EQ(text.rfind("\n***** servo state *****\n\nInputs: 0x13 \n clearance own\t-> true", 0), 0u) << text;
  EXPECT_NE(text.find("\n positive limit\t-> false\n negative limit\t-> true\n"), std::string::npos);
  EXPECT_NE(text.find("\nY1 The target position is 0.000000 \xB5m"), std::string::npos);
  EXPECT_NE(text.find("\t -> it's not energized\n"), std::string::npos);
  EXPECT_NE(text.find("\t -> a limit switch is activated\n"), std::string::npos);
  EXPECT_EQ(text.find("missing clearance"), std::string::npos);
  EXPECT_NE(text.find("\t -> no new target position was received\n"), std::string::npos);

  CANMOTORCONFIG none = Config(CanMotor::Y1);
  none.sdoClient = nullptr;
  CanMotor offline(none, &pacer_);
  offline.GetStateDescription(text);
  EXPECT_EQ(text, "\n***** servo state *****\n\n  No CAN connection. Simulation modus active.");
}

TEST_F(CanMotorTest, TheDestructorSwitchesReleaseAndPowerOff) {
  auto m = Motor(CanMotor::Y1);
  manager_.GetDigitalOutput(kNode, 1)->setOutput(0x03, 0);
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return drive_.ControlBits() == 0x03; }));
  m.reset();
  ASSERT_TRUE(CanTestBench::WaitFor([&] { return (drive_.ControlBits() & 0x03) == 0; }));
  const auto history = drive_.ControlHistory();
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[history.size() - 2], 0x01);  // release first, then power
}

TEST_F(CanMotorTest, TheMotorTestRunsThirtyCycles) {
  const std::string key = std::string(IOEngine::kIOConfigKey) + "Heads\\FirstHead\\Axis";
  registry_.WriteDword(key, "MotorTests", 1);
  auto m = Motor(CanMotor::Y1);
  // The last frames may still be on their way to the drive.
  // The test drives with the power stage off until the end of its first cycle: the
  // drive refuses those five starts and runs the 29 x 4 after.
  EXPECT_TRUE(CanTestBench::WaitFor([&] { return drive_.PositioningStarts() == 29u * 4; }));
  EXPECT_EQ(drive_.RefusedStarts(), 5u);
  EXPECT_TRUE(CanTestBench::WaitFor([&] { return drive_.Position() == 0; }));
  EXPECT_EQ(drive_.HomingStarts(), 1u);
  bool started = false;
  for (const Error& e : TestEnvironment::ListEntries(2029))
    started |= e.GetInfo() == "Heads\\FirstHead\\Axis SendTestDrivingCycle() Starting Motor Tests [1]";
  EXPECT_TRUE(started);
}

TEST_F(CanMotorTest, TheParameterTableIsFilledFromTheDrive) {
  drive_.SetC3Object(0x866, 1, 250);
  auto m = Motor(CanMotor::Y1);
  ParameterTable table;
  ASSERT_TRUE(m->GetMotorParameterTable(table));
  ASSERT_EQ(table.entries.size(), 31u);
  EXPECT_EQ(table.entries[1].value, 4711);
  EXPECT_EQ(table.entries[2].value, 650);  // the speed read back
  EXPECT_EQ(table.entries[5].value, 10000);
  EXPECT_EQ(table.entries[17].value, 102);  // 0x2100:2
  EXPECT_EQ(table.entries[17].valueText, "102");
  EXPECT_EQ(table.entries[25].value, 250);  // through the object request
  EXPECT_EQ(table.displayMode, -1);
  table.Format(1);
  EXPECT_EQ(table.entries[5].valueText, "10 m/s\xB2");
}

TEST_F(CanMotorTest, RowsAreWrittenInDisplayUnits) {
  auto m = Motor(CanMotor::Y1);
  ParameterTable table;
  ASSERT_TRUE(m->SetMotorParamAtIndex(5, "3.5", table));
  EXPECT_EQ(m->GetAcceleration(), 3.5);
  EXPECT_EQ(drive_.GetU32(0x2306, 1), 3500u);
  EXPECT_EQ(drive_.GetU32(0x2306, 2), 10000u);
  ASSERT_TRUE(m->SetMotorParamAtIndex(25, "17", table));
  EXPECT_EQ(drive_.C3Object(0x866, 1), 17);
  table.unitMode = 0;
  ASSERT_TRUE(m->SetMotorParamAtIndex(7, "123456", table));
  EXPECT_EQ(drive_.GetU32(0x2306, 3), 123456u);

  const uint32_t requests = drive_.TotalSdoRequests();
  EXPECT_FALSE(m->SetMotorParamAtIndex(12, "1", table));  // "Controlword" is read only
  EXPECT_FALSE(m->SetMotorParamAtIndex(10, "1", table));  // writable, but no member of its own
  EXPECT_EQ(drive_.TotalSdoRequests(), requests);
  EXPECT_THROW(m->SetMotorParamAtIndex(31, "1", table), std::invalid_argument);
  EXPECT_THROW(m->SetMotorParamAtIndex(-1, "1", table), std::invalid_argument);
}

// A GUI text that is no finite number, or one beyond the drive's words, writes nothing.
TEST_F(CanMotorTest, RowsRefuseValuesThatAreNotFiniteOr32Bit) {
  auto m = Motor(CanMotor::Y1);
  struct Case {
    int32_t unitMode;
    const char* text;
  };
  const Case cases[] = {{1, "nan"}, {1, "inf"}, {1, "-INF"}, {0, "nan"}, {0, "infinity"},
                        {0, "2147483648"}, {0, "-2147483649"}, {1, "1e30"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.unitMode << " \"" << c.text << "\"");
    ParameterTable table;
    table.unitMode = c.unitMode;
    const uint32_t requests = drive_.TotalSdoRequests();
    EXPECT_FALSE(m->SetMotorParamAtIndex(7, c.text, table));
    EXPECT_FALSE(m->SetMotorParamAtIndex(5, c.text, table));
    EXPECT_EQ(drive_.TotalSdoRequests(), requests);
  }
  ParameterTable table;
  table.unitMode = 0;
  ASSERT_TRUE(m->SetMotorParamAtIndex(7, "2147483647", table));  // the largest word still goes
  EXPECT_EQ(drive_.GetU32(0x2306, 3), 2147483647u);
}

TEST_F(CanMotorTest, StepTimes) {
  auto xa = Motor(CanMotor::XA);  // A 3000, J 10000, V 417
  auto y = Motor(CanMotor::Y1);   // A 10000, J 1600000, V 650
  const double r = 10000.0 / 1600000.0;
  struct Case {
    CanMotor* motor;
    double distance, limit, expected;
    const char* why;
  } cases[] = {
      {xa.get(), 0, 0, 0, "no distance: step 2 gives 0"},
      {xa.get(), 20, 0, 0.4, "jerk-limited (g = 0.1)"},
      {y.get(), 10000 * (std::pow(0.05 + 1.5 * r, 2) - r * r / 4), 0, 2 * 0.05 + 4 * r, "acceleration-limited"},
      {xa.get(), 834, 0, 2 + 3 * std::sqrt(0.0417), "speed-limited, jerk ramps"},
      {xa.get(), 834, 100, 2 * (834 / 200.0 - 0.05) + 0.4, "a lower speed limit"},
      {xa.get(), 834, 5000, 2 + 3 * std::sqrt(0.0417), "a higher limit than the manual speed"},
      {y.get(), 650 * (2 * r + (0.065 - r)) + 1300, 0, 4 * r + 2 * (0.065 - r) + 2, "speed-limited, ramps"},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.motor->GetStepTime(c.distance, c.limit), c.expected, 1e-9) << c.why;

  int32_t time = 0, distance = 0;
  EXPECT_TRUE(xa->GetSpeedChangeParameter(400000, time, distance));  // s 400: sqrt(sJ) 2000 <= A
  EXPECT_EQ(time, 400);
  EXPECT_EQ(distance, 80000);
  EXPECT_TRUE(xa->GetSpeedChangeParameter(1000000, time, distance));  // s 1000: sqrt(sJ) 3162 > A
  EXPECT_EQ(time, static_cast<int32_t>((1000.0 / 3000 + 0.3) * 1000));
  EXPECT_EQ(distance, static_cast<int32_t>(1000 * (1000.0 / 3000 + 0.3) / 2 * 1000));
}

TEST(CanMotorScale, ScaleCodesAndTheirRange) {
  TestEnvironment env;
  EXPECT_EQ(CanMotor::ScaleValue(1000, 1), 10000);
  EXPECT_EQ(CanMotor::ScaleValue(12, 0), 12);
  EXPECT_EQ(CanMotor::ScaleValue(3, 32 + 4), 48);
  EXPECT_EQ(CanMotor::ScaleValue(-2.5, 2), -250);
  EXPECT_TRUE(TestEnvironment::ListEntries(1711).empty());
  EXPECT_EQ(CanMotor::ScaleValue(3277, 1), 32770);
  EXPECT_EQ(CanMotor::ScaleValue(-3277, 1), -32770);
  const auto reports = TestEnvironment::ListEntries(1711);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].GetInfo(), "A motor configuration parameter is to high. (Value: 3277.000000 Maximum: 3276.000000)");
  EXPECT_EQ(reports[1].GetInfo(), "A motor configuration parameter is to low. (Value: -3277.000000 Minimum: -3276.000000)");
}

}  // namespace

namespace {

TEST_F(CanMotorTest, ADriveWhoseNodeHasNoCanObjectsIsInactive) {
  MOTORCONFIG m;
  m.version = 4;
  m.name = "Heads\\FirstHead\\Other";
  m.motorModule = CanMotor::Y1;
  m.isActive = true;
  const CANMOTORCONFIG config = MakeCanMotorConfig(m, 9, manager_);
  EXPECT_EQ(config.sdoClient, nullptr);
  EXPECT_EQ(config.controlOutput, nullptr);
  CanMotor motor(config, &pacer_);
  EXPECT_FALSE(motor.GetIsActive());
  EXPECT_EQ(motor.GetErrorCode(), -1);
  EXPECT_FALSE(motor.Home());
}

}  // namespace
