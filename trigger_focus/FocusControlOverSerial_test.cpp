// The focus controller's commands through the transport and the simulated controller on
// a pseudo-terminal, its settings, and the switched-off controller's table.
#include "trigger_focus/FocusControlOverSerial.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/FocusTestBench.h"

namespace {

int Count(int32_t code) { return static_cast<int>(TestEnvironment::ListEntries(code).size()); }

bool Reported(int32_t code, uint32_t level) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetLevel() == level) return true;
  return false;
}

TEST(FocusControlOverSerialTest, CommandsFrameTheirData) {
  FocusTestBench bench;
  FocusControlOverSerial& focus = bench.Open();
  bench.Sim().SetFunction(21, 4);
  EXPECT_EQ(focus.ReadFunction(21, 0), 4);
  EXPECT_TRUE(focus.WriteFunction(3, 250));
  EXPECT_EQ(bench.Sim().Function(3), 250);
  EXPECT_TRUE(focus.SetEncoderValue(25000));
  EXPECT_FALSE(focus.SetEncoderValue(900)) << "below the lower limit: the controller refuses it";
  EXPECT_TRUE(focus.SetFocusValue(1000));
  EXPECT_TRUE(focus.SetControlMode(FocusControlOverSerial::ENCCTRL));
  EXPECT_TRUE(focus.CommandW());
  EXPECT_TRUE(focus.CommandX());
  EXPECT_TRUE(focus.CommandR());
  const std::vector<std::string> frames = bench.Sim().Frames();
  ASSERT_EQ(frames.size(), 9u);
  EXPECT_EQ(frames[0], "u221f6");
  EXPECT_EQ(frames[1], "y70300250f6");
  EXPECT_EQ(frames[2], "a52500073");
  EXPECT_EQ(frames[3].substr(0, 7), "a500900");
  EXPECT_EQ(frames[4].substr(0, 6), "f41000");
  EXPECT_EQ(frames[5], "m1131");
  EXPECT_EQ(frames[6].substr(0, 2), "w0");
}

TEST(FocusControlOverSerialTest, FocusValueInHexWhenSet) {
  FocusBenchSettings settings;
  settings.transferFocusAsHex = 1;
  FocusTestBench bench({}, settings);
  FocusControlOverSerial& focus = bench.Open();
  EXPECT_TRUE(focus.SetFocusValue(1000));
  EXPECT_TRUE(focus.SetFocusValue(0xFFFF));
  ASSERT_EQ(bench.Sim().Frames().size(), 2u);
  EXPECT_EQ(bench.Sim().Frames()[0].substr(0, 6), "f403E8");
  // What does not fit four characters is refused before anything is sent.
  EXPECT_FALSE(focus.SetFocusValue(0x10000));
  EXPECT_FALSE(focus.SetFocusValue(-1));
  EXPECT_EQ(bench.Sim().Frames().size(), 2u);
  EXPECT_EQ(Count(320), 2);
}

TEST(FocusControlOverSerialTest, DecimalFocusValueAboveFourDigitsIsRefused) {
  FocusTestBench bench;
  FocusControlOverSerial& focus = bench.Open();
  EXPECT_FALSE(focus.SetFocusValue(10000));
  EXPECT_TRUE(bench.Sim().Frames().empty());
}

TEST(FocusControlOverSerialTest, RefusedReadIsNoValue) {
  FocusTestBench bench;
  FocusControlOverSerial& focus = bench.Open();
  sim::FocusSimFaults f;
  f.answerWv = 1;
  bench.Sim().SetFaults(f);
  EXPECT_EQ(focus.ReadFunction(21, 0), INT_MIN);
}

TEST(FocusControlOverSerialTest, FocusModes) {
  sim::FocusSimModel model;
  model.runningStaysOff = true;
  FocusTestBench bench(model);
  FocusControlOverSerial& focus = bench.Open();
  EXPECT_EQ(focus.GetFocusMode(), FocusControlOverSerial::FOCUSUNSET);
  EXPECT_FALSE(focus.SetFocusMode(5));
  EXPECT_TRUE(bench.Sim().Frames().empty());
  EXPECT_EQ(focus.GetFocusMode(), FocusControlOverSerial::FOCUSUNSET);
  // 's' is acknowledged, but the controller says it does not run.
  EXPECT_TRUE(focus.SetFocusMode(0));
  EXPECT_EQ(focus.GetFocusMode(), FocusControlOverSerial::FOCUSOFF);
  const std::vector<std::string> frames = bench.Sim().Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].substr(0, 2), "s0");
  EXPECT_EQ(frames[1], "u232f4");
  model.runningStaysOff = false;
  bench.Sim().SetModel(model);
  EXPECT_TRUE(focus.SetFocusMode(0));
  EXPECT_EQ(focus.GetFocusMode(), FocusControlOverSerial::FOCUSON);
  EXPECT_TRUE(focus.SetFocusMode(2));
  EXPECT_EQ(focus.GetFocusMode(), FocusControlOverSerial::FOCUSFIXED);
}

TEST(FocusControlOverSerialTest, TableHandlingByVersionAndStopAnswer) {
  struct Case {
    int version;
    const char* payload;
    bool stopGood;
    bool sendsC;
  };
  for (const Case& c : {Case{700, "0000000031", true, true}, Case{700, "0000000041", false, true},
                        Case{650, "0000000031", true, false}}) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.payload);
    sim::FocusSimModel model;
    model.version = c.version;
    model.stopPayload = c.payload;
    FocusTestBench bench(model);
    FocusControlOverSerial& focus = bench.Open();
    EXPECT_TRUE(focus.StartTableHandling());
    EXPECT_EQ(focus.StopTableHandling(), c.stopGood);
    EXPECT_EQ(focus.GetVersion(), c.version);
    int cFrames = 0;
    for (const std::string& f : bench.Sim().Frames()) cFrames += f[0] == 'c';
    EXPECT_EQ(cFrames, c.sendsC ? 2 : 0);
    EXPECT_EQ(Reported(337, Error::FATAL), !c.stopGood);
    if (!c.sendsC) {
      EXPECT_EQ(Count(336), 2);
    }
  }
}

TEST(FocusControlOverSerialTest, VersionAndErrorFlags) {
  sim::FocusSimModel model;
  model.errorFlags = 9;
  FocusTestBench bench(model);
  FocusControlOverSerial& focus = bench.Open();
  EXPECT_EQ(focus.ReadErrorFlags(), 9);
  EXPECT_EQ(focus.GetVersion(), 700);
  EXPECT_EQ(bench.Sim().Frames().size(), 2u);  // the version once, then 'e'
  EXPECT_TRUE(focus.StartZCalibration());
}

TEST(FocusControlOverSerialTest, SwitchedOffControllerAnswersFromTheTable) {
  FocusBenchSettings settings;
  settings.active = 0;
  FocusTestBench bench({}, settings);
  FocusControlOverSerial& focus = bench.Open();
  EXPECT_FALSE(focus.IsActive());
  EXPECT_TRUE(Reported(302, Error::WARNING));
  EXPECT_EQ(focus.Transport().GetPortName(), "no");
  EXPECT_EQ(focus.GetVersion(), 700);
  EXPECT_TRUE(focus.StartTableHandling());
  EXPECT_TRUE(focus.StopTableHandling());
  EXPECT_EQ(focus.ReadFunction(21, 0), 4);
  EXPECT_TRUE(focus.SetFocusMode(0));
  EXPECT_EQ(focus.GetFocusMode(), FocusControlOverSerial::FOCUSON);
  EXPECT_TRUE(bench.Sim().Frames().empty());
  EXPECT_TRUE(focus.ClosePort());
}

TEST(FocusControlOverSerialTest, MissingRequiredSettingsFailConstruction) {
  for (int missing = 0; missing < 2; ++missing) {
    SCOPED_TRACE(missing ? "Port" : "IsActive[bool]");
    FocusBenchSettings settings;
    settings.writeActive = missing != 0;
    settings.writePort = missing == 0;
    FocusTestBench bench({}, settings);
    std::optional<Error> thrown;
    try {
      bench.Open();
    } catch (const Error& e) {
      thrown = e;
    }
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(thrown->GetCode(), 318);
    EXPECT_TRUE(Reported(302, Error::FATAL));
  }
}

TEST(FocusControlOverSerialTest, MissingOptionalSettingsAreWrittenBack) {
  FocusBenchSettings settings;
  settings.writeHex = false;
  FocusTestBench bench({}, settings);
  RegistryAccess r;
  ASSERT_TRUE(r.WriteDword(FocusTestBench::kKey, "TableValueOffset", 150));
  FocusControlOverSerial& focus = bench.Open();
  EXPECT_EQ(focus.TableValueOffset(), 100);
  uint32_t hex = 7;
  EXPECT_TRUE(r.ReadDword(FocusTestBench::kKey, "TransferFocusAsHex[bool]", hex, false));
  EXPECT_EQ(hex, 0u);
  EXPECT_TRUE(Reported(302, Error::INFO));
  EXPECT_EQ(focus.CommandTimeout(), 200);
}

}  // namespace
