// The focus procedures against the simulated controller on a pseudo-terminal, with the
// waits on the manual clock.
#include "trigger_focus/FocusCommands.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/Clock.h"
#include "tests/support/FocusTestBench.h"

namespace {

const std::string kKey = FocusTestBench::kKey;

int Count(int32_t code) { return static_cast<int>(TestEnvironment::ListEntries(code).size()); }

// The level has to match exactly, while the text only has to occur somewhere in the info. The
// empty default occurs in every string, so leaving it out checks code and level alone.
bool Reported(int32_t code, uint32_t level, const std::string& infoPart = {}) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetLevel() == level && e.GetInfo().find(infoPart) != std::string::npos) return true;
  return false;
}

// The subkey's name is what the table reader takes as the function's index; text is the name
// stored for that function.
void WriteFunctionEntry(const std::string& name, uint32_t canRead, uint32_t canWrite, const std::string& text) {
  RegistryAccess r;
  const std::string key = kKey + "ZDriveOverHeadPCParams\\" + name + "\\";
  r.WriteDword(key, "CanRead[bool]", canRead);
  r.WriteDword(key, "CanWrite[bool]", canWrite);
  r.WriteString(key, "Name", text);
}

// Members are built in declaration order, so the pacer can take the bench's clock, and destroyed
// in reverse, so the commands go while the engine and pacer they use still exist. New members must
// keep to this order.
class FocusCommandsTest : public ::testing::Test {
 protected:
  explicit FocusCommandsTest(sim::FocusSimModel model = {}, FocusBenchSettings settings = {})
      : bench(model, settings), pacer(bench.Env().Clock()) {
    // FocusCommands cannot be constructed without this value, so each fixture test starts with it;
    // a test that wants it absent deletes it before calling Make.
    RegistryAccess().WriteDword(kKey, "PrePosition[steps]", 25000);
  }

  // Left to the test body because construction reads the registry, so entries and deletions must
  // come first. The manual pacer makes waits move the bench's clock.
  FocusCommands& Make(int32_t versionTimeoutMs = 30000) {
    FocusCommands::Options options;
    options.versionTimeoutMs = versionTimeoutMs;
    options.pacer = &pacer;
    commands = std::make_unique<FocusCommands>(kFirstHead, bench.Engine(), options);
    return *commands;
  }

  FocusTestBench bench;
  platform::SteppingDrivePacer pacer;
  std::unique_ptr<FocusCommands> commands;
};

TEST_F(FocusCommandsTest, MissingPrePositionFailsConstruction) {
  RegistryAccess().DeleteValue(kKey, "PrePosition[steps]");
  std::optional<Error> thrown;
  try {
    Make();
  } catch (const Error& e) {
    thrown = e;
  }
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(thrown->GetCode(), 302);
  EXPECT_EQ(thrown->GetLevel(), Error::FATAL);
}

TEST_F(FocusCommandsTest, PowerOnReadsVersionAndWritesItUnderTheRoot) {
  FocusCommands& c = Make();
  ASSERT_TRUE(c.SetPower(true));
  const std::vector<std::string> frames = bench.Sim().Frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].substr(0, 4), "u230");  // T+10: the version
  bool sentOn = false;
  for (const std::string& f : frames) sentOn |= f[0] == 's';
  EXPECT_TRUE(sentOn);
  std::string version;
  EXPECT_TRUE(RegistryAccess().ReadString(kRegistryRootKey, "Version FocusController FirstHead", version, false));
  EXPECT_EQ(version, "700");
  EXPECT_TRUE(Reported(305, Error::INFO, "focusversion: 700"));
  EXPECT_TRUE(c.SetPower(false));
}

// The flags must be in the model before the bench is built, so each case makes its own bench. The
// masks decide the outcome: 0x8 lies within 0xE1F and can stop the power-on, while 0x20 lies
// outside it and is first reported by DoPreCondition.
TEST(FocusCommandsFlagsTest, ErrorFlagsAtPowerOn) {
  struct Case {
    const char* name;
    int flags;
    uint32_t fatal;
    bool powered;
    int32_t flagCode;
  };
  const Case cases[] = {
      {"0x8 fatal", 0x8, 1, false, 353},
      {"0x8 not fatal", 0x8, 0, true, 353},
      {"0x20 alone", 0x20, 1, true, 355},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::FocusSimModel model;
    model.errorFlags = k.flags;
    FocusTestBench bench(model);
    platform::SteppingDrivePacer pacer(bench.Env().Clock());
    RegistryAccess().WriteDword(kKey, "PrePosition[steps]", 25000);
    RegistryAccess().WriteDword(kKey, "FocusErrorAreFatal[bool]", k.fatal);
    FocusCommands::Options options;
    options.pacer = &pacer;
    FocusCommands c(kFirstHead, bench.Engine(), options);
    EXPECT_EQ(c.SetPower(true), k.powered);
    EXPECT_EQ(Reported(303, Error::FATAL, "error: 8"), k.flags == 0x8 && k.fatal);
    if (k.flags == 0x20) {
      EXPECT_EQ(Count(355), 0);  // not in the error mask: not looked at by the power-on
      EXPECT_TRUE(c.DoPreCondition());
      EXPECT_TRUE(Reported(355, Error::FATAL));
      // 0x20 masked with 0x8 leaves 0, so this flag is reported but does not make the result
      // nonzero.
      EXPECT_EQ(c.DoPostCondition(), 0);
    } else {
      EXPECT_TRUE(Reported(k.flagCode, Error::FATAL));
      EXPECT_NE(c.DoPostCondition(), 0);
    }
  }
}

TEST_F(FocusCommandsTest, SilentPeerFailsTheFirstConnectionAfterFourAttempts) {
  FocusCommands& c = Make(40);
  sim::FocusSimFaults f;
  f.silence = 4;
  bench.Sim().SetFaults(f);
  EXPECT_FALSE(c.SetPower(true));
  EXPECT_EQ(bench.Sim().Frames().size(), 4u);
  EXPECT_TRUE(Reported(303, Error::FATAL, "Head: FirstHead\\: too many retries for first connection"));
}

// With the pre-position at 25000, a clamped offset puts the sum one step inside the limit: 28000
// exceeds 26000, so the offset becomes 999 (25999); 23000 is under 26000, so it becomes 1001
// (26001).
TEST_F(FocusCommandsTest, JobOffsetIsClampedBetweenTheLimits) {
  struct Case {
    const char* name;
    const char* offset;  // null: no entry
    int lower, upper;
    int32_t expected;
  };
  const Case cases[] = {
      {"above the upper limit", "3000", 20000, 26000, 999},
      {"below the lower limit", "-2000", 26000, 36000, 1001},
      {"inside", " 400 ", 20000, 36000, 400},
      {"no entry", nullptr, 20000, 36000, 0},
      {"no number", "12abc", 20000, 36000, 0},
  };
  FocusCommands& c = Make();
  ASSERT_TRUE(c.SetPower(true));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ErrorList::Instance().Clear();
    // The limits are read from functions T+7 and T+8, which are 27 and 28 at table offset 20.
    bench.Sim().SetFunction(27, k.lower);
    bench.Sim().SetFunction(28, k.upper);
    EXPOSUREJOBSTRUCT job;
    // The job's name carries blanks on both sides but the entry is stored without them, so the
    // lookup succeeds only if SetJob trims.
    std::snprintf(job.plateTypeName, sizeof job.plateTypeName, "  Plate %s ", k.name);
    const std::string name = std::string("Plate ") + k.name;
    if (k.offset) RegistryAccess().WriteString(kKey + "PrePositionOffset\\", name, k.offset);
    c.SetJob(job);
    EXPECT_EQ(c.PrePositionOffset(), k.expected);
    if (!k.offset) {
      std::string written;
      EXPECT_TRUE(RegistryAccess().ReadString(kKey + "PrePositionOffset\\", name, written, false));
      EXPECT_EQ(written, "0");
      EXPECT_TRUE(Reported(702, Error::INFO));
    }
    if (std::string(k.name) == "no number") {
      EXPECT_TRUE(Reported(702, Error::WARNING, "no number"));
    }
  }
}

TEST_F(FocusCommandsTest, UnreadableLimitSkipsTheClamp) {
  FocusCommands& c = Make();
  ASSERT_TRUE(c.SetPower(true));
  RegistryAccess().WriteString(kKey + "PrePositionOffset\\", "P", "3000");
  EXPOSUREJOBSTRUCT job;
  std::snprintf(job.plateTypeName, sizeof job.plateTypeName, "P");
  // Set only after power-on, since the one refused read would otherwise hit the version. Without
  // the lower limit the offset stays as stored, although 25000 + 3000 might lie outside the range.
  sim::FocusSimFaults f;
  f.answerWv = 1;  // the lower limit's read is refused
  bench.Sim().SetFaults(f);
  c.SetJob(job);
  EXPECT_EQ(c.PrePositionOffset(), 3000);
  EXPECT_TRUE(Reported(320, Error::WARNING, "not clamped"));
}

TEST_F(FocusCommandsTest, StepToEncoderValueWaitsForTheDeviation) {
  FocusCommands& c = Make();
  ASSERT_TRUE(c.SetPower(true));
  // The frame indexes below count from the start of the move only because the power-on traffic is
  // dropped here.
  bench.Sim().ClearFrames();
  EXPECT_TRUE(c.StepToEncoderValue(26000, true));
  const std::vector<std::string> frames = bench.Sim().Frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0][0], 'm');  // the mode before the value
  EXPECT_EQ(frames[1][0], 'a');
  EXPECT_TRUE(Reported(2029, Error::DEBUG, "completed after"));
  bench.Sim().ClearFrames();
  EXPECT_TRUE(c.StepToFocusValue(1500, true));
  const std::vector<std::string> focusFrames = bench.Sim().Frames();
  ASSERT_GE(focusFrames.size(), 2u);
  EXPECT_EQ(focusFrames[0][0], 'f');  // the value before the mode
  EXPECT_EQ(focusFrames[1][0], 'm');
  EXPECT_TRUE(Reported(325, Error::INFO, "Focus reached"));
}

TEST_F(FocusCommandsTest, StuckDeviationGivesUpAfterTheEncoderWait) {
  sim::FocusSimModel model;
  model.deviationStuck = true;
  bench.Sim().SetModel(model);
  FocusCommands& c = Make();
  ASSERT_TRUE(c.SetPower(true));
  // Measured on the manual clock, which the pacer advances. The encoder wait defaults to 5000 ms,
  // and the upper bound leaves 200 ms for the last poll.
  const int64_t start = bench.Env().Clock().NowMs();
  EXPECT_FALSE(c.StepToEncoderValue(26000, true));
  const int64_t waited = bench.Env().Clock().NowMs() - start;
  EXPECT_GE(waited, 5000);
  EXPECT_LE(waited, 5200);
  EXPECT_TRUE(Reported(326, Error::WARNING));
  // About fifty entries in 5000 ms means roughly one for each 100 ms of waiting, with some room at
  // both ends.
  EXPECT_GE(Count(327), 45);
  EXPECT_LE(Count(327), 52);
}

class InactiveFocusCommandsTest : public FocusCommandsTest {
 protected:
  InactiveFocusCommandsTest() : FocusCommandsTest({}, Inactive()) {}
  // Static because it is called for a base constructor's argument, before the base part of the
  // object exists.
  static FocusBenchSettings Inactive() {
    FocusBenchSettings s;
    s.active = 0;
    return s;
  }
};

TEST_F(InactiveFocusCommandsTest, SimulatedAnswersPassBothWaitsAtOnce) {
  FocusCommands& c = Make();
  ASSERT_TRUE(c.SetPower(true));
  // Taken after power-on, so an unchanged clock shows that neither move waited. The empty frame
  // list covers the power-on as well.
  const int64_t start = bench.Env().Clock().NowMs();
  EXPECT_TRUE(c.StepToEncoderValue(26000, true));
  EXPECT_TRUE(c.StepToFocusValue(1500, true));
  EXPECT_EQ(bench.Env().Clock().NowMs(), start);
  EXPECT_TRUE(bench.Sim().Frames().empty());
}

// Gaps are allowed: subkeys 0, 2 and 10 fill those indexes and leave 1 empty, while a name that is
// not a number is reported and skipped.
TEST_F(FocusCommandsTest, FunctionTableEntriesAreTheSubkeyNumbers) {
  WriteFunctionEntry("0", 1, 0, "Gain");
  WriteFunctionEntry("2", 1, 1, "Offset");
  WriteFunctionEntry("10", 0, 1, "Hidden");
  WriteFunctionEntry("x", 1, 1, "Bad");
  FocusCommands& c = Make();
  EXPECT_EQ(c.Function(0).name, "Gain");
  EXPECT_EQ(c.Function(2).name, "Offset");
  EXPECT_TRUE(c.Function(2).canWrite);
  EXPECT_EQ(c.Function(10).name, "Hidden");
  EXPECT_FALSE(c.Function(10).canRead);
  EXPECT_TRUE(c.Function(1).name.empty());
  EXPECT_TRUE(Reported(313, Error::WARNING, "\"x\""));
  EXPECT_EQ(c.GetFunctionName(100), "Unknown focus function");

  FOCUSCONFIGSTRUCT config;
  EXPECT_FALSE(c.GetConfig(config));
  ASSERT_TRUE(c.SetPower(true));
  bench.Sim().SetFunction(2, 77);
  c.ReadAllFunctions();
  ASSERT_TRUE(c.GetConfig(config));
  EXPECT_EQ(config.values[2], 77);
  EXPECT_EQ(config.values[10], -1);
  EXPECT_STREQ(config.names[2], "Offset");
  EXPECT_STREQ(config.names[10], "");
}

TEST_F(FocusCommandsTest, MissingTableIsReported) {
  Make();
  EXPECT_TRUE(Reported(312, Error::WARNING));
  EXPECT_TRUE(Reported(320, Error::FATAL, "ZDriveOverHeadPCParams"));
}

TEST_F(FocusCommandsTest, ControllerMessagesReachTableHandling) {
  FocusCommands& c = Make();
  ASSERT_TRUE(c.SetPower(true));
  sim::FocusSimFaults f;
  // The fault needs a command exchange to take effect, hence the LogEncoderValue after each one.
  // The K message with 3 leaves no 337 entry; "Ex12" is reported as 12 because OnAsyncMessage
  // drops the first payload character.
  f.asyncBefore = "Kg3";
  bench.Sim().SetFaults(f);
  c.LogEncoderValue();
  EXPECT_EQ(Count(337), 0);
  f.asyncBefore = "Ex12";
  bench.Sim().SetFaults(f);
  c.LogEncoderValue();
  EXPECT_TRUE(Reported(337, Error::FATAL, "errorcode: 12"));
  EXPECT_TRUE(Reported(339, Error::INFO, "Actual encoder value: 25000"));
}

}  // namespace
