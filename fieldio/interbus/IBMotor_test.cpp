// The Interbus servo axis against a simulated servo drive on the controller simulator.
#include "fieldio/interbus/IBMotor.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/LanguageDll.h"
#include "app/RegistryAccess.h"
#include "sim/interbus/InterbusControlServer.h"
#include "tests/support/InterbusControlClient.h"
#include "tests/support/InterbusTestBench.h"

namespace {

template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

std::vector<Error> Entries(int32_t code, uint32_t level) {
  std::vector<Error> found;
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetLevel() == level) found.push_back(e);
  return found;
}

constexpr int kNodeIn = 20;
constexpr int kNodeOut = 30;
constexpr char kName[] = "Heads\\FirstHead\\LinearMotorX";

MOTORCONFIG Config(int32_t scale = 4, bool active = true) {
  MOTORCONFIG config;
  config.name = kName;
  config.isActive = active;
  config.scale = scale;
  config.offset = 500;
  config.calibrationDirection = 1;
  config.nodeIn = kNodeIn;
  config.nodeOut = kNodeOut;
  return config;
}

class IBMotorTest : public ::testing::Test {
 protected:
  // The drive's axis is referenced unless a test says otherwise: it moves only then.
  IBMotorTest() { drive->SetCalibrated(true); }

  InterbusBench bench;
  interbus_sim::InterbusControllerSim& sim = bench.Sim();
  std::shared_ptr<interbus_sim::SimServoDrive> drive = sim.AddServoDrive(kNodeIn, kNodeOut);
  std::shared_ptr<Interbus> master = bench.Open();
  InterbusRef ref{bench.Factory()};

  std::array<uint8_t, 8> CommandBlock() const {
    std::array<uint8_t, 8> block{};
    for (int i = 0; i < 8; ++i) block[static_cast<size_t>(i)] = sim.OutputByte(2 * kNodeOut + i);
    return block;
  }
};

TEST_F(IBMotorTest, AMoveWritesItsBlockTogglesAndCompletesOnTheDrivesEcho) {
  IBMotor motor(ref, Config(4), 50.0f);
  drive->SetPower(true);
  drive->SetMaximumSpeed(2184533);  // just above 1000 x 4 x 546.133: 1000 after truncation
  drive->SetMotionDelayMs(200);
  const uint8_t before = CommandBlock()[0];
  motor.SetPosition(1000.0, 0);

  const std::array<uint8_t, 8> block = CommandBlock();
  EXPECT_EQ(block[1], 54);
  EXPECT_EQ(block[2], 0);
  EXPECT_EQ(block[3], 0);
  EXPECT_EQ((std::array<uint8_t, 4>{block[4], block[5], block[6], block[7]}),
            (std::array<uint8_t, 4>{0x00, 0x00, 0x0F, 0xA0}));  // 4000, high byte first
  // Four commands went out (maximum speed, speed, position, move), so the toggle is back
  // where it started; the drive saw each one as a new command.
  EXPECT_EQ(block[0] & 1, before & 1);
  const auto commands = drive->Commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].code, 6);
  EXPECT_EQ(commands[0].parameter, 12);
  EXPECT_EQ(commands[1].code, 7);
  EXPECT_EQ(commands[1].parameter, 13);
  EXPECT_EQ(commands[1].value, 2184532);
  EXPECT_EQ(commands[2].parameter, 9);
  EXPECT_EQ(commands[3].code, 54);
  EXPECT_EQ(commands[3].value, 4000);
  for (size_t i = 1; i < commands.size(); ++i) EXPECT_NE(commands[i].control & 1, commands[i - 1].control & 1);

  EXPECT_FALSE(motor.IsPosReady());  // the drive has not echoed yet
  EXPECT_TRUE(motor.WaitComplete(20000));
  EXPECT_TRUE(motor.IsPosReady());
  EXPECT_EQ(motor.ReachedTarget(), 1000);
  EXPECT_EQ(drive->Position(), 4000);
  EXPECT_EQ(motor.GetCurrentPos(), 1000);  // the drive's value divided by the scale
}

TEST_F(IBMotorTest, SetSpeedSendsOnlyAChangedSpeed) {
  IBMotor motor(ref, Config(4), 50.0f);
  motor.SetSpeed(100);
  motor.SetSpeed(100);
  auto commands = drive->Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].code, 7);
  EXPECT_EQ(commands[0].value, 218453);  // 100 x 546.133 x 4, truncated
  EXPECT_EQ(drive->Speed(), 218453);
  EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), 1u);
  motor.SetSpeed(50);
  EXPECT_EQ(drive->Commands().size(), 2u);

  // With scale 1 a move goes out unscaled, with the speed first.
  IBMotor unscaled(ref, Config(1), 50.0f);
  unscaled.SetPosition(1234.4, 77, 2);
  commands = drive->Commands();
  EXPECT_EQ(commands.back().code, 56);
  EXPECT_EQ(commands.back().value, 1234);
  EXPECT_EQ(commands[commands.size() - 2].value, 42052);  // 77 x 546.133
}

TEST_F(IBMotorTest, QueriesAndCommands) {
  IBMotor motor(ref, Config(2), 50.0f);
  drive->SetMaximumSpeed(1092267);
  drive->SetSoftwareVersion(784);
  drive->SetPosition(-3000);
  EXPECT_EQ(motor.GetVMax(), 1000);
  EXPECT_EQ(motor.GetSMVersion(), 784);
  ASSERT_EQ(TestEnvironment::ListEntries(2029).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(2029)[0].GetInfo(),
            std::string(kName) + ": Sieb&Meyer Software Version == 784");
  EXPECT_EQ(motor.GetCurrentPos(), -1500);  // signed, divided by 2

  EXPECT_FALSE(motor.GetPower());
  motor.SetPower(true);
  EXPECT_TRUE(drive->Power());
  EXPECT_TRUE(motor.GetPower());
  motor.SetPower(false);
  EXPECT_FALSE(motor.GetPower());

  drive->SetCalibrated(true);
  EXPECT_TRUE(motor.IsMotorCalibrated());

  drive->SetDriveError(141);
  EXPECT_EQ(motor.GetErrorCode(), 141);
  motor.Reset();
  EXPECT_EQ(motor.GetErrorCode(), 0);
  EXPECT_EQ(drive->Commands().back().code, 1);
}

TEST_F(IBMotorTest, ADriveErrorEndsTheWaitWithError1711) {
  IBMotor motor(ref, Config(4), 50.0f);
  drive->SetPower(true);
  drive->SetMaximumSpeed(2184532);
  motor.SetPosition(10.0, 0);
  drive->SetDriveError(86);
  const auto error = Thrown([&] { motor.WaitComplete(20000); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 1711);
  EXPECT_EQ(error->GetLevel(), Error::FATAL);
  const std::string expected = "IBMotor::WaitCNCDoneBit " +
                               IBMotor::FillText(LanguageDll::Instance().LoadText(17000),
                                                 {kName, "86", LanguageDll::Instance().LoadText(17001)});
  EXPECT_EQ(error->GetInfo(), expected);
  EXPECT_NE(error->GetInfo().find(kName), std::string::npos);
  EXPECT_FALSE(motor.GetDriveErrorText(86).empty());
  EXPECT_TRUE(motor.GetDriveErrorText(87) != motor.GetDriveErrorText(86));
  EXPECT_TRUE(motor.GetDriveErrorText(11).empty());
}

// The drive moves and references only powered and enabled, and moves only a referenced
// axis; otherwise it answers the command with its drive error, which ends the wait with
// 1711, and stays where it is.
TEST_F(IBMotorTest, AnUnpoweredOrDisabledDriveRefusesMovesAndReferenceRuns) {
  struct Case {
    const char* name;
    bool power;
    bool enabled;
    bool reference;
    bool unreferencedError;  // the drive's error for a move without reference
  };
  const Case cases[] = {{"unpowered move", false, true, false, false},
                        {"disabled move", true, false, false, false},
                        {"unpowered reference run", false, true, true, false},
                        {"unreferenced move", true, true, false, true}};
  drive->SetMaximumSpeed(2184532);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IBMotor motor(ref, Config(4), 50.0f);
    drive->SetDriveError(0);
    drive->SetPower(c.power);
    drive->SetEnabled(c.enabled);
    drive->SetCalibrated(false);
    const uint32_t refused = drive->Refused();
    std::optional<Error> error;
    if (c.reference) {
      error = Thrown([&] { motor.Calibrate(); });
      EXPECT_FALSE(drive->Calibrated());
    } else {
      motor.SetPosition(10.0, 0);
      error = Thrown([&] { motor.WaitComplete(20000); });
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), 1711);
    const uint16_t code = c.unreferencedError ? drive->UnreferencedCode() : drive->RefusalCode();
    EXPECT_NE(error->GetInfo().find(std::to_string(code)), std::string::npos) << error->GetInfo();
    EXPECT_EQ(drive->DriveError(), code);
    EXPECT_EQ(drive->Refused(), refused + 1);
    EXPECT_EQ(drive->Position(), 0);
  }
  // Powered, enabled and referenced again, after a reset, the same move runs.
  drive->SetPower(true);
  drive->SetEnabled(true);
  drive->SetCalibrated(true);
  IBMotor motor(ref, Config(4), 50.0f);
  motor.Reset();
  motor.SetPosition(10.0, 0);
  EXPECT_TRUE(motor.WaitComplete(20000));
  EXPECT_EQ(drive->Position(), 40);
}

// A drive error injected through the simulator's control channel, as the demo machine
// does, reaches the axis as its 1711 with the drive's code and text.
TEST_F(IBMotorTest, ADriveErrorFromTheControlChannelReachesTheAxis) {
  interbus_sim::InterbusControlServer control(sim);
  std::string why;
  ASSERT_TRUE(control.Start(bench.Env().Dir() + "/control.sock", &why)) << why;
  InterbusControlClient client(bench.Env().Dir() + "/control.sock");
  drive->SetPower(true);
  drive->SetMaximumSpeed(2184532);
  drive->SetMotionDelayMs(100000);
  IBMotor motor(ref, Config(4), 50.0f);
  motor.SetPosition(10.0, 0);
  ASSERT_EQ(client.Ask("DRIVE-ERROR " + std::to_string(kNodeIn) + " 140"), "OK");
  // The error ends the running move at once, not after its 100 s.
  const auto error = Thrown([&] { motor.WaitComplete(20000); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 1711);
  EXPECT_EQ(error->GetInfo(), "IBMotor::WaitCNCDoneBit " +
                                  IBMotor::FillText(LanguageDll::Instance().LoadText(17000),
                                                    {kName, "140", LanguageDll::Instance().LoadText(17005)}));
  EXPECT_EQ(motor.GetErrorCode(), 140);
  EXPECT_EQ(drive->Position(), 0);
}

TEST_F(IBMotorTest, ADriveThatNeverEchoesTimesOut) {
  IBMotor motor(ref, Config(4), 50.0f);
  drive->SetEchoing(false);
  auto error = Thrown([&] { motor.SetPower(true); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 21);
  EXPECT_EQ(error->GetInfo(), std::string(kName) + " SetPower");
  EXPECT_FALSE(motor.WaitComplete(100));
  EXPECT_FALSE(motor.IsPosReady());
  // A version read that times out is reported, not thrown.
  EXPECT_EQ(motor.GetSMVersion(), 0);
  ASSERT_FALSE(TestEnvironment::ListEntries(21).empty());
  EXPECT_EQ(TestEnvironment::ListEntries(21).back().GetInfo(), std::string(kName) + " GetSMVersion");
  error = Thrown([&] { motor.SendCommand(34, 0, 0, 0, 1000, false); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetInfo(), "SendCommand");  // the previous command never completed
}

TEST_F(IBMotorTest, GantryOffsetsAreComparedAfterTheReferenceRun) {
  bench.Pump().SetStep(50);
  struct Case {
    int32_t configured;
    int32_t measured;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {500, 1500, nullptr},
      {500, 1501,
       "The configuration offset 500 differs widely from the calibration offset 1501.This can cause an axis fault."},
      {500, -501,
       "The configuration offset 500 differs widely from the calibration offset -501.This can cause an axis fault."},
      {0, 700,
       "No value for the offset specified in the machine configuration. (Offset in configuration: 0). The offset 700 "
       "after the calibration remains active."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.measured);
    ErrorList::Instance().Clear();
    MOTORCONFIG config = Config(4);
    config.gantry = true;
    config.offset = c.configured;
    IBMotor motor(ref, config, 50.0f);
    drive->SetPower(true);
    drive->SetCalibrated(false);
    drive->SetMeasuredOffset(c.measured);
    const size_t before = drive->Commands().size();
    motor.Calibrate();
    const auto commands = drive->Commands();
    ASSERT_EQ(commands.size(), before + 1);
    EXPECT_EQ(commands.back().code, 52);  // direction 1
    EXPECT_EQ(commands.back().value, c.configured);
    EXPECT_EQ(commands.back().control & ~1, 0);  // only the toggle in the control byte
    EXPECT_TRUE(drive->Calibrated());
    const auto warnings = Entries(1717, Error::WARNING);
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].GetInfo(), c.warning);
    }
    ASSERT_EQ(Entries(1717, Error::INFO).size(), 1u);
    EXPECT_EQ(Entries(1717, Error::INFO)[0].GetInfo(), std::string(kName) + " Offsetvalue: " + std::to_string(c.measured));
  }
}

TEST_F(IBMotorTest, CalibrationOfACalibratedAxisCanTestTheZPulse) {
  const std::string key = std::string("Software\\Corvane\\Halvane\\IO-Config\\") + kName;
  RegistryAccess().WriteDword(key, "TestZPulse", 1);
  IBMotor motor(ref, Config(4), 50.0f);
  drive->SetCalibrated(true);
  motor.Calibrate();
  EXPECT_EQ(drive->Commands().back().code, 34);  // the default, reported as missing
  EXPECT_EQ(TestEnvironment::ListEntries(203).size(), 1u);

  RegistryAccess().WriteDword(key, "TestZPulseCommand", 40);
  motor.Calibrate();
  EXPECT_EQ(drive->Commands().back().code, 40);

  // A direction other than 0 and 1 would send the old block again: refused.
  RegistryAccess().WriteDword(key, "TestZPulse", 0);
  MOTORCONFIG config = Config(4);
  config.calibrationDirection = 2;
  IBMotor sideways(ref, config, 50.0f);
  const size_t before = drive->Commands().size();
  const auto error = Thrown([&] { sideways.Calibrate(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 21);
  EXPECT_EQ(drive->Commands().size(), before);
}

TEST_F(IBMotorTest, AnInactiveMotorAnswersWithoutBusTraffic) {
  IBMotor motor(ref, Config(4, false), 50.0f);
  sim.ClearRecords();
  EXPECT_TRUE(motor.IsPosReady());
  EXPECT_EQ(motor.GetErrorCode(), 0);
  EXPECT_TRUE(motor.IsMotorCalibrated());
  EXPECT_EQ(motor.GetCurrentPos(), 0);
  EXPECT_EQ(motor.GetVMax(), 0);
  EXPECT_EQ(motor.GetSMVersion(), 0);
  EXPECT_TRUE(motor.GetPower());
  EXPECT_TRUE(motor.WaitComplete(10));
  motor.SetPosition(5.0, 0);
  motor.SetPosition(5.0, 10, 0);
  motor.SetPower(true);
  motor.SetSpeed(3);
  motor.Reset();
  motor.Calibrate();
  EXPECT_EQ(sim.OutputWrites() + sim.InputReads(), 0u);
  EXPECT_TRUE(drive->Commands().empty());
  EXPECT_EQ(motor.GetMotorType(), 0);
  EXPECT_TRUE(Thrown([&] { motor.GetScale(); }));
}

TEST(IBMotorText, PollIntervalAndLanguageTextFilling) {
  struct Case {
    float frequency;
    int32_t interval;
  };
  for (const Case& c : {Case{50.0f, 20}, Case{62.5f, 16}, Case{2000.0f, 1}, Case{0.0f, 20}, Case{-5.0f, 20}}) {
    IBMotor motor(InterbusRef(), Config(), c.frequency);
    EXPECT_EQ(motor.PollIntervalMs(), c.interval) << c.frequency;
  }
  // The text comes from a file: only its placeholders are filled, never as a format.
  EXPECT_EQ(IBMotor::FillText("Drive %s error %d: %s", {"X", "86", "Overcurrent"}), "Drive X error 86: Overcurrent");
  EXPECT_EQ(IBMotor::FillText("%n%x 100%% %s %s %s", {"a"}), "%n%x 100% a  ");
  EXPECT_EQ(IBMotor::FillText("end %", {"a"}), "end %");
}

}  // namespace
