// Multi-stack cassettes against a real registry store: stacks read from their own keys,
// the stack guard, stack configuration and plate counting per stack, each change read
// back through a second connection.
#include "automation/framework/CassetteEx.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/JobRecords.h"
#include "app/RegistryAccess.h"
#include "tests/support/FailingWritesRegistryAccess.h"
#include "tests/support/PlateStoreRegistry.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

using namespace platestore;

namespace {

// 1'767'225'600 is 2026-01-01 00:00:00 UTC in Unix seconds. Less 365 * 86400 = 31'536'000 it gives
// 1'735'689'600, which is 2025-01-01 00:00:00 UTC. The expectation is a constant, so the tests
// depend on the environment holding the clock at that first instant.
constexpr int64_t kYearBack = 1'767'225'600 - 365 * 86400;

class CassetteExTest : public ::testing::Test {
 protected:
  // Goes straight to the store and past the recording registry, so test data never shows up among
  // the recorded writes.
  void Put(const std::string& key, const RegValues& values) { Import(env.Store(), values.Block(key)); }
  // Cassette n with the given stacks (nullptr: no such key).
  void PutCassette(int n, const RegValues* stack1, const RegValues* stack2,
                   const std::optional<RegValues>& cassette = std::nullopt) {
    // Without an explicit cassette the standard multi-stack one is used. A null stack only skips
    // the import and does not delete a stack key that is already there, so tests that reuse a
    // number delete the cassette key in between.
    Put(CassetteKey(n), cassette ? *cassette : MultiStackCassette(n));
    if (stack1) Put(StackKey(n, 0), *stack1);
    if (stack2) Put(StackKey(n, 1), *stack2);
  }
  // Leaves the cassette unread, for tests that expect the reading to throw or that start without a
  // cassette key.
  std::unique_ptr<CassetteEx> Make(int n) {
    return std::make_unique<CassetteEx>(CassetteKey(n), MirrorKey(n), n, registry);
  }
  std::unique_ptr<CassetteEx> Read(int n) {
    auto c = Make(n);
    c->ReadConfiguration();
    return c;
  }
  StoreReader Reader() { return StoreReader(env.RegistryPath()); }
  static std::vector<Error> Entries(int code) { return TestEnvironment::ListEntries(code); }
  // Writes recorded since the last call.
  std::vector<std::string> NewWrites() {
    // seen_ marks how far earlier calls have looked. Calling this and dropping the result
    // therefore discards everything recorded so far, and the next call returns only what came
    // after.
    std::vector<std::string> w(registry.Writes().begin() + static_cast<long>(seen_), registry.Writes().end());
    seen_ = registry.Writes().size();
    return w;
  }

  TestEnvironment env;
  RegistryAccess plain;
  // Built from plain, so plain must stay declared above it: members are constructed in declaration
  // order.
  FailingWritesRegistryAccess registry{plain};
  size_t seen_ = 0;
};

// Three readings in a row must still give a count of 1, so each reading has to start counting from
// zero instead of adding to the previous result.
TEST_F(CassetteExTest, OneStackReadsAsOneStackEveryTime) {
  const RegValues stack = PlateStack();
  PutCassette(3, &stack, nullptr);
  const auto c = Read(3);
  c->ReadConfiguration();
  c->ReadConfiguration();
  EXPECT_EQ(c->GetStackCount(), 1);
  EXPECT_TRUE(c->GetStackExists(0));
  EXPECT_FALSE(c->GetStackExists(1));
  PLATESTACK_STRUCT s;
  c->GetPlateStack(s, 0);
  EXPECT_EQ(s.autoProgram, 4);
  EXPECT_EQ(GetText(s.plateLayout), "stack layout");
  EXPECT_EQ(GetText(s.punchProgram), "punch A");
  EXPECT_EQ(s.plateCount, 50);
  EXPECT_EQ(s.sizeX, 700);
  EXPECT_EQ(s.sizeY, 500);
  EXPECT_EQ(s.thickness, 300);
  EXPECT_EQ(s.plateEdgeX, 25);
  EXPECT_EQ(s.type, 1);
  EXPECT_EQ(s.platesEmpty, 0);
  EXPECT_EQ(s.valvePinDetectVLFLeft, 6);
  EXPECT_EQ(s.valvePinDetectVLFRight, 7);
  EXPECT_EQ(s.cassetteIndex, -1);
  EXPECT_EQ(c->GetName(), "Cassette 3");
  EXPECT_EQ(c->GetPlatesLowWarningLevel(), 5);
  EXPECT_TRUE(c->GetMovedIn());
  EXPECT_EQ(c->GetCassetteType(), 2);
  EXPECT_EQ(c->GetActiveStartTime(), 1'764'590'400);
  // What a multi-stack cassette never reads.
  EXPECT_EQ(c->GetDockIndex(), -1);
  EXPECT_FALSE(c->GetMovedInSensorActive());
  EXPECT_EQ(c->GetMovedInSensorID(), 0);
  EXPECT_EQ(c->GetAutomationModule(), 0);
  EXPECT_FALSE(c->GetNoPaper());
  EXPECT_TRUE(registry.Writes().empty());
  // The second stack has no key at all here and goes unreported. Only a key that exists but lacks
  // "AutoProgram" produces the 523 entry, as the next test shows.
  EXPECT_TRUE(ErrorList::Instance().Snapshot().empty());
  EXPECT_FALSE(Reader().KeyExists(MirrorKey(3)));  // no mirror for multi-stack cassettes
}

TEST_F(CassetteExTest, AStackWithoutAutoProgramIsAbsentAndUntouched) {
  const RegValues first = PlateStack();
  // "SizeX[um]" and "Type" are dropped as well because a present stack would get them written
  // back. The unchanged dump below thus proves that reading stops at the missing "AutoProgram".
  const RegValues second = PlateStack().Drop("AutoProgram").Drop("SizeX[um]").Drop("Type");
  PutCassette(1, &first, &second);
  const std::string before = Reader().Dump();
  const auto c = Read(1);
  EXPECT_FALSE(c->GetStackExists(1));
  EXPECT_EQ(c->GetStackCount(), 1);
  const auto reports = Entries(523);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), StackKey(1, 1) + "AutoProgram");
  EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
  EXPECT_EQ(Reader().Dump(), before);
  EXPECT_TRUE(registry.Writes().empty());
  PLATESTACK_STRUCT s;
  c->GetPlateStack(s, 1);
  // -1 is the count of a record that was never filled, although the stack key itself does hold a
  // "Plate Count".
  EXPECT_EQ(s.plateCount, -1);  // nothing of it was read
}

TEST_F(CassetteExTest, MissingStackValuesAreWrittenBackWithTheirDefaults) {
  struct Case {
    const char* name;
    const char* storedAfter;  // the text or DWORD written back
    std::function<void(const PLATESTACK_STRUCT&)> check;
  };
  // Two rules meet here. Texts, edge, type and empty report fall back to a fixed default even
  // after an earlier reading: the edge goes from 25 to 0 and the type from 1 to 0. Sizes,
  // thickness and valve values keep what is held, so 700 is written back as "700".
  const Case cases[] = {
      {"Platelayout", "", [](const PLATESTACK_STRUCT& s) { EXPECT_EQ(GetText(s.plateLayout), ""); }},
      {"PunchProgram", "", [](const PLATESTACK_STRUCT& s) { EXPECT_EQ(GetText(s.punchProgram), ""); }},
      // Sizes and valve values keep what the record held: the first reading's.
      {"SizeX[um]", "700", [](const PLATESTACK_STRUCT& s) { EXPECT_EQ(s.sizeX, 700); }},
      {"SizeY[um]", "500", [](const PLATESTACK_STRUCT& s) { EXPECT_EQ(s.sizeY, 500); }},
      {"Thickness[um]", "300", [](const PLATESTACK_STRUCT& s) { EXPECT_EQ(s.thickness, 300); }},
      {"PlateEdgeX[um]", "0", [](const PLATESTACK_STRUCT& s) { EXPECT_EQ(s.plateEdgeX, 0); }},
      {"Type", "dword 0", [](const PLATESTACK_STRUCT& s) { EXPECT_EQ(s.type, 0); }},
      {"PlatesEmpty[bool]", "dword 0", [](const PLATESTACK_STRUCT& s) { EXPECT_EQ(s.platesEmpty, 0); }},
      {"ValvePinDetectVLFLeft", "dword 6", [](const PLATESTACK_STRUCT& s) { EXPECT_EQ(s.valvePinDetectVLFLeft, 6); }},
      {"ValvePinDetectVLFRight", "dword 7",
       [](const PLATESTACK_STRUCT& s) { EXPECT_EQ(s.valvePinDetectVLFRight, 7); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The empty report starts at 1 so that its default of 0 can be told apart from a value that
    // was merely kept.
    const RegValues full = PlateStack().Set("PlatesEmpty[bool]", Dword(1));
    PutCassette(2, &full, nullptr);
    const auto c = Read(2);
    // The first reading has filled the record. Clearing the list now leaves only the entries of
    // the second reading, which runs with exactly one value missing.
    ErrorList::Instance().Clear();
    env.Store().DeleteValue(platform::Hive::LocalMachine, StackKey(2, 0), k.name);
    c->ReadConfiguration();
    const auto reports = Entries(523);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetInfo(), StackKey(2, 0) + k.name);
    EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
    const std::string after = k.storedAfter;
    // rfind with position 0 tests for a prefix. "dword 6" loses its first six characters and is
    // compared as the number 6, while "700" has no prefix and is compared as text.
    if (after.rfind("dword ", 0) == 0)
      EXPECT_EQ(Reader().Dword(StackKey(2, 0), k.name), std::stoul(after.substr(6)));
    else
      EXPECT_EQ(Reader().Text(StackKey(2, 0), k.name), after);
    PLATESTACK_STRUCT s;
    c->GetPlateStack(s, 0);
    k.check(s);
    EXPECT_TRUE(c->GetStackExists(0));
    // Removes the whole cassette so that the next case starts from freshly imported values, not
    // from those written back in this one.
    env.Store().DeleteKey(platform::Hive::LocalMachine, CassetteKey(2));
  }
}

TEST_F(CassetteExTest, RequiredValuesThrowWithTheirPaths) {
  struct Case {
    const char* key;  // "stack" or "cassette"
    const char* name;
    std::string info;
  };
  // The info text is not uniform: "Plate Count" and "Moved In" come with their key path, while
  // "Name" and the warning level come as the bare value name. Anyone matching on these texts
  // depends on that difference.
  const Case cases[] = {
      {"stack", "Plate Count", StackKey(1, 0) + "Plate Count"},
      {"cassette", "Name", "Name"},
      {"cassette", "Plates low warning level", "Plates low warning level"},
      {"cassette", "Moved In", CassetteKey(1) + "Moved In"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const RegValues stack = PlateStack();
    PutCassette(1, &stack, nullptr);
    env.Store().DeleteValue(platform::Hive::LocalMachine,
                            std::string(k.key) == "stack" ? StackKey(1, 0) : CassetteKey(1), k.name);
    // Made unread, because the very first reading is the one that has to throw inside the lambda.
    auto c = Make(1);
    EXPECT_EQ(ThrownError([&] { c->ReadConfiguration(); }), std::make_pair(523, k.info));
    env.Store().DeleteKey(platform::Hive::LocalMachine, CassetteKey(1));
  }
}

TEST_F(CassetteExTest, AMissingCassetteTypeIsZeroWrittenBack) {
  const RegValues stack = PlateStack();
  PutCassette(1, &stack, nullptr, MultiStackCassette(1).Drop("Type"));
  const auto c = Read(1);
  EXPECT_EQ(c->GetCassetteType(), 0);
  EXPECT_EQ(Reader().Dword(CassetteKey(1), "Type"), 0u);
  const auto reports = Entries(523);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), CassetteKey(1) + "Type");
  EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
}

// The guard checks only the range of the index, not whether the stack exists. Index 1 is accepted
// even on a cassette with a single stack, which is why it is missing from the refused values
// below.
TEST_F(CassetteExTest, GuardedOperationsRefuseOtherStackIndices) {
  const RegValues stack = PlateStack();
  PutCassette(1, &stack, nullptr);
  const auto c = Read(1);
  PLATESTACK_STRUCT record;
  const std::vector<std::pair<const char*, std::function<void(int32_t)>>> ops = {
      {"GetEmpty", [&](int32_t s) { c->GetEmpty(s); }},
      {"SetEmpty", [&](int32_t s) { c->SetEmpty(true, s); }},
      {"GetPlateLayout", [&](int32_t s) { c->GetPlateLayout(s); }},
      {"GetAutoProgram", [&](int32_t s) { c->GetAutoProgram(s); }},
      {"GetStackExists", [&](int32_t s) { c->GetStackExists(s); }},
      {"SetAutoProgram", [&](int32_t s) { c->SetAutoProgram("5", s); }},
      {"GetPlateEdgeX", [&](int32_t s) { c->GetPlateEdgeX(s); }},
      {"GetStackType", [&](int32_t s) { c->GetStackType(s); }},
      {"GetPlateStack", [&](int32_t s) { c->GetPlateStack(record, s); }},
      {"SavePlateStack", [&](int32_t s) { c->SavePlateStack(s); }},
      {"FillPlateStack", [&](int32_t s) { c->FillPlateStack(s, record); }},
      {"CreatePlateStack", [&](int32_t s) { c->CreatePlateStack(s, record); }},
      {"DeletePlateStack", [&](int32_t s) { c->DeletePlateStack(s, record); }},
      {"GetPlateCount", [&](int32_t s) { c->GetPlateCount(s); }},
      {"SetPlateCount", [&](int32_t s) { c->SetPlateCount(1, s); }},
  };
  // Compared after all refused calls, so that a guard placed behind a write would be noticed.
  const std::string before = Reader().Dump();
  for (const auto& [name, op] : ops) {
    // 2 is the first index past the end, and the two negative values cover a check that looks at
    // the upper bound only.
    for (int32_t stack : {2, -1, INT32_MIN}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(stack));
      // Before C++20 a lambda could not capture a structured binding by name, so op is copied into
      // a capture of its own.
      EXPECT_EQ(ThrownError([&, op = op] { op(stack); }),
                std::make_pair(512, "Invalid stack index in function 'CassetteEx::" + std::string(name) + "'"));
    }
  }
  EXPECT_EQ(Reader().Dump(), before);
  // A thrown error is entered in the list too, which is how its level can be checked after the
  // catch.
  EXPECT_EQ(Entries(512).front().GetLevel(), Error::FATAL);
  // Counting a plate of another stack is no error: it does nothing.
  c->DecrementPlateCount(2);
  c->DecrementPlateCount(-1);
  EXPECT_EQ(Reader().Dump(), before);
}

// The record differs from the stored stack in count, empty report, size and program, so each value
// read back shows whether it came from the old stack or from the record.
TEST_F(CassetteExTest, CreatingAStackKeepsTheCountAndEmptyReportOfAnExistingOne) {
  const RegValues stack = PlateStack().Set("PlatesEmpty[bool]", Dword(1));
  PutCassette(1, &stack, nullptr);
  const auto c = Read(1);
  PLATESTACK_STRUCT record;
  record.type = 3;
  record.plateCount = 10;
  record.platesEmpty = 0;
  record.cassetteIndex = 8;
  record.sizeX = 900;
  record.autoProgram = 6;
  SetText(record.plateLayout, "from the GUI");
  c->CreatePlateStack(0, record);  // exists: 50 plates stay
  c->CreatePlateStack(1, record);  // new: 10 plates
  StoreReader r = Reader();
  EXPECT_EQ(r.Text(StackKey(1, 0), "Plate Count"), "50");
  EXPECT_EQ(r.Dword(StackKey(1, 0), "PlatesEmpty[bool]"), 1u);
  EXPECT_EQ(r.Text(StackKey(1, 0), "SizeX[um]"), "900");
  EXPECT_EQ(r.Text(StackKey(1, 0), "AutoProgram"), "6");
  EXPECT_EQ(r.Dword(StackKey(1, 0), "Type"), 3u);
  EXPECT_EQ(r.Text(StackKey(1, 1), "Plate Count"), "10");
  EXPECT_EQ(r.Dword(StackKey(1, 1), "PlatesEmpty[bool]"), 0u);
  EXPECT_EQ(r.Text(StackKey(1, 1), "Platelayout"), "from the GUI");
  // In memory the new stack appears only at the next reading.
  EXPECT_EQ(c->GetStackCount(), 1);
  EXPECT_FALSE(c->GetStackExists(1));
  c->ReadConfiguration();
  EXPECT_EQ(c->GetStackCount(), 2);
  EXPECT_EQ(c->GetPlateCount(0), 50);
  EXPECT_EQ(c->GetPlateCount(1), 10);
  EXPECT_TRUE(c->GetEmpty(0));
  EXPECT_EQ(c->GetStackType(1), 3);
}

TEST_F(CassetteExTest, SavingWritesTheStackValueByValueInOrder) {
  const RegValues stack = PlateStack();
  PutCassette(1, &stack, nullptr);
  const auto c = Read(1);
  // Forgets earlier writes, so that the comparison below sees those of the save alone.
  NewWrites();
  c->SavePlateStack(0);
  const std::string k = StackKey(1, 0);
  // The two valve pin values are not part of a save, although a reading writes them back when they
  // are missing. The order counts as well, because whole vectors are compared.
  const std::vector<std::string> expected = {
      k + "|Platelayout", k + "|Plate Count", k + "|AutoProgram",  k + "|SizeX[um]",         k + "|SizeY[um]",
      k + "|Thickness[um]", k + "|PunchProgram", k + "|PlateEdgeX[um]", k + "|PlatesEmpty[bool]", k + "|Type"};
  EXPECT_EQ(NewWrites(), expected);
  // A failing write is reported, and the others are still written.
  registry.FailWrites("Stack1", "SizeY[um]");
  // A default record has a plate count of -1. Filling takes it without any range check, so the
  // stored "50" becomes "-1".
  c->FillPlateStack(0, PLATESTACK_STRUCT{});
  // A save enters the failure in the list and returns normally, whereas SetPlateCount and
  // DecrementPlateCount throw the same code.
  EXPECT_EQ(Entries(524).size(), 1u);
  EXPECT_EQ(Reader().Text(k, "Plate Count"), "-1");
}

TEST_F(CassetteExTest, FillingChangesOnlyThePlateCount) {
  const RegValues stack = PlateStack();
  PutCassette(1, &stack, nullptr);
  const auto c = Read(1);
  const std::string before = Reader().Dump();
  PLATESTACK_STRUCT record;
  record.plateCount = 80;
  record.sizeX = 1;
  record.sizeY = 2;
  record.type = 9;
  SetText(record.plateLayout, "other");
  c->FillPlateStack(0, record);
  std::string path = StackKey(1, 0);
  path.pop_back();  // the dump names keys without their closing backslash
  // The expected dump is the old one with a single entry replaced. Comparing the full text proves
  // that the record's sizes, type and layout left no trace anywhere in the store.
  std::string expected = before;
  const std::string from = path + "|Plate Count|1|50";
  // Has to stop the test here: replace would throw std::out_of_range if the entry were not found
  // and the position were npos.
  ASSERT_NE(expected.find(from), std::string::npos);
  expected.replace(expected.find(from), from.size(), path + "|Plate Count|1|80");
  EXPECT_EQ(Reader().Dump(), expected);
  EXPECT_EQ(c->GetPlateCount(0), 80);
}

TEST_F(CassetteExTest, CountingAPlate) {
  // A negative stored count is read as it stands. Counting down then lifts -3 to 0, not to -4, and
  // a further plate leaves it at 0.
  const RegValues stack = PlateStack().Set("Plate Count", Text("-3"));
  PutCassette(1, &stack, nullptr);
  const auto c = Read(1);
  c->DecrementPlateCount(0);
  EXPECT_EQ(Reader().Text(StackKey(1, 0), "Plate Count"), "0");
  c->DecrementPlateCount(0);
  EXPECT_EQ(Reader().Text(StackKey(1, 0), "Plate Count"), "0");
  // Without Stack2\ the count changes in memory only.
  const std::string before = Reader().Dump();
  c->DecrementPlateCount(1);
  EXPECT_EQ(c->GetPlateCount(1), 0);  // from -1, never below 0
  EXPECT_EQ(Reader().Dump(), before);
  // Counting never creates a stack key, unlike SetEmpty and SetMovedIn, which do.
  EXPECT_FALSE(Reader().KeyExists(StackKey(1, 1)));
  registry.FailWrites("Stack1", "Plate Count");
  EXPECT_EQ(ThrownError([&] { c->DecrementPlateCount(0); }), std::make_pair(524, std::string("Plate Count")));
  EXPECT_EQ(ThrownError([&] { c->SetPlateCount(5, 0); }), std::make_pair(524, std::string("Plate Count")));
}

TEST_F(CassetteExTest, SetPlateCountWritesWithoutReport) {
  const RegValues stack = PlateStack();
  PutCassette(1, &stack, nullptr);
  const auto c = Read(1);
  c->SetPlateCount(33, 0);
  EXPECT_EQ(Reader().Text(StackKey(1, 0), "Plate Count"), "33");
  // CassetteStandard::SetPlateCount enters a 544 with the old and new count on every call; the
  // multi-stack cassette stays silent.
  EXPECT_TRUE(Entries(544).empty());
}

TEST_F(CassetteExTest, MovingInClearsBothEmptyReportsAndCreatesAMissingStackKey) {
  const RegValues stack = PlateStack().Set("PlatesEmpty[bool]", Dword(1));
  // "Moved In" starts at 0 because the empty reports are cleared only when the flag changes.
  PutCassette(1, &stack, nullptr, MultiStackCassette(1).Set("Moved In", Dword(0)));
  const auto c = Read(1);
  c->SetMovedIn(true);
  StoreReader r = Reader();
  EXPECT_EQ(r.Dword(CassetteKey(1), "Moved In"), 1u);
  EXPECT_EQ(r.Dword(StackKey(1, 0), "PlatesEmpty[bool]"), 0u);
  // The key created on the way holds this one value and nothing else, so a stack key can exist
  // without there being a stack.
  EXPECT_EQ(r.Names(StackKey(1, 1)), std::vector<std::string>{"PlatesEmpty[bool]"});
  EXPECT_EQ(r.Dword(StackKey(1, 1), "PlatesEmpty[bool]"), 0u);
  EXPECT_FALSE(r.KeyExists(MirrorKey(1)));
  c->ReadConfiguration();
  EXPECT_FALSE(c->GetStackExists(1));  // still no stack: it has no auto program
  EXPECT_EQ(c->GetStackCount(), 1);

  // Moving in again changes nothing but "Moved In".
  c->SetEmpty(true, 0);
  // Drops the write made by SetEmpty just before, which would otherwise be counted as one of
  // SetMovedIn's.
  NewWrites();
  c->SetMovedIn(true);
  EXPECT_EQ(NewWrites(), std::vector<std::string>{CassetteKey(1) + "|Moved In"});
  // The flag was already set, so the report made above survives the second moving in.
  EXPECT_TRUE(c->GetEmpty(0));

  registry.FailWrites("Cassette1\\", "Moved In");
  EXPECT_EQ(ThrownError([&] { c->SetMovedIn(false); }), std::make_pair(524, std::string("Moved In")));
  // Lifts the planned failure of "Moved In" before the next one is set up.
  registry.Clear();
  registry.FailWrites("Stack2", "PlatesEmpty[bool]");
  EXPECT_EQ(ThrownError([&] { c->SetEmpty(true, 1); }), std::make_pair(524, std::string("PlatesEmpty[bool]")));
}

TEST_F(CassetteExTest, SetAutoProgramWritesTheTextAndReadsAgain) {
  const RegValues stack = PlateStack();
  PutCassette(1, &stack, nullptr);
  const auto c = Read(1);
  // Changed behind the cassette's back. The new name can reach the member only if SetAutoProgram
  // reads the whole cassette again and not just its stack.
  env.Store().SetValue(platform::Hive::LocalMachine, CassetteKey(1), "Name", platform::REG_SZ, "changed meanwhile");
  // The blanks are kept in the stored text and ignored when the number is taken from it, which
  // gives 17.
  c->SetAutoProgram(" 17 ", 0);
  EXPECT_EQ(Reader().Text(StackKey(1, 0), "AutoProgram"), " 17 ");
  EXPECT_EQ(c->GetAutoProgram(0), 17);
  EXPECT_EQ(c->GetName(), "changed meanwhile");
  // A text that would not read back is refused.
  c->SetAutoProgram(std::string(300, '1'), 0);
  // 300 characters exceed the limit of 259, so the earlier text has to be still in place.
  EXPECT_EQ(Reader().Text(StackKey(1, 0), "AutoProgram"), " 17 ");
  EXPECT_EQ(Entries(523).size(), 1u);
}

TEST_F(CassetteExTest, DeletingAStackOrTheCassette) {
  const RegValues stack = PlateStack();
  PutCassette(1, &stack, &stack);
  const auto c = Read(1);
  ASSERT_EQ(c->GetStackCount(), 2);
  c->DeletePlateStack(1, PLATESTACK_STRUCT{});
  EXPECT_FALSE(Reader().KeyExists(StackKey(1, 1)));
  EXPECT_TRUE(Reader().KeyExists(StackKey(1, 0)));
  EXPECT_TRUE(c->GetStackExists(1));  // until the next reading
  EXPECT_EQ(c->GetPlateCount(1), 50);
  c->DeletePlateStack(1, PLATESTACK_STRUCT{});  // already gone: no failure
  EXPECT_TRUE(Entries(524).empty());
  c->ReadConfiguration();
  EXPECT_FALSE(c->GetStackExists(1));
  // A second cassette is set up so that the deletion below can be seen to stop at its own key.
  Put(CassetteKey(4), MultiStackCassette(4));
  EXPECT_TRUE(c->DeleteCassette());
  EXPECT_FALSE(Reader().KeyExists(CassetteKey(1)));
  EXPECT_TRUE(Reader().KeyExists(CassetteKey(4)));  // its neighbour stays
  // With the key gone, deleting the cassette reports false, whereas deleting a missing stack above
  // passed without any failure.
  EXPECT_FALSE(c->DeleteCassette());
}

TEST_F(CassetteExTest, SettingUpANewCassette) {
  // There is no key for cassette 6 yet, so a reading at this point would throw on the missing
  // "Name".
  auto c = Make(6);
  c->CreateCassetteData("New one", 4);
  StoreReader r = Reader();
  EXPECT_EQ(r.Names(CassetteKey(6)),
            (std::vector<std::string>{"Name", "Plates low warning level", "Moved In", "Type", "ActiveStartTime"}));
  EXPECT_EQ(r.Text(CassetteKey(6), "Name"), "New one");
  EXPECT_EQ(r.Text(CassetteKey(6), "Plates low warning level"), "30");
  EXPECT_EQ(r.Dword(CassetteKey(6), "Moved In"), 1u);
  EXPECT_EQ(r.Dword(CassetteKey(6), "Type"), 4u);
  EXPECT_EQ(r.Text(CassetteKey(6), "ActiveStartTime"), "20250101000000");
  EXPECT_EQ(c->GetActiveStartTime(), kYearBack);
  EXPECT_EQ(c->GetPlatesLowWarningLevel(), 30);
  EXPECT_TRUE(c->GetMovedIn());
  EXPECT_EQ(c->GetName(), "New one");
  EXPECT_EQ(c->GetCassetteType(), -1);  // follows at the next reading
  c->ReadConfiguration();
  EXPECT_EQ(c->GetCassetteType(), 4);
  EXPECT_EQ(c->GetActiveStartTime(), kYearBack);
}

TEST_F(CassetteExTest, NamingACassetteReportsFailedWritesAndRefusesLongNames) {
  const RegValues stack = PlateStack();
  PutCassette(1, &stack, nullptr);
  const auto c = Read(1);
  c->SetCassetteData("Renamed", 7);
  EXPECT_EQ(Reader().Text(CassetteKey(1), "Name"), "Renamed");
  EXPECT_EQ(Reader().Dword(CassetteKey(1), "Type"), 7u);
  EXPECT_EQ(c->GetName(), "Renamed");
  // The type still has the value of the last reading, 2, while the store already holds 7.
  EXPECT_EQ(c->GetCassetteType(), 2);

  registry.FailWrites("Cassette1", "Name");
  registry.FailWrites("Cassette1", "Type");
  c->SetCassetteData("Lost", 8);
  const auto reports = Entries(523);
  // One entry for each value: the failed "Name" does not keep "Type" from being tried.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].GetInfo(), CassetteKey(1) + "Name");
  EXPECT_EQ(reports[1].GetInfo(), CassetteKey(1) + "Type");
  EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
  registry.Clear();

  ErrorList::Instance().Clear();
  // Taken after the failed writes, so it still contains "Renamed" and type 7.
  const std::string before = Reader().Dump();
  // 260 is the shortest length that is refused. The check comes before both writes, so the type is
  // not stored either.
  c->SetCassetteData(std::string(260, 'n'), 1);
  auto fresh = Make(7);
  fresh->CreateCassetteData(std::string(260, 'n'), 1);
  EXPECT_EQ(Reader().Dump(), before);
  // One warning from the existing cassette and one from the new one, whose key is not created.
  EXPECT_EQ(Entries(523).size(), 2u);
  // The member took this name although its write failed, so it differs from the stored "Renamed"
  // until the next reading. The refused name did not replace it.
  EXPECT_EQ(c->GetName(), "Lost");
  // 259 characters are still a name.
  c->SetCassetteData(std::string(259, 'n'), 1);
  // Reads the name from the store again, as the member alone would not show that 259 characters
  // survive the round trip.
  c->ReadConfiguration();
  EXPECT_EQ(c->GetName(), std::string(259, 'n'));
}

TEST_F(CassetteExTest, AFailedMovedInOfANewCassetteIsReportedNotThrown) {
  auto c = Make(6);
  registry.FailWrites("Cassette6", "Moved In");
  // A code of 0 stands for nothing having been thrown.
  EXPECT_EQ(ThrownError([&] { c->CreateCassetteData("x", 1); }).first, 0);
  const auto reports = Entries(523);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), CassetteKey(6) + "Moved In");
  // The level stays FATAL although the error is only listed, so the level alone does not tell
  // whether a call was broken off.
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  // The start time comes after "Moved In" in the order of writing, so its presence shows that
  // setting up went on past the failure.
  EXPECT_EQ(Reader().Text(CassetteKey(6), "ActiveStartTime"), "20250101000000");
}

}  // namespace
