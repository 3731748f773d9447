// The magazine against a real registry store: reading its cassettes, the searches of
// the automations, plate counting, sensors and the GUI's cassette configuration; bad
// GUI input is reported and changes nothing.
#include "automation/framework/Magazine.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/JobList.h"
#include "app/RegistryAccess.h"
#include "automation/framework/Cassette.h"
#include "automation/framework/CassetteEx.h"
#include "tests/support/FailingWritesRegistryAccess.h"
#include "tests/support/PlateStoreRegistry.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

using namespace platestore;

namespace {

// The 564 magazine's way of matching: by auto program alone.
class AnyDockMagazine : public Magazine {
 public:
  // SetAnyDock is protected, so a test reaches it through a derived class. The base constructor
  // has already read the cassettes when the flag is set; the flag matters to the job searches, not
  // to the reading.
  explicit AnyDockMagazine(RegistryAccess& registry) : Magazine(registry) { SetAnyDock(true); }
};

// Type 0 magazines match a job by autoProgram and dockpoint, other types by cassette and
// stackType, so a test fills in the pair its magazine looks at. Here cassette is the cassette's
// number, not its place in the list.
EXPOSUREJOBSTRUCT Job(int32_t autoProgram, int32_t dockpoint, int32_t cassette = -1, int32_t stackType = -1) {
  EXPOSUREJOBSTRUCT job;
  SetText(job.fileName, "/jobs/plate.tif");
  job.autoProgram = autoProgram;
  job.dockpoint = dockpoint;
  job.cassetteIndex = cassette;
  job.plateStackType = stackType;
  return job;
}

// A magazine reads its cassettes while it is constructed, so a test writes the store first and
// then calls Build. What is put into the store later reaches an existing magazine through Reload.
class MagazineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests look for INFO (702, 2029) and WARNING (523) entries as well as FATAL ones, so no
    // level may be masked out.
    Error::SetLogMask(0xFF);
    Error::SetGuiMask(0xFF);
  }
  // The import merges: values of an existing key that the block does not name stay as they are.
  // Tests use this to change a single value of a cassette, and it also means that dropping a value
  // from a block does not remove it from a key already written.
  void Put(const std::string& key, const RegValues& values) { Import(env.Store(), values.Block(key)); }
  void SetType(uint32_t type) { Put(kMagazineKey, RegValues{{"Type", Dword(type)}}); }
  // A standard cassette with auto program, dock, plates, moved-in state and module.
  void PutStandard(int n, int autoProgram, int dock, int plates, bool movedIn = true, int module = 0) {
    // Auto program, dock and plate count are stored as text, the moved-in state and the module as
    // DWORDs. Checks must read them back with the matching Text or Dword call.
    Put(CassetteKey(n), StandardCassette(n)
                            .Set("AutoProgram", Text(std::to_string(autoProgram)))
                            .Set("DockIndex", Text(std::to_string(dock)))
                            .Set("Plate Count", Text(std::to_string(plates)))
                            .Set("Moved In", Dword(movedIn ? 1 : 0))
                            .Set("AutomationModule", Dword(static_cast<uint32_t>(module))));
  }
  // A multi-stack cassette; stack types of -1 leave the stack key out.
  void PutMulti(int n, int stack1Type, int stack2Type, int plates = 50) {
    Put(CassetteKey(n), MultiStackCassette(n));
    const int types[2] = {stack1Type, stack2Type};
    for (int s = 0; s < 2; ++s)
      if (types[s] >= 0)
        Put(StackKey(n, s), PlateStack()
                                .Set("Type", Dword(static_cast<uint32_t>(types[s])))
                                .Set("Plate Count", Text(std::to_string(plates))));
  }
  // Errors met while reading leave this call as exceptions. A second Build reads the store anew,
  // so it also shows whether the changes made by an earlier magazine can be read back.
  std::unique_ptr<Magazine> Build() { return std::make_unique<Magazine>(registry); }
  // Reads the store itself instead of asking the magazine, so a check fails when a change reached
  // the object but was not written.
  StoreReader Reader() { return StoreReader(env.RegistryPath()); }
  static std::vector<Error> Entries(int code) { return TestEnvironment::ListEntries(code); }
  // Gives the cassette numbers in list order, so one comparison covers which cassettes were taken
  // and where they stand.
  static std::vector<int32_t> Numbers(Magazine& m) {
    std::vector<int32_t> n;
    for (int32_t p = 0; p < m.GetCassetteCount(); ++p) n.push_back(m.GetCassette(p)->GetIndex());
    return n;
  }

  // The order of these members matters: env comes first so that the test environment exists before
  // the registry accesses and outlives them, and plain must be constructed before registry, which
  // is built on it.
  TestEnvironment env;
  RegistryAccess plain;
  FailingWritesRegistryAccess registry{plain};
};

TEST_F(MagazineTest, PositionAndNumberDifferWhenANumberIsMissing) {
  SetType(0);
  // Numbers 0, 2 and 5 take positions 0, 1 and 2. The argument 2 then means cassette 5 as a
  // position but cassette 2 as a number, which tells the two ways of looking up apart.
  for (int n : {0, 2, 5}) PutStandard(n, 3, 1, 10);
  auto standard = Build();
  EXPECT_EQ(Numbers(*standard), (std::vector<int32_t>{0, 2, 5}));
  ASSERT_NE(standard->FindCassette(2), nullptr);
  EXPECT_EQ(standard->FindCassette(2)->GetIndex(), 5);  // type 0: by position
  EXPECT_EQ(standard->FindCassette(3), nullptr);

  SetType(1);
  for (int n : {0, 2, 5}) Put(StackKey(n, 0), PlateStack());
  auto multi = Build();
  EXPECT_EQ(Numbers(*multi), (std::vector<int32_t>{0, 2, 5}));
  ASSERT_NE(multi->FindCassette(2), nullptr);
  EXPECT_EQ(multi->FindCassette(2)->GetIndex(), 2);  // other types: by number
  // Position 1 is occupied, by cassette 2, so null shows that the argument was not taken as a
  // position.
  EXPECT_EQ(multi->FindCassette(1), nullptr);
  EXPECT_NE(dynamic_cast<CassetteEx*>(multi->GetCassette(0)), nullptr);
}

TEST_F(MagazineTest, AMultiStackMagazineTakesOnlyKeysWithAStack) {
  SetType(1);
  PutMulti(0, 1, -1);
  Put(CassetteKey(1), MultiStackCassette(1));  // no stack key
  PutMulti(2, -1, 1);                          // Stack2\ only
  auto m = Build();
  // The key without a stack is skipped and does not end the reading: cassette 2 behind it is still
  // found and keeps its number.
  EXPECT_EQ(Numbers(*m), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(m->GetType(), 1);
}

TEST_F(MagazineTest, WithoutACassetteTheMagazineCannotBeBuilt) {
  for (uint32_t type : {0u, 1u}) {
    SCOPED_TRACE(type);
    // The error list is shared by both rounds; without clearing it the second round would also
    // count the 522 of the first.
    ErrorList::Instance().Clear();
    SetType(type);
    if (type == 1) Put(CassetteKey(4), MultiStackCassette(4));  // a key without stacks counts for nothing
    EXPECT_EQ(ThrownError([&] { Build(); }), std::make_pair(522, std::string()));
    ASSERT_EQ(Entries(522).size(), 1u);
    EXPECT_EQ(Entries(522)[0].GetLevel(), Error::FATAL);
  }
}

TEST_F(MagazineTest, AMissingTypeIsZeroWrittenBack) {
  // There is no SetType call, so the value is missing. The cassette is needed all the same,
  // because a magazine that finds none ends its construction with 522.
  PutStandard(0, 3, 1, 10);
  auto m = Build();
  EXPECT_EQ(m->GetType(), 0);
  EXPECT_EQ(Reader().Dword(kMagazineKey, "Type"), 0u);
  const auto reports = Entries(702);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), kMagazineKey + "Type");
  EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
}

TEST_F(MagazineTest, AccessByPositionGivesDefaultsOutsideTheList) {
  SetType(0);
  PutStandard(0, 3, 1, 10, true, 1);
  PutStandard(1, 4, 2, 20, false, 0);
  auto m = Build();
  ASSERT_EQ(m->GetCassetteCount(), 2);
  EXPECT_TRUE(m->GetMovedIn(0));
  EXPECT_FALSE(m->GetMovedIn(1));
  EXPECT_EQ(m->GetPlateCount(1, 0), 20);
  EXPECT_EQ(m->GetAutoProgram(1, 0), 4);
  EXPECT_EQ(m->GetAutomationModule(0), 1);
  EXPECT_EQ(m->GetPlatesLowWarningLevel(0), 5);
  EXPECT_EQ(m->GetCassetteName(1), "Cassette 1");
  EXPECT_EQ(m->GetPlateLayout(0, 0), "layout");

  // Taken before the loop, because the SetMovedIn calls in it must leave no trace in the store.
  const std::string before = Reader().Dump();
  // With two cassettes the valid positions are 0 and 1, so -1 and 2 are the nearest misses. The
  // extremes of the type would expose a range check that overflows.
  for (int32_t position : {-1, 2, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(m->GetCassette(position), nullptr);
    EXPECT_FALSE(m->GetMovedIn(position));
    EXPECT_FALSE(m->GetEmpty(position, 0));
    EXPECT_FALSE(m->IsCassetteSelected(position));
    EXPECT_EQ(m->GetPlatesLowWarningLevel(position), 0);
    EXPECT_EQ(m->GetPlateCount(position, 0), 0);
    EXPECT_EQ(m->GetAutomationModule(position), -1);
    EXPECT_EQ(m->GetAutoProgram(position, 0), -1);
    EXPECT_EQ(m->GetCassetteName(position), "Unknown");
    EXPECT_EQ(m->GetPlateLayout(position, 0), "Unknown");
    m->SetMovedIn(true, position);
  }
  EXPECT_EQ(Reader().Dump(), before);

  // The same call at a valid position changes both the store and the value the magazine holds.
  m->SetMovedIn(true, 1);
  EXPECT_EQ(Reader().Dword(CassetteKey(1), "Moved In"), 1u);
  EXPECT_TRUE(m->GetMovedIn(1));
}

TEST_F(MagazineTest, TheFullestMovedInCassetteGivesTheDock) {
  SetType(0);
  // The two candidates tie at 12 plates, and both cassettes that must not count hold 99. Ignoring
  // the moved-in state would give dock 7, ignoring the auto program dock 8.
  PutStandard(0, 3, 1, 12);
  PutStandard(1, 3, 2, 12);
  PutStandard(2, 3, 7, 99, false);  // moved out: never a candidate
  PutStandard(3, 4, 8, 99);         // another plate kind
  auto m = Build();
  EXPECT_EQ(m->FindDockOfFullestCassette(3), 1);  // equal counts: the first in list order
  // One plate more than the tied pair is enough to win: 13 against 12 moves the answer from dock 1
  // to dock 5. The magazine learns of the new cassette through the Reload.
  PutStandard(4, 3, 5, 13);
  m->Reload();
  EXPECT_EQ(m->FindDockOfFullestCassette(3), 5);
  EXPECT_EQ(m->FindDockOfFullestCassette(9), -1);
  // The empty report plays no part.
  m->GetCassette(4)->SetEmpty(true, 0);
  // Cassette 4 is now marked empty but still counts 13 plates, and the count alone decides.
  EXPECT_EQ(m->FindDockOfFullestCassette(3), 5);
}

TEST_F(MagazineTest, AUsableCassetteMustBeMovedInAndAtTheJobsDockUnlessAnyDockIsSet) {
  SetType(0);
  PutStandard(0, 3, 1, 0);          // no plates: still usable
  PutStandard(1, 4, 2, 50, false);  // moved out
  auto plain = Build();
  // Both magazines read the same store, so differing answers to the same job come from the flag
  // alone.
  AnyDockMagazine anyDock(registry);
  struct Case {
    EXPOSUREJOBSTRUCT job;
    bool plain;
    bool anyDock;
  };
  const Case cases[] = {
      {Job(3, 1), true, true},
      {Job(3, 2), false, true},  // another dock
      {Job(4, 2), false, false},  // moved out, even at its own dock
      {Job(5, 1), false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.job.autoProgram) + "/" + std::to_string(k.job.dockpoint));
    EXPECT_EQ(plain->HasUsableCassette(k.job), k.plain);
    EXPECT_EQ(anyDock.HasUsableCassette(k.job), k.anyDock);
  }
  // Five searches in the loop found nothing and reported it, three of the plain magazine and two
  // of the other. They must go before the reports of a single search can be counted.
  ErrorList::Instance().Clear();
  EXPECT_FALSE(plain->HasUsableCassette(Job(3, 2)));
  const auto reports = Entries(2029);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "No useable cassette found for the job /jobs/plate.tif.(Job dockpoint ID: 2)");
  EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
  EXPECT_TRUE(anyDock.GetAnyDock());
  EXPECT_FALSE(plain->GetAnyDock());
}

TEST_F(MagazineTest, TheModuleOfAJobIgnoresTheMovedInState) {
  SetType(0);
  // The moved-out cassette stands first and has another module than the moved-in one. A search
  // that required moved-in cassettes would give 0 instead of 1.
  PutStandard(0, 3, 1, 10, false, 1);
  PutStandard(1, 3, 1, 10, true, 0);
  auto m = Build();
  EXPECT_EQ(m->GetAutomationModuleForJob(Job(3, 1)), 1);
  // No cassette here belongs to module 2, so the answer can only be the default.
  EXPECT_EQ(m->GetAutomationModuleForJob(Job(3, 4)), 2);  // none matches
  // With the flag set dock 4 is not compared, so the auto program alone leads to the first
  // cassette and its module 1.
  EXPECT_EQ(AnyDockMagazine(registry).GetAutomationModuleForJob(Job(3, 4)), 1);
}

TEST_F(MagazineTest, AJobsPlateIsCountedInEveryMatchingStandardCassette) {
  SetType(0);
  PutStandard(0, 3, 1, 10);
  PutStandard(1, 3, 1, 20, false);  // moved out: counted too
  PutStandard(2, 3, 2, 30);         // another dock
  auto m = Build();
  // One job lowers two cassettes, since both have auto program 3 and dock 1: 10 becomes 9 and 20
  // becomes 19.
  m->DecrementPlateCount(Job(3, 1));
  StoreReader r = Reader();
  EXPECT_EQ(r.Text(CassetteKey(0), "Plate Count"), "9");
  EXPECT_EQ(r.Text(CassetteKey(1), "Plate Count"), "19");
  EXPECT_EQ(r.Text(CassetteKey(2), "Plate Count"), "30");

  JobList jobs;
  // The same job twice stands for two plates: cassette 2 at dock 2 goes from 30 to 28. The list
  // keeps both jobs, as counting does not consume it.
  jobs.AddTail(Job(3, 2));
  jobs.AddTail(Job(3, 2));
  m->DecrementPlateCounts(jobs);
  EXPECT_EQ(Reader().Text(CassetteKey(2), "Plate Count"), "28");
  EXPECT_EQ(m->GetPlateCount(2, 0), 28);
  EXPECT_EQ(jobs.GetCount(), 2);
}

TEST_F(MagazineTest, AJobsPlateIsCountedInTheStacksOfItsCassetteAndStackType) {
  SetType(1);
  // Cassettes 1 and 3 stand at positions 0 and 1. If the job's cassette 1 were taken as a
  // position, the plates would be counted in cassette 3.
  PutMulti(1, 2, 2);
  PutMulti(3, 2, 5);
  auto m = Build();
  m->DecrementPlateCount(Job(0, 0, 1, 2));  // both stacks of cassette 1
  m->DecrementPlateCount(Job(0, 0, 3, 5));  // the second stack of cassette 3
  m->DecrementPlateCount(Job(0, 0, 2, 2));  // no cassette 2: nothing
  StoreReader r = Reader();
  EXPECT_EQ(r.Text(StackKey(1, 0), "Plate Count"), "49");
  EXPECT_EQ(r.Text(StackKey(1, 1), "Plate Count"), "49");
  // This stack has type 2 like those of cassette 1, but the job for type 2 named cassette 1, and
  // the job for cassette 3 asked for type 5. It keeps its 50 plates.
  EXPECT_EQ(r.Text(StackKey(3, 0), "Plate Count"), "50");
  EXPECT_EQ(r.Text(StackKey(3, 1), "Plate Count"), "49");
}

TEST_F(MagazineTest, SensorsMoveCassettesInAndOut) {
  SetType(0);
  auto put = [&](int n, bool active, uint32_t id, bool movedIn) {
    Put(CassetteKey(n), StandardCassette(n)
                            .Set("MovedInSensor IsActive[bool]", Dword(active ? 1 : 0))
                            .Set("MovedInSensor SensorID", Dword(id))
                            .Set("Moved In", Dword(movedIn ? 1 : 0)));
  };
  put(0, true, 1, true);
  put(1, true, 2, false);
  put(2, false, 2, false);  // no active sensor: left alone
  auto m = Build();
  // Code 2 moves cassette 1 in and, by the same call, cassette 0 out, because its active sensor
  // has id 1. Cassette 2 has the matching id but no active sensor.
  m->SetMovedInBySensor(2);
  EXPECT_FALSE(m->GetMovedIn(0));
  EXPECT_TRUE(m->GetMovedIn(1));
  EXPECT_FALSE(m->GetMovedIn(2));
  StoreReader r = Reader();
  EXPECT_EQ(r.Dword(CassetteKey(0), "Moved In"), 0u);
  EXPECT_EQ(r.Dword(CassetteKey(1), "Moved In"), 1u);
  // The moved-in state is stored in a second place as well, and the two must agree.
  EXPECT_EQ(r.Dword(MirrorKey(1), "Key-1"), 1u);
  EXPECT_EQ(r.Dword(CassetteKey(2), "Moved In"), 0u);
  EXPECT_EQ(r.Dword(MirrorKey(2), "Key-1"), 0u);

  // Code 1 swaps the two: cassette 0 in, cassette 1 out. The next call takes cassette 0 out again,
  // so neither is left moved in.
  m->SetMovedInBySensor(1);
  m->SetMovedOutBySensor(1);
  EXPECT_FALSE(m->GetMovedIn(0));
  EXPECT_FALSE(m->GetMovedIn(1));
  m->SetMovedInBySensor(2);
  // An unmatched code changes nothing here. In SetMovedInBySensor it would move out the cassettes
  // with an active sensor.
  m->SetMovedOutBySensor(3);  // no cassette has sensor 3
  EXPECT_TRUE(m->GetMovedIn(1));
}

TEST_F(MagazineTest, SelectionAndAccessByModule) {
  SetType(1);
  PutMulti(1, 1, -1);
  PutMulti(2, 1, -1);
  auto m = Build();
  m->SelectCassette(2);
  EXPECT_FALSE(m->IsCassetteSelected(0));
  EXPECT_TRUE(m->IsCassetteSelected(1));
  // A number that no cassette has still ends the current selection, so afterwards none is
  // selected.
  m->SelectCassette(7);
  EXPECT_FALSE(m->IsCassetteSelected(1));

  // The old keys must go first: a magazine of type 0 does not ask for stacks and would take up the
  // multi-stack cassettes left in the store.
  env.Store().DeleteKey(platform::Hive::LocalMachine, kMagazineKey);
  SetType(0);
  PutStandard(0, 3, 4, 10, true, 2);
  Put(CassetteKey(0), RegValues{{"NoPaper[bool]", Dword(1)}});
  PutStandard(1, 3, 6, 10, true, 2);  // the second of module 2: never chosen
  PutStandard(2, 3, 7, 10, true, 1);
  auto s = Build();
  s->SelectCassette(0);  // type 0: nothing
  EXPECT_FALSE(s->IsCassetteSelected(0));
  EXPECT_EQ(s->GetDockIndexOfModule(2), 4);
  EXPECT_EQ(s->GetDockIndexOfModule(1), 7);
  // The default 0 cannot be told from a real dock 0 by the caller. The test cassettes use docks 4,
  // 6 and 7, so 0 here means that no cassette was found.
  EXPECT_EQ(s->GetDockIndexOfModule(5), 0);
  EXPECT_TRUE(s->GetNoPaper(2));
  EXPECT_FALSE(s->GetNoPaper(1));
  EXPECT_FALSE(s->GetNoPaper(5));
  s->SetSelectedByModule(true, 2);
  EXPECT_TRUE(s->IsCassetteSelected(0));
  EXPECT_FALSE(s->IsCassetteSelected(1));
  EXPECT_TRUE(s->AreAllCassettesFilled());
  // Cassette 2 is the only one of module 1. Its empty flag alone turns the answer for the whole
  // magazine to false.
  s->SetEmptyByModule(true, 1);
  EXPECT_EQ(Reader().Dword(CassetteKey(2), "PlatesEmpty[bool]"), 1u);
  EXPECT_FALSE(s->AreAllCassettesFilled());
  s->SetActiveByModule(2);
  // The first cassette of module 2 gets the new start time, while the second one keeps its old
  // value.
  EXPECT_EQ(Reader().Text(CassetteKey(0), "ActiveStartTime"), "20260101000000");
  EXPECT_EQ(Reader().Text(CassetteKey(1), "ActiveStartTime"), "20251201120000");
  s->SetEmptyByModule(true, 9);  // no such module: nothing
  s->SetActiveByModule(9);
}

TEST_F(MagazineTest, FillingAStackGoesToTheCassetteAtTheRecordsPosition) {
  SetType(1);
  PutMulti(2, 1, 1);
  PutMulti(4, 1, 1);
  auto m = Build();
  PLATESTACK_STRUCT record;
  record.cassetteIndex = 1;  // a position: cassette 4
  record.plateCount = 77;
  m->FillPlateStack(1, record);
  EXPECT_EQ(Reader().Text(StackKey(4, 1), "Plate Count"), "77");
  EXPECT_EQ(Reader().Text(StackKey(2, 1), "Plate Count"), "50");
  const std::string before = Reader().Dump();
  // 4 is the number of an existing cassette but no position in a list of two, so a lookup by
  // number would wrongly write here.
  record.cassetteIndex = 4;  // outside the list
  m->FillPlateStack(1, record);
  EXPECT_EQ(Reader().Dump(), before);
}

TEST_F(MagazineTest, ConfiguringANewCassetteTakesTheLowestFreeNumberFromOne) {
  SetType(1);
  PutMulti(2, 1, -1);
  auto m = Build();
  PLATESTACK_STRUCT first;
  first.type = 3;
  first.plateCount = 10;
  first.autoProgram = 6;
  PLATESTACK_STRUCT absent;
  absent.type = -1;
  // Position -1 and the position just past the end both ask for a new cassette. With 2 taken, the
  // first call gets number 1 and the second, with 1 and 2 taken, number 3. New cassettes are
  // appended, so the list reads 2, 1, 3 until it is read again.
  m->ConfigurePlateStacks("Fresh", -1, 4, first, absent);
  m->ConfigurePlateStacks("Fresh", m->GetCassetteCount(), 4, first, absent);  // just past the end
  // Cassette0\ is missing too, yet numbers start from 1.
  EXPECT_EQ(Numbers(*m), (std::vector<int32_t>{2, 1, 3}));
  StoreReader r = Reader();
  EXPECT_FALSE(r.KeyExists(CassetteKey(0)));
  EXPECT_EQ(r.Text(CassetteKey(1), "Name"), "Fresh");
  EXPECT_EQ(r.Dword(CassetteKey(1), "Type"), 4u);
  EXPECT_EQ(r.Text(StackKey(1, 0), "Plate Count"), "10");
  EXPECT_FALSE(r.KeyExists(StackKey(1, 1)));
  auto* created = dynamic_cast<CassetteEx*>(m->GetCassette(1));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->GetStackCount(), 1);
  EXPECT_EQ(created->GetCassetteType(), 4);
  EXPECT_EQ(created->GetAutoProgram(0), 6);
  // Nothing in the configuration passed in says so: a newly created cassette starts out moved in.
  EXPECT_TRUE(created->GetMovedIn());
  // A new magazine finds the same cassettes in number order.
  EXPECT_EQ(Numbers(*Build()), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(MagazineTest, WhenEveryNumberIsTakenNoCassetteIsAdded) {
  SetType(1);
  // Number 0 stays free on purpose. New cassettes take numbers from 1 to 9, so the magazine counts
  // as full although key 0 is unused.
  for (int n = 1; n <= 9; ++n) PutMulti(n, 1, -1);
  auto m = Build();
  const std::string before = Reader().Dump();
  PLATESTACK_STRUCT first;
  first.type = 1;
  // Position 9 is just past the nine cassettes and so asks for a new one. The failure is reported
  // as 521 and not thrown, and neither the list nor the store changes.
  m->ConfigurePlateStacks("Tenth", 9, 1, first, first);
  EXPECT_EQ(m->GetCassetteCount(), 9);
  EXPECT_EQ(Reader().Dump(), before);
  EXPECT_EQ(Entries(521).size(), 1u);
}

TEST_F(MagazineTest, BothStacksAbsentDeleteTheCassetteKeyAtTheNextReload) {
  SetType(1);
  PutMulti(1, 1, 1);
  PutMulti(2, 1, -1);
  auto m = Build();
  PLATESTACK_STRUCT absent;
  absent.type = -1;
  m->ConfigurePlateStacks("gone", 0, 1, absent, absent);
  EXPECT_FALSE(Reader().KeyExists(CassetteKey(1)));
  // The key is gone at once, but the object stays in the list so that cassette pointers handed out
  // remain valid until the Reload.
  EXPECT_EQ(m->GetCassetteCount(), 2);
  EXPECT_EQ(m->GetCassetteName(0), "Cassette 1");  // the object keeps its last values
  m->Reload();
  EXPECT_EQ(Numbers(*m), (std::vector<int32_t>{2}));
}

TEST_F(MagazineTest, ConfiguringAnExistingCassetteChangesItsStacksAndName) {
  SetType(1);
  PutMulti(1, 1, 1);
  auto m = Build();
  // Sets the empty flag of the first stack in the store beforehand, to show that changing the
  // stack's type and size leaves it alone.
  m->GetCassette(0)->SetEmpty(true, 0);
  PLATESTACK_STRUCT changed;
  changed.type = 8;
  changed.plateCount = 5;  // an existing stack keeps its count
  changed.sizeX = 1234;
  PLATESTACK_STRUCT absent;
  absent.type = -1;
  // The first record changes Stack1\, the second deletes Stack2\. The cassette is then read again
  // without a Reload, so its stack count drops to 1 and it shows the new name and types.
  m->ConfigurePlateStacks("Renamed", 0, 6, changed, absent);
  StoreReader r = Reader();
  EXPECT_EQ(r.Text(StackKey(1, 0), "Plate Count"), "50");
  EXPECT_EQ(r.Text(StackKey(1, 0), "SizeX[um]"), "1234");
  EXPECT_EQ(r.Dword(StackKey(1, 0), "PlatesEmpty[bool]"), 1u);
  EXPECT_FALSE(r.KeyExists(StackKey(1, 1)));
  EXPECT_EQ(r.Text(CassetteKey(1), "Name"), "Renamed");
  auto* c = dynamic_cast<CassetteEx*>(m->GetCassette(0));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetStackCount(), 1);  // read again
  EXPECT_EQ(c->GetCassetteType(), 6);
  EXPECT_EQ(c->GetStackType(0), 8);
  EXPECT_EQ(m->GetCassetteName(0), "Renamed");
}

TEST_F(MagazineTest, AStandardMagazineIgnoresCassetteConfiguration) {
  SetType(0);
  PutStandard(0, 3, 1, 10);
  auto m = Build();
  const std::string before = Reader().Dump();
  PLATESTACK_STRUCT stack;
  stack.type = 1;
  // Position 0 would change an existing cassette and position 5 would add one; a magazine of type
  // 0 must do neither.
  m->ConfigurePlateStacks("x", 0, 1, stack, stack);
  m->ConfigurePlateStacks("x", 5, 1, stack, stack);
  EXPECT_EQ(Reader().Dump(), before);
  EXPECT_EQ(m->GetCassetteCount(), 1);
}

TEST_F(MagazineTest, ANameTooLongIsRefusedAndTheMagazineStillBuilds) {
  SetType(1);
  PutMulti(1, 1, -1);
  auto m = Build();
  const std::string before = Reader().Dump();
  PLATESTACK_STRUCT stack;
  stack.type = 1;
  // Position 0 takes the path that changes a cassette, position 5 the one that adds one. Both must
  // refuse the name before the first write, which gives the two reports counted below.
  for (int32_t position : {0, 5}) m->ConfigurePlateStacks(std::string(300, 'n'), position, 1, stack, stack);
  EXPECT_EQ(Reader().Dump(), before);
  EXPECT_EQ(m->GetCassetteCount(), 1);
  const auto reports = Entries(523);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
  // A new magazine can still read the store, so no overlong name was left behind to make the next
  // construction fail.
  EXPECT_EQ(Numbers(*Build()), (std::vector<int32_t>{1}));
}

TEST_F(MagazineTest, APlateCountFromTheGuiMustBeAWholeNumber) {
  SetType(0);
  PutStandard(0, 3, 1, 7);
  PutStandard(1, 3, 1, 8);
  auto m = Build();
  // Leading digits are not enough (12abc), and a number of digits alone is refused when it does
  // not fit in 32 bits: 99999999999 is above 2147483647. The last three pairs have a good count
  // and a bad position.
  const std::pair<const char*, const char*> refused[] = {
      {"abc", "0"}, {"-1", "0"}, {"", "0"}, {"12abc", "0"}, {"99999999999", "0"}, {"5", "x"}, {"5", ""}, {"5", "1.5"},
  };
  for (const auto& [count, position] : refused) {
    SCOPED_TRACE(std::string(count) + "/" + position);
    ErrorList::Instance().Clear();
    m->SetPlateCount(count, position);
    const auto reports = Entries(523);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
    // The accepted change further down reports 544, so its absence here shows that the refused
    // text never got as far as setting a count.
    EXPECT_TRUE(Entries(544).empty());
    EXPECT_EQ(Reader().Text(CassetteKey(0), "Plate Count"), "7");
    EXPECT_EQ(m->GetPlateCount(0, 0), 7);
  }
  // Blanks before or after the number are accepted.
  m->SetPlateCount(" 30", "1 ");
  EXPECT_EQ(Reader().Text(CassetteKey(1), "Plate Count"), "30");
  EXPECT_EQ(Entries(544).size(), 1u);
  // Zero is a valid count; the refusal starts below it, at -1.
  m->SetPlateCount("0", "0");
  EXPECT_EQ(Reader().Text(CassetteKey(0), "Plate Count"), "0");
  m->SetPlateCount("4", "2");  // no cassette there: nothing
  EXPECT_EQ(m->GetPlateCount(0, 0), 0);
}

TEST_F(MagazineTest, AFailingReadingEndsTheConstructionAndAReloadKeepsWhatWasRead) {
  SetType(0);
  PutStandard(0, 3, 1, 10);
  PutStandard(2, 3, 1, 10);
  auto m = Build();
  // The magazine was built while the store was still sound. The Reload empties the list, reads
  // cassettes 0 and 2 and then fails at cassette 5 for want of its name, so those two remain.
  Put(CassetteKey(5), StandardCassette(5).Drop("Name"));
  EXPECT_EQ(ThrownError([&] { m->Reload(); }), std::make_pair(523, std::string("Name")));
  EXPECT_EQ(Numbers(*m), (std::vector<int32_t>{0, 2}));
  // The constructor's own failure leaves nothing behind (the sanitizer build checks the
  // heap).
  EXPECT_EQ(ThrownError([&] { Build(); }), std::make_pair(523, std::string("Name")));
  Put(CassetteKey(6), StandardCassette(6).Drop("Plate Count"));
  // Keys are read in ascending order, so cassette 5 must get its name before the reading can reach
  // the missing plate count of cassette 6.
  env.Store().SetValue(platform::Hive::LocalMachine, CassetteKey(5), "Name", platform::REG_SZ, "now named");
  EXPECT_EQ(ThrownError([&] { Build(); }), std::make_pair(523, std::string("Plate Count")));
}

TEST_F(MagazineTest, AMagazineOfItsOwnReadsTheProcesssRegistry) {
  SetType(0);
  PutStandard(0, 3, 1, 10);
  // This magazine uses a registry access of its own and not the fixture's. The count it writes
  // must still reach the same store.
  Magazine m;
  m.DecrementPlateCount(Job(3, 1));
  EXPECT_EQ(Reader().Text(CassetteKey(0), "Plate Count"), "9");
  EXPECT_EQ(Build()->GetPlateCount(0, 0), 9);  // another registry access reads it back
}

TEST_F(MagazineTest, ReloadTakesUpRegistryChanges) {
  SetType(0);
  PutStandard(0, 3, 1, 10);
  auto m = Build();
  PutStandard(3, 3, 1, 10);
  Put(CassetteKey(0), RegValues{{"Plate Count", Text("44")}});
  // The store already holds two cassettes, but the magazine works on what it read last.
  EXPECT_EQ(m->GetCassetteCount(), 1);
  m->Reload();
  EXPECT_EQ(Numbers(*m), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(m->GetPlateCount(0, 0), 44);
  // Clearing leaves an empty list that can still be queried: the count is 0 and position 0 gives
  // null.
  m->ClearCassettes();
  EXPECT_EQ(m->GetCassetteCount(), 0);
  EXPECT_EQ(m->GetCassette(0), nullptr);
}

}  // namespace
