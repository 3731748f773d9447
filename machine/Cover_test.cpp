// The cover and its drive on an Interbus memory bus with the plant moving the lid: side
// covers by slot and module activity, the locks, the time-out setting, the close and
// open moves in clock time, and their power faults.
#include "machine/Cover.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "machine/CoverDrive.h"
#include "sim/plant/Plant.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"

namespace {

constexpr int32_t kIn = 10;
constexpr int32_t kOut = 20;
constexpr int32_t kSwitchBit = 1, kOpenLimitBit = 2, kCloseLimitBit = 3, kOnPowerBit = 4;
constexpr int32_t kLockBit = 1, kDirectionBit = 2, kPowerBit = 3;
constexpr int32_t kSideBase = 5;  // side cover i on bit kSideBase + i of both nodes
constexpr int64_t kTravelMs = 3000;
constexpr int64_t kSwitchMs = 300;
const std::string kAutoCover = std::string(kRegistryRootKey) + "Automation\\AutoCover\\";

void WriteCoverPoint(const std::string& name, bool input, int32_t bit, bool active = true) {
  WriteDigitalPoint("Cover", name, input, input ? kIn : kOut, bit, active);
}

// The plant moves the lid from the direction and power outputs, and each pacer step advances the
// clock and the plant together. Points and settings must be written before Build or BuildDrive,
// because the constructors read them once.
class CoverTest : public ::testing::Test {
 protected:
  CoverTest() {
    ConfigureInterbus();
    WriteCoverPoint("CoverSwitch", true, kSwitchBit);
    WriteCoverPoint("CoverLock", false, kLockBit);
    WriteCoverPoint("LimitCoverOpen", true, kOpenLimitBit);
    WriteCoverPoint("LimitCoverClose", true, kCloseLimitBit);
    WriteCoverPoint("CoverIsOnPower", true, kOnPowerBit);
    WriteCoverPoint("CoverDirection", false, kDirectionBit);
    WriteCoverPoint("CoverPower", false, kPowerBit);
    sim::AddCoverRules(plant, wires, kTravelMs, kSwitchMs);
    // Runs at each step of the pacer. The first sight of the switch and of the close limit is kept
    // as a time, with -1 for not yet seen; a step that ends with the power output off adds its
    // whole length to powerOffMs. The hook comes last and finds the marks up to date.
    pacer.OnAdvance([this](int64_t now) {
      plant.Step();
      if (switchClosedAt < 0 && Input(kSwitchBit)) switchClosedAt = now;
      if (limitAt < 0 && Input(kCloseLimitBit)) limitAt = now;
      if (!bus->GetOutput(kOut, kPowerBit)) powerOffMs += now - lastStep;
      lastStep = now;
      if (hook) hook(now);
    });
  }

  // Switch and lock share a bit number on different nodes: side cover 3 is bit 8 of input node 10
  // and of output node 20. Call it before Build, since Cover looks for the keys only in its
  // constructor.
  void SideCover(int i, bool active, bool closed) {
    WriteCoverPoint("SideCoverSwitch" + std::to_string(i), true, kSideBase + i, active);
    WriteCoverPoint("SideCoverLock" + std::to_string(i), false, kSideBase + i, active);
    plant.Force({kIn, kSideBase + i}, closed);
  }

  Cover& Build() {
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    plant.Step();
    cover = std::make_unique<Cover>(*engine);
    return *cover;
  }

  // The cover without its plant: the switch as given.
  Cover& BuildStill(bool switchClosed) {
    plant.Force(wires.coverSwitch, switchClosed);
    return Build();
  }

  // The drive's constructor already closes the cover and may report on the way, so the list and
  // the marks are cleared before a test counts its own.
  CoverDrive& BuildDrive() {
    Build();
    drive = std::make_unique<CoverDrive>(*engine, *cover, pacer);
    ErrorList::Instance().Clear();
    ResetMarks();
    return *drive;
  }

  void ResetMarks() {
    switchClosedAt = limitAt = -1;
    powerOffMs = 0;
    lastStep = env.Clock().NowMs();
  }

  // The 2029 DEBUG texts of the cover.
  static std::vector<std::string> CoverTexts() {
    std::vector<std::string> texts;
    for (const Error& e : TestEnvironment::ListEntries(2029))
      if (e.GetLevel() == Error::DEBUG && e.GetInfo().rfind("Cover ", 0) == 0) texts.push_back(e.GetInfo());
    return texts;
  }

  bool Input(int32_t bit) { return (bus->ReadInputWord(kIn) >> (bit - 1)) & 1; }
  bool Output(int32_t bit) const { return bus->GetOutput(kOut, bit); }
  int64_t Now() { return env.Clock().NowMs(); }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  sim::Plant plant{*bus, env.Clock()};
  const sim::CoverWires wires{{kIn, kOpenLimitBit}, {kIn, kCloseLimitBit}, {kIn, kOnPowerBit},
                              {kIn, kSwitchBit},    {kOut, kDirectionBit}, {kOut, kPowerBit}, true};
  ManualPacer pacer{env.Clock(), ManualPacer::Mode::Step};
  std::function<void(int64_t)> hook;
  int64_t switchClosedAt = -1;
  int64_t limitAt = -1;
  int64_t powerOffMs = 0;
  int64_t lastStep = 0;
  std::unique_ptr<IOEngine> engine;
  std::unique_ptr<Cover> cover;
  std::unique_ptr<CoverDrive> drive;
};

TEST_F(CoverTest, SideCoversCountOnlyOnActiveModules) {
  const struct {
    const char* what;
    std::optional<bool> side3Active;
    bool side3Closed;
    bool switchClosed;
    bool closed;
    bool sidesClosed;
  } cases[] = {
      {"no side keys, switch closed", std::nullopt, false, true, true, true},
      {"no side keys, switch open", std::nullopt, false, false, false, true},
      {"side cover 3 open", true, false, true, false, false},
      {"side cover 3 closed", true, true, true, true, true},
      {"side cover 3 closed, switch open", true, true, false, false, true},
      {"side cover 3 open on an inactive module", false, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryAccess().DeleteKey(std::string(IOEngine::kIOConfigKey) + "Cover", "SideCoverSwitch3");
    RegistryAccess().DeleteKey(std::string(IOEngine::kIOConfigKey) + "Cover", "SideCoverLock3");
    if (c.side3Active) SideCover(3, *c.side3Active, c.side3Closed);
    Cover& lid = BuildStill(c.switchClosed);
    EXPECT_EQ(lid.IsClosed(), c.closed);
    EXPECT_EQ(lid.IsOpen(), !c.closed);
    EXPECT_EQ(lid.AreSideCoversClosed(), c.sidesClosed);
    EXPECT_EQ(lid.HasSideCovers(), c.side3Active.value_or(false));
    cover.reset();
  }
}

TEST_F(CoverTest, SideCoverLocksStayOnAndOnlyTheCoverLockFollows) {
  // Two slots with gaps around them, on bits 8 and 12: the unused slots stay null and are skipped.
  // The locks are on right after construction, because the constructor calls Unlock, which
  // switches side-cover locks on.
  SideCover(3, true, true);
  SideCover(7, true, true);
  Cover& lid = BuildStill(true);
  EXPECT_TRUE(Output(kSideBase + 3));
  EXPECT_TRUE(Output(kSideBase + 7));
  EXPECT_FALSE(Output(kLockBit));
  lid.Lock();
  EXPECT_TRUE(Output(kLockBit));
  lid.Unlock();
  EXPECT_FALSE(Output(kLockBit));
  EXPECT_TRUE(Output(kSideBase + 3));
  EXPECT_TRUE(Output(kSideBase + 7));
  // Switching nothing on the way out.
  lid.Lock();
  cover.reset();
  EXPECT_TRUE(Output(kLockBit));
}

TEST_F(CoverTest, LogActivityReportsLockAndUnlock) {
  Cover& quiet = BuildStill(true);
  uint32_t written = 9;
  EXPECT_TRUE(RegistryAccess().ReadDword(std::string(kRegistryRootKey) + "Cover", "LogActivity[bool]", written, false));
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(TestEnvironment::ListEntries(510).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(510)[0].GetInfo(), std::string(kRegistryRootKey) + "Cover\\LogActivity[bool]");
  quiet.Lock();
  EXPECT_TRUE(CoverTexts().empty());
  cover.reset();

  RegistryAccess().WriteDword(std::string(kRegistryRootKey) + "Cover", "LogActivity[bool]", 1);
  ErrorList::Instance().Clear();
  // The setting is read in the constructor, so a new cover is needed. It logs its own unlocking,
  // which is why that text comes first.
  Cover& chatty = Build();
  chatty.Lock();
  EXPECT_EQ(CoverTexts(), (std::vector<std::string>{"Cover unlocked.", "Cover locked."}));
}

// The handler runs after the scope has been unwound, so the lock output is off by then without an
// unlock in the test. A null cover is passed as well and must do nothing.
TEST_F(CoverTest, TheLockScopeUnlocksAlsoWhenLeftByAnException) {
  Cover& lid = BuildStill(true);
  try {
    CoverLockScope locked(&lid);
    EXPECT_TRUE(Output(kLockBit));
    throw std::runtime_error("head move failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(Output(kLockBit));
  { CoverLockScope none(nullptr); }
}

TEST_F(CoverTest, TheTimeOutSettingIsTakenInItsRangeOnly) {
  // 5 and 61 lie outside 10 to 60 and leave the default of 20000 ms without a report; 10 is the
  // lower edge and gives 10000. An absent value also gives 20000, but with one FATAL 510.
  const struct {
    std::optional<uint32_t> seconds;
    int64_t timeoutMs;
    size_t fatal510;
  } cases[] = {{5, 20000, 0}, {45, 45000, 0}, {10, 10000, 0}, {61, 20000, 0}, {std::nullopt, 20000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds.value_or(0));
    RegistryAccess registry;
    registry.DeleteValue(kAutoCover, "CoverTimeOut[sec]");
    if (c.seconds) registry.WriteDword(kAutoCover, "CoverTimeOut[sec]", *c.seconds);
    ErrorList::Instance().Clear();
    Build();
    CoverDrive built(*engine, *cover, pacer);
    EXPECT_EQ(built.GetTimeoutMs(), c.timeoutMs);
    size_t fatal = 0;
    for (const Error& e : TestEnvironment::ListEntries(510))
      if (e.GetInfo() == "CoverTimeOut[sec]" && e.GetLevel() == Error::FATAL) ++fatal;
    EXPECT_EQ(fatal, c.fatal510);
    uint32_t value = 0;
    EXPECT_EQ(registry.ReadDword(kAutoCover, "CoverTimeOut[sec]", value, false), c.seconds.has_value());
    EXPECT_EQ(built.GetSettleMs(), 400);
  }
}

TEST_F(CoverTest, ConstructionClosesAndLocksTheCover) {
  RegistryAccess().WriteDword(kAutoCover, "CoverTimeOut[sec]", 20);
  Build();
  const int64_t start = Now();
  CoverDrive built(*engine, *cover, pacer);
  EXPECT_TRUE(Output(kLockBit));
  EXPECT_TRUE(cover->IsClosed());
  // Travel of 3000 ms plus 300 ms for the switch is the least that is expected; the power pulse
  // and the settle time come on top, so no upper bound is set.
  EXPECT_GE(Now() - start, kTravelMs + kSwitchMs);
  // No power at the start: one 741 at level FATAL for the close of the construction.
  ASSERT_EQ(TestEnvironment::ListEntries(741).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(741)[0].GetLevel(), Error::FATAL);
}

TEST_F(CoverTest, CloseLocksAndAnswersAfterTheSettleTime) {
  RegistryAccess().WriteDword(kAutoCover, "CoverTimeOut[sec]", 20);
  CoverDrive& motor = BuildDrive();
  ASSERT_TRUE(motor.Open());
  EXPECT_TRUE(motor.IsOpen());
  EXPECT_FALSE(Output(kLockBit));
  // The marks may have been set early in the opening move, while the lid was still shut; the times
  // below must count from the closing move.
  ResetMarks();
  ASSERT_TRUE(motor.Close(false));
  EXPECT_TRUE(Output(kLockBit));
  ASSERT_GE(switchClosedAt, 0);
  // The settle time of 400 ms starts when a poll finds the switch set, at most 100 ms after it
  // closed.
  EXPECT_GE(Now() - switchClosedAt, 400);
  EXPECT_LE(Now() - switchClosedAt, 500);
  EXPECT_TRUE(TestEnvironment::ListEntries(741).empty());
  EXPECT_TRUE(TestEnvironment::ListEntries(742).empty());
}

TEST_F(CoverTest, ALimitWithoutTheSwitchFailsUnlessFatal) {
  // 5 s is below the range, so the default of 20000 ms applies to the wait checked here.
  RegistryAccess().WriteDword(kAutoCover, "CoverTimeOut[sec]", 5);
  CoverDrive& motor = BuildDrive();
  ASSERT_TRUE(motor.Open());
  plant.Force(wires.coverSwitch, false);

  ErrorList::Instance().Clear();
  int64_t start = Now();
  EXPECT_FALSE(motor.Close(false));
  // The close limit is reached, but without the switch and without fatal the drive polls on until
  // its time is used up. It reports nothing itself and leaves the cover unlocked.
  EXPECT_GE(Now() - start, 20000);
  EXPECT_LE(Now() - start, 20100);
  EXPECT_FALSE(Output(kLockBit));
  EXPECT_TRUE(ErrorList::Instance().Snapshot().empty());

  ASSERT_TRUE(motor.Open());
  ResetMarks();
  EXPECT_TRUE(motor.Close(true));
  EXPECT_TRUE(Output(kLockBit));
  ASSERT_GE(limitAt, 0);
  // With fatal the limit is enough: 400 ms of settling before the lock and 400 after it, plus at
  // most one poll.
  EXPECT_GE(Now() - limitAt, 800);
  EXPECT_LE(Now() - limitAt, 900);
}

TEST_F(CoverTest, PowerLostDuringAMoveEndsItWith742) {
  CoverDrive& motor = BuildDrive();
  // Open sets the direction output and Close clears it, so the hook acts on the opening move. It
  // first runs in a sleep after CheckPower has seen power, which makes the loss a 742 and not a
  // 741.
  hook = [&](int64_t) {
    if (Output(kDirectionBit)) plant.Force(wires.onPower, false);
  };
  const int64_t start = Now();
  EXPECT_FALSE(motor.Open());
  EXPECT_LT(Now() - start, 1000);
  ASSERT_EQ(TestEnvironment::ListEntries(742).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(742)[0].GetLevel(), Error::FATAL);
}

// Power missing at the start is a warning and does not count as lost, because PowerLost needs a
// reading with power first. The move therefore goes on once the pulse has brought the drive back.
TEST_F(CoverTest, NoPowerAtOpenPulsesThePower) {
  CoverDrive& motor = BuildDrive();
  plant.Force(wires.onPower, false);
  hook = [&](int64_t) {
    // The drive comes back with the pulse.
    if (!Output(kPowerBit)) plant.Force(wires.onPower, std::nullopt);
  };
  EXPECT_TRUE(motor.Open());
  ASSERT_EQ(TestEnvironment::ListEntries(741).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(741)[0].GetLevel(), Error::WARNING);
  // Summed from the steps that ended with the output off, this is exactly the length of the pulse
  // in CheckPower.
  EXPECT_EQ(powerOffMs, 500);
  EXPECT_TRUE(Output(kPowerBit));
  EXPECT_TRUE(TestEnvironment::ListEntries(742).empty());
}

}  // namespace
