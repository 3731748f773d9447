// Standard cassettes against a real registry store: what a reading takes from the key,
// what it writes back, and that every change is in the store (read through a second
// connection) when the call returns.
#include "automation/framework/CassetteStandard.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
#include "tests/support/FailingWritesRegistryAccess.h"
#include "tests/support/PlateStoreRegistry.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

using namespace platestore;

namespace {

constexpr int64_t kNow = 1'767'225'600;  // the manual clock: 2026-01-01 00:00:00 UTC
// The fallback start time: 1,767,225,600 less 365 * 86,400 is 1,735,689,600, which is 2025-01-01
// 00:00:00 UTC. 2025 has no leap day, so 365 days land on the same date a year earlier.
constexpr int64_t kYearBack = kNow - 365 * 86400;
// POSIX zone text, where the sign counts westwards: CET-1 is one hour ahead of UTC. Summer time
// runs from the last Sunday in March to the last Sunday in October at 03:00, so June reads at
// UTC+2 and January at UTC+1.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Set-up goes straight into the store with Put, the cassette under test works through registry,
// and the checks of stored values go through Reader. So Writes() lists what the cassette wrote and
// none of the set-up, and a value that is merely held in memory cannot satisfy a check of the
// store. registry refers to plain, which therefore has to be declared before it.
class CassetteStandardTest : public ::testing::Test {
 protected:
  void SetUp() override {  // AUTOMATION reports into the list too
    Error::SetLogMask(0xFF);
    Error::SetGuiMask(0xFF);
  }

  void Put(const std::string& key, const RegValues& values) { Import(env.Store(), values.Block(key)); }
  // The default mirror of 1 agrees with the "Moved In" of StandardCassette, so a plain reading
  // corrects nothing. With std::nullopt no mirror is written, but one that is already there stays;
  // a test that needs it absent has to delete the key itself.
  void PutCassette(int n, const RegValues& values, std::optional<uint32_t> mirror = 1) {
    Put(CassetteKey(n), values);
    if (mirror) Put(MirrorKey(n), RegValues{{"Key-1", Dword(*mirror)}});
  }
  std::unique_ptr<CassetteStandard> Read(int n) {
    auto c = std::make_unique<CassetteStandard>(CassetteKey(n), MirrorKey(n), n, registry);
    c->ReadConfiguration();
    return c;
  }
  StoreReader Reader() { return StoreReader(env.RegistryPath()); }
  static std::vector<Error> Entries(int code) { return TestEnvironment::ListEntries(code); }
  static size_t AllEntries() { return ErrorList::Instance().Snapshot().size(); }

  TestEnvironment env;
  RegistryAccess plain;
  FailingWritesRegistryAccess registry{plain};
};

TEST_F(CassetteStandardTest, ACompleteKeyReadsWithoutReportOrWrite) {
  PutCassette(2, StandardCassette(2).Set("AutomationModule", Dword(1)).Set("NoPaper[bool]", Dword(1)));
  const auto c = Read(2);
  EXPECT_EQ(c->GetIndex(), 2);
  EXPECT_EQ(c->GetAutoProgram(0), 3);
  EXPECT_EQ(c->GetDockIndex(), 1);
  EXPECT_EQ(c->GetName(), "Cassette 2");
  EXPECT_EQ(c->GetPlateLayout(0), "layout");
  EXPECT_EQ(c->GetPlatesLowWarningLevel(), 5);
  EXPECT_EQ(c->GetAutomationModule(), 1);
  EXPECT_TRUE(c->GetMovedIn());
  EXPECT_TRUE(c->GetNoPaper());
  EXPECT_TRUE(c->GetMovedInSensorActive());
  EXPECT_EQ(c->GetMovedInSensorID(), 1);
  EXPECT_FALSE(c->GetEmpty(0));
  EXPECT_EQ(c->GetPlateCount(0), 12);
  EXPECT_EQ(c->GetActiveStartTime(), 1'764'590'400);  // 2025-12-01 12:00:00 UTC
  EXPECT_FALSE(c->IsSelected());
  EXPECT_TRUE(registry.Writes().empty());
  EXPECT_EQ(AllEntries(), 0u);
}

// An optional value that is missing, or of another type, is written back with its
// default and reported once.
TEST_F(CassetteStandardTest, MissingOptionalValuesAreWrittenBackWithOneWarningEach) {
  struct Case {
    const char* name;
    const char* replacement;  // nullptr: the value is dropped
    bool isText;
    void (*check)(Cassette& c);  // the value the cassette uses
  };
  const Case cases[] = {
      {"Platelayout", nullptr, true, [](Cassette& c) { EXPECT_EQ(c.GetPlateLayout(0), ""); }},
      {"Platelayout", "dword:00000001", true, [](Cassette& c) { EXPECT_EQ(c.GetPlateLayout(0), ""); }},
      {"NoPaper[bool]", nullptr, false, [](Cassette& c) { EXPECT_FALSE(c.GetNoPaper()); }},
      {"NoPaper[bool]", "\"1\"", false, [](Cassette& c) { EXPECT_FALSE(c.GetNoPaper()); }},
      {"MovedInSensor IsActive[bool]", nullptr, false, [](Cassette& c) { EXPECT_FALSE(c.GetMovedInSensorActive()); }},
      // Without an id the sensor is off, even though its flag says active.
      {"MovedInSensor SensorID", nullptr, false,
       [](Cassette& c) {
         EXPECT_FALSE(c.GetMovedInSensorActive());
         EXPECT_EQ(c.GetMovedInSensorID(), 0);
       }},
      {"PlatesEmpty[bool]", nullptr, false, [](Cassette& c) { EXPECT_FALSE(c.GetEmpty(0)); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + (k.replacement ? " replaced" : " dropped"));
    ErrorList::Instance().Clear();
    RegValues values = StandardCassette(1)
                           .Set("NoPaper[bool]", Dword(1))
                           .Set("PlatesEmpty[bool]", Dword(1))
                           .Set("MovedInSensor SensorID", Dword(2));
    if (k.replacement)
      values.Set(k.name, k.replacement);
    else
      values.Drop(k.name);
    PutCassette(1, values);
    const auto c = Read(1);
    const auto warnings = Entries(523);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].GetInfo(), k.name);
    EXPECT_EQ(warnings[0].GetLevel(), Error::WARNING);
    if (k.isText) {
      EXPECT_EQ(Reader().Text(CassetteKey(1), k.name), "");
    } else {
      EXPECT_EQ(Reader().Dword(CassetteKey(1), k.name), 0u);
    }
    k.check(*c);
    // Removes what this pass left, so that the next case really starts without the value it drops;
    // a value surviving from here would let its reading succeed without a warning.
    env.Store().DeleteKey(platform::Hive::LocalMachine, CassetteKey(1));
  }
}

TEST_F(CassetteStandardTest, AMissingRequiredValueThrowsOne523NamingIt) {
  struct Case {
    const char* name;
    const char* replacement;
  };
  const Case cases[] = {
      {"AutoProgram", nullptr},
      {"DockIndex", nullptr},
      {"Name", nullptr},
      {"Plates low warning level", nullptr},
      {"AutomationModule", nullptr},
      {"Moved In", nullptr},
      {"Moved In", "\"1\""},             // a text where a DWORD belongs
      {"AutomationModule", "hex:01,00"},  // binary where a DWORD belongs
      {"DockIndex", "dword:00000001"},    // a DWORD where a text belongs
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ErrorList::Instance().Clear();
    RegValues values = StandardCassette(1);
    if (k.replacement)
      values.Set(k.name, k.replacement);
    else
      values.Drop(k.name);
    PutCassette(1, values);
    // Built outside ThrownError: "Plate Count" is present in each of these cases, so the
    // constructor succeeds and the 523 can only come from ReadConfiguration.
    auto c = std::make_unique<CassetteStandard>(CassetteKey(1), MirrorKey(1), 1, registry);
    EXPECT_EQ(ThrownError([&] { c->ReadConfiguration(); }), std::make_pair(523, std::string(k.name)));
    const auto reports = Entries(523);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
    env.Store().DeleteKey(platform::Hive::LocalMachine, CassetteKey(1));
  }
}

TEST_F(CassetteStandardTest, WithoutPlateCountTheConstructionFailsBeforeAnythingElseIsRead) {
  PutCassette(4, StandardCassette(4).Drop("Plate Count").Drop("Platelayout"));
  EXPECT_EQ(ThrownError([&] { CassetteStandard c(CassetteKey(4), MirrorKey(4), 4, registry); }),
            std::make_pair(523, std::string("Plate Count")));
  // Only the one report: the reading that would have missed "Platelayout" never ran.
  ASSERT_EQ(AllEntries(), 1u);
  EXPECT_EQ(Entries(523)[0].GetLevel(), Error::FATAL);
  EXPECT_TRUE(registry.Writes().empty());
}

TEST_F(CassetteStandardTest, ANameTooLongForTheTextBufferCountsAsMissing) {
  // 300 characters exceed the 259 that the layout test below finds readable. The name is not cut
  // to fit on reading; it counts as absent, and since "Name" is required, that is an error and not
  // a default.
  PutCassette(1, StandardCassette(1).Set("Name", Text(std::string(300, 'n'))));
  auto c = std::make_unique<CassetteStandard>(CassetteKey(1), MirrorKey(1), 1, registry);
  EXPECT_EQ(ThrownError([&] { c->ReadConfiguration(); }), std::make_pair(523, std::string("Name")));
}

// A leading blank and a sign are taken, and the number ends at the first other character: " -12x"
// gives -12. A text without digits, even an empty one, is a value that is present and means 0, so
// no 523 is thrown. 4294967297 is 2^32 + 1, of which the low 32 bits leave 1.
TEST_F(CassetteStandardTest, NumbersInTextReadLikeAtol) {
  const std::pair<const char*, int32_t> cases[] = {
      {" -12x", -12}, {"+7", 7}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"4294967297", 1},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    PutCassette(1, StandardCassette(1).Set("AutoProgram", Text(text)));
    EXPECT_EQ(Read(1)->GetAutoProgram(0), expected);
  }
}

TEST_F(CassetteStandardTest, TheMirrorWinsOverMovedIn) {
  // Key and mirror disagree on purpose: "Moved In" says 0, the mirror 1. The cassette has to come
  // out as moved in, report 545 once, and bring the key into line with the mirror.
  PutCassette(3, StandardCassette(3).Set("Moved In", Dword(0)), 1);
  const auto c = Read(3);
  EXPECT_TRUE(c->GetMovedIn());
  const auto reports = Entries(545);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "");
  EXPECT_EQ(Reader().Dword(CassetteKey(3), "Moved In"), 1u);
  // Corrected once: the next reading finds both equal.
  ErrorList::Instance().Clear();
  EXPECT_TRUE(Read(3)->GetMovedIn());
  EXPECT_TRUE(Entries(545).empty());
}

TEST_F(CassetteStandardTest, AMissingMirrorIsCreatedFromMovedIn) {
  for (uint32_t movedIn : {0u, 1u}) {
    SCOPED_TRACE(movedIn);
    // The first pass creates the mirror with 0. Left in place, it would win over the "Moved In" of
    // 1 in the second pass, and the test would see a correction with 545 instead of a creation.
    env.Store().DeleteKey(platform::Hive::LocalMachine, MirrorKey(0));
    PutCassette(0, StandardCassette(0).Set("Moved In", Dword(movedIn)), std::nullopt);
    EXPECT_EQ(Read(0)->GetMovedIn(), movedIn != 0);
    // The key is spelled out to pin how it is formed: the cassette number is appended to 3584 as a
    // digit and not added, so cassette 0 gives 35840.
    EXPECT_EQ(Reader().Dword(kRoot + "Backup\\Automation\\35840\\", "Key-1"), movedIn);
    EXPECT_TRUE(Entries(545).empty());
  }
}

TEST_F(CassetteStandardTest, MovingOutWritesMovedInMirrorAndEmptyInThisOrder) {
  PutCassette(1, StandardCassette(1).Set("PlatesEmpty[bool]", Dword(1)));
  const auto c = Read(1);
  ASSERT_TRUE(c->GetEmpty(0));
  c->SetMovedIn(false);
  const std::vector<std::string> expected = {CassetteKey(1) + "|Moved In", MirrorKey(1) + "|Key-1",
                                             CassetteKey(1) + "|PlatesEmpty[bool]"};
  // The order matters because a failed write ends the move: whatever comes later in the list stays
  // untouched, which the test with failing writes below relies on.
  EXPECT_EQ(registry.Writes(), expected);
  StoreReader r = Reader();
  EXPECT_EQ(r.Dword(CassetteKey(1), "Moved In"), 0u);
  EXPECT_EQ(r.Dword(MirrorKey(1), "Key-1"), 0u);
  EXPECT_EQ(r.Dword(CassetteKey(1), "PlatesEmpty[bool]"), 0u);
  EXPECT_FALSE(c->GetMovedIn());
  EXPECT_FALSE(c->GetEmpty(0));
}

TEST_F(CassetteStandardTest, MovingInLeavesTheEmptyReportAlone) {
  // The mirror is 0 here to agree with "Moved In"; with the default of 1 the reading would correct
  // the key first, and that write would head the list compared below.
  PutCassette(1, StandardCassette(1).Set("Moved In", Dword(0)).Set("PlatesEmpty[bool]", Dword(1)), 0);
  const auto c = Read(1);
  c->SetMovedIn(true);
  const std::vector<std::string> expected = {CassetteKey(1) + "|Moved In", MirrorKey(1) + "|Key-1"};
  EXPECT_EQ(registry.Writes(), expected);
  EXPECT_EQ(Reader().Dword(CassetteKey(1), "PlatesEmpty[bool]"), 1u);
  EXPECT_EQ(Reader().Dword(MirrorKey(1), "Key-1"), 1u);
  EXPECT_TRUE(c->GetEmpty(0));
}

TEST_F(CassetteStandardTest, AFailingWriteOfTheMovedInStateIsThrownAndStopsTheMove) {
  struct Case {
    const char* key;
    const char* name;
    uint32_t storedMovedIn;  // "Moved In" after the failure
  };
  // The mirror failing: "Moved In" is written already, the empty report is not touched.
  // "Moved In" failing: the mirror is not written either.
  const Case cases[] = {{"\\3584", "Key-1", 0}, {"Cassette1", "Moved In", 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ErrorList::Instance().Clear();
    registry.Clear();
    // Puts "Moved In", the mirror and the empty flag back to 1, as the first case leaves "Moved
    // In" at 0 in the store.
    PutCassette(1, StandardCassette(1).Set("PlatesEmpty[bool]", Dword(1)));
    const auto c = Read(1);
    // Armed only after Read, so the reading itself meets no failure. The key is given by a part of
    // its path: "\3584" stands for the mirror key ending in 35841, that of cassette 1.
    registry.FailWrites(k.key, k.name);
    // The error names "Moved In" in both cases, even when it was the write of the mirror's "Key-1"
    // that failed, so the caller cannot tell the two apart by it.
    EXPECT_EQ(ThrownError([&] { c->SetMovedIn(false); }), std::make_pair(524, std::string("Moved In")));
    ASSERT_EQ(Entries(524).size(), 1u);
    EXPECT_EQ(Entries(524)[0].GetLevel(), Error::FATAL);
    StoreReader r = Reader();
    EXPECT_EQ(r.Dword(CassetteKey(1), "Moved In"), k.storedMovedIn);
    // The mirror keeps 1 either way: in the first case its own write failed, in the second it was
    // not reached. After the first case key and mirror therefore disagree, and as the mirror wins,
    // the next reading would put "Moved In" back to 1.
    EXPECT_EQ(r.Dword(MirrorKey(1), "Key-1"), 1u);
    EXPECT_EQ(r.Dword(CassetteKey(1), "PlatesEmpty[bool]"), 1u);
  }
}

TEST_F(CassetteStandardTest, SetEmptyIsStoredAndAFailureThrown) {
  PutCassette(1, StandardCassette(1));
  const auto c = Read(1);
  c->SetEmpty(true, 0);
  EXPECT_EQ(Reader().Dword(CassetteKey(1), "PlatesEmpty[bool]"), 1u);
  EXPECT_TRUE(c->GetEmpty(0));
  registry.FailWrites("Cassette1", "PlatesEmpty[bool]");
  EXPECT_EQ(ThrownError([&] { c->SetEmpty(false, 0); }), std::make_pair(524, std::string("PlatesEmpty[bool]")));
}

TEST_F(CassetteStandardTest, DecrementingNeverGoesBelowZero) {
  // Worked out: 12 - 1 = 11 and 1 - 1 = 0, while 0 - 1 = -1 and -3 - 1 = -4 are both raised to 0.
  const std::pair<const char*, const char*> cases[] = {{"12", "11"}, {"1", "0"}, {"0", "0"}, {"-3", "0"}};
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    PutCassette(1, StandardCassette(1).Set("Plate Count", Text(before)));
    const auto c = Read(1);
    c->DecrementPlateCount(0);
    EXPECT_EQ(Reader().Text(CassetteKey(1), "Plate Count"), after);
    EXPECT_EQ(std::to_string(c->GetPlateCount(0)), after);
  }
}

TEST_F(CassetteStandardTest, SettingTheCountReportsOldAndNew) {
  PutCassette(2, StandardCassette(2).Set("Plate Count", Text("7")));
  const auto c = Read(2);
  c->SetPlateCount(30, 1);  // the stack does not matter
  const auto reports = Entries(544);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Cassette2: Setting plate count from 7 to 30");
  EXPECT_EQ(reports[0].GetLevel(), Error::AUTOMATION);
  EXPECT_EQ(Reader().Text(CassetteKey(2), "Plate Count"), "30");
  EXPECT_EQ(c->GetPlateCount(0), 30);
}

TEST_F(CassetteStandardTest, AFailingCountWriteIsThrown) {
  PutCassette(2, StandardCassette(2).Set("Plate Count", Text("7")));
  const auto c = Read(2);
  registry.FailWrites("Cassette2", "Plate Count");
  EXPECT_EQ(ThrownError([&] { c->DecrementPlateCount(0); }), std::make_pair(524, std::string("Plate Count")));
  EXPECT_EQ(ThrownError([&] { c->SetPlateCount(3, 0); }), std::make_pair(524, std::string("Plate Count")));
  // Neither the decrement to 6 nor the setting to 3 may reach the store. The caller learns of it
  // from the throw, so a call that returns means that the count is stored.
  EXPECT_EQ(Reader().Text(CassetteKey(2), "Plate Count"), "7");
}

TEST_F(CassetteStandardTest, SetAutoProgramIsRefusedWithAReport) {
  PutCassette(1, StandardCassette(1));
  const auto c = Read(1);
  // A code of 0 stands for no exception. The refusal is only reported, so a FATAL level in the
  // list does not by itself mean that the call threw.
  EXPECT_EQ(ThrownError([&] { c->SetAutoProgram("9", 0); }).first, 0);
  const auto reports = Entries(10000);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "'Cassette::SetAutoProgram'");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(Reader().Text(CassetteKey(1), "AutoProgram"), "3");
  EXPECT_EQ(c->GetAutoProgram(0), 3);
}

TEST_F(CassetteStandardTest, ThePlateLayoutIsStoredAndALongOneCutToWhatReadsBack) {
  PutCassette(1, StandardCassette(1));
  const auto c = Read(1);
  c->SetPlateLayout("new layout");
  EXPECT_EQ(Reader().Text(CassetteKey(1), "Platelayout"), "new layout");
  // 300 characters stored whole would count as missing at the next reading, as the long name does
  // above. Cut to 259 they read back, which the fresh cassette below confirms.
  c->SetPlateLayout(std::string(300, 'x'));
  EXPECT_EQ(Reader().Text(CassetteKey(1), "Platelayout"), std::string(259, 'x'));
  EXPECT_EQ(Read(1)->GetPlateLayout(0), std::string(259, 'x'));
  registry.FailWrites("Cassette1", "Platelayout");
  // Unlike the count and the moved-in state, a layout that cannot be written does not stop the
  // caller.
  c->SetPlateLayout("lost");
  EXPECT_EQ(Entries(524).size(), 1u);  // reported, not thrown
}

TEST_F(CassetteStandardTest, ActiveStartTimeIsLocalTimeOrAYearBack) {
  struct Case {
    const char* tz;
    const char* stored;  // nullptr: missing
    int64_t expected;
    const char* storedAfter;  // nullptr: missing
  };
  // A missing value is written back as the fallback of a year ago in local time, so Central Europe
  // stores 01:00. A malformed one gives the same fallback but stays in the store as it was. The
  // first 14 characters count: text behind them is ignored, and 13 are too few. 10:30 in June is
  // 1,749,983,400 in UTC and 7,200 seconds less in Central European summer time.
  const Case cases[] = {
      {"UTC", nullptr, kYearBack, "20250101000000"},
      {kCentralEurope, nullptr, kYearBack, "20250101010000"},  // written in local time
      {kCentralEurope, "20250615103000", 1'749'976'200, "20250615103000"},  // summer time: 08:30 UTC
      {"UTC", "20250615103000", 1'749'983'400, "20250615103000"},
      {"UTC", "20250615103000trailing", 1'749'983'400, "20250615103000trailing"},
      {"UTC", "2025", kYearBack, "2025"},
      {"UTC", "2025061510300", kYearBack, "2025061510300"},
      {"UTC", "20251340250000", kYearBack, "20251340250000"},  // month 13
      {"UTC", "20250230000000", kYearBack, "20250230000000"},  // 30 February
      {"UTC", "2025 615103000", kYearBack, "2025 615103000"},
      {"UTC", "18991231000000", kYearBack, "18991231000000"},
  };
  // The time zone belongs to the whole process, so it is switched before each reading and set back
  // to UTC after the loop for the tests that follow. The loop uses EXPECT and not ASSERT, as an
  // early return would skip that reset.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.tz) + " " + (k.stored ? k.stored : "missing"));
    ::setenv("TZ", k.tz, 1);
    ::tzset();
    RegValues values = StandardCassette(1);
    if (k.stored)
      values.Set("ActiveStartTime", Text(k.stored));
    else
      values.Drop("ActiveStartTime");
    PutCassette(1, values);
    EXPECT_EQ(Read(1)->GetActiveStartTime(), k.expected);
    EXPECT_EQ(Reader().Text(CassetteKey(1), "ActiveStartTime"), k.storedAfter);
    env.Store().DeleteKey(platform::Hive::LocalMachine, CassetteKey(1));
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST_F(CassetteStandardTest, SetActiveStampsNowAndReportsIt) {
  PutCassette(3, StandardCassette(3));
  const auto c = Read(3);
  c->SetActive();
  EXPECT_EQ(c->GetActiveStartTime(), kNow);
  EXPECT_EQ(Reader().Text(CassetteKey(3), "ActiveStartTime"), "20260101000000");
  const auto reports = Entries(2029);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Setting cassette 3 active. (" + CassetteKey(3) + ")");
  EXPECT_EQ(reports[0].GetLevel(), Error::AUTOMATION);
  // The stamp reads back as the same moment.
  env.Clock().Advance(3600'000);
  // The clock has moved on since, so kNow can only come from the stored stamp; a fallback would
  // lie a year behind the new time.
  EXPECT_EQ(Read(3)->GetActiveStartTime(), kNow);
}

TEST_F(CassetteStandardTest, RefreshTakesUpWhatOthersWrote) {
  PutCassette(1, StandardCassette(1));
  const auto c = Read(1);
  // Another writer changes the key; values the refresh does not read keep their state.
  Put(CassetteKey(1), StandardCassette(1)
                          .Set("AutoProgram", Text("8"))
                          .Set("DockIndex", Text("4"))
                          .Set("Name", Text("renamed"))
                          .Set("Plate Count", Text("40"))
                          .Set("PlatesEmpty[bool]", Dword(1))
                          .Set("NoPaper[bool]", Dword(1))
                          .Set("Plates low warning level", Text("9")));
  c->Refresh();
  EXPECT_EQ(c->GetAutoProgram(0), 8);
  EXPECT_EQ(c->GetDockIndex(), 4);
  EXPECT_EQ(c->GetName(), "renamed");
  EXPECT_EQ(c->GetPlateCount(0), 40);
  EXPECT_TRUE(c->GetEmpty(0));
  // Written as 1 in the key just now, yet still false: Refresh does not read this value, nor the
  // warning level, which stays 5 although the key says 9.
  EXPECT_FALSE(c->GetNoPaper());
  EXPECT_EQ(c->GetPlatesLowWarningLevel(), 5);

  // The mirror check runs again; a missing layout or empty flag is not written back.
  env.Store().DeleteValue(platform::Hive::LocalMachine, CassetteKey(1), "Platelayout");
  env.Store().DeleteValue(platform::Hive::LocalMachine, CassetteKey(1), "PlatesEmpty[bool]");
  // The mirror now says 0 against a stored "Moved In" of 1, so Refresh must find the cassette
  // moved out and correct the key.
  Put(MirrorKey(1), RegValues{{"Key-1", Dword(0)}});
  ErrorList::Instance().Clear();
  registry.Clear();
  const size_t writesBefore = registry.Writes().size();
  c->Refresh();
  EXPECT_EQ(c->GetPlateLayout(0), "");
  EXPECT_FALSE(c->GetEmpty(0));
  EXPECT_FALSE(c->GetMovedIn());
  // Two values are missing but only the layout is reported; the empty flag falls back to false
  // silently. ReadConfiguration, in contrast, warns of either one and writes its default back.
  ASSERT_EQ(Entries(523).size(), 1u);
  EXPECT_EQ(Entries(523)[0].GetInfo(), "Platelayout");
  EXPECT_EQ(Entries(545).size(), 1u);
  EXPECT_FALSE(Reader().Has(CassetteKey(1), "Platelayout"));
  EXPECT_FALSE(Reader().Has(CassetteKey(1), "PlatesEmpty[bool]"));
  ASSERT_EQ(registry.Writes().size(), writesBefore + 1);  // only the corrected "Moved In"
  EXPECT_EQ(Reader().Dword(CassetteKey(1), "Moved In"), 0u);

  // A required value stays required after construction: Refresh throws for it just as the
  // constructor does, so a cassette already in use can fail here too.
  env.Store().DeleteValue(platform::Hive::LocalMachine, CassetteKey(1), "Plate Count");
  EXPECT_EQ(ThrownError([&] { c->Refresh(); }), std::make_pair(523, std::string("Plate Count")));
}

// A second process sees every change once the call returned: the registry editor exports
// the key from its own connection.
TEST_F(CassetteStandardTest, ChangesAreVisibleToAnotherProcess) {
  PutCassette(5, StandardCassette(5).Set("PlatesEmpty[bool]", Dword(1)));
  const auto c = Read(5);
  c->SetPlateCount(44, 0);
  c->SetMovedIn(false);
  RegistryAccess::SetEditorCommand({ORVIX_BINARY_DIR "/tools/regedit/orvix-regedit"});
  const std::string file = env.Dir() + "/cassette5.reg";
  // Kept in a variable so that the editor command, which is static and would outlast this test, is
  // reset before ASSERT_TRUE can leave the function.
  const bool saved = RegistryAccess().SaveKey(kRoot + "Automation\\Magazine\\Cassette5", file, "test");
  RegistryAccess::SetEditorCommand({});
  ASSERT_TRUE(saved);
  std::vector<platform::RegistryStore::Change> changes;
  ASSERT_TRUE(platform::ParseRegFile(TestEnvironment::ReadFile(file), changes));
  // Takes the first value of that name without looking at its key, which is enough as the export
  // covers a single cassette. A name that is not found gives a text that matches none of the
  // expected data.
  auto find = [&changes](const std::string& name) -> std::string {
    for (const auto& ch : changes)
      if (ch.kind == platform::RegistryStore::Change::SetValue && ch.value.name == name) return ch.value.data;
    return "<missing>";
  };
  EXPECT_EQ(find("Plate Count"), "44");
  EXPECT_EQ(find("Moved In"), platform::DwordBytes(0));
  EXPECT_EQ(find("PlatesEmpty[bool]"), platform::DwordBytes(0));
}

}  // namespace
