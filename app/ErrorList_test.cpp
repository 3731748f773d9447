// ORVIX_CONCURRENCY_TEST: reports from several threads, list and log under ThreadSanitizer.
#include "app/ErrorList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/TestEnvironment.h"

namespace {

class CountingObserver : public Observer {
 public:
  void Update() override { ++updates; }
  std::atomic<int> updates{0};
};

// Builds list entries without reporting them (the no-argument Error reports nothing).
Error Entry(int32_t code) {
  Error::SetLogMask(0);  // constructing reports nothing while the log mask is empty
  Error e(code, "entry", Error::INFO);
  Error::SetLogMask(0xF);
  return e;
}

class ErrorListTest : public ::testing::Test {
 protected:
  TestEnvironment env;
  ErrorList list;  // a list of its own; the reports of Error go to ErrorList::Instance()
};

TEST_F(ErrorListTest, KeepsAtMost501EntriesAndNotifiesAlways) {
  CountingObserver observer;
  list.Attach(&observer);
  for (int i = 1; i <= 501; ++i) list.Add(Entry(i));
  EXPECT_EQ(list.Count(), 501u);
  EXPECT_EQ(observer.updates.load(), 501);
  list.Add(Entry(502));
  EXPECT_EQ(list.Count(), 501u);
  EXPECT_EQ(observer.updates.load(), 502);
  const auto all = list.Snapshot();
  EXPECT_EQ(all.front().GetCode(), 1);
  EXPECT_EQ(all.back().GetCode(), 501);
  list.Detach(&observer);
}

TEST_F(ErrorListTest, WalkWithPositions) {
  Error e;
  ErrorList::Position position;
  EXPECT_FALSE(list.GetFirst(e, position));
  list.Add(Entry(1));
  list.Add(Entry(2));
  ASSERT_TRUE(list.GetFirst(e, position));
  EXPECT_EQ(e.GetCode(), 1);
  list.Add(Entry(3));  // added during the walk: seen at its end
  ASSERT_TRUE(list.GetNext(e, position));
  EXPECT_EQ(e.GetCode(), 2);
  ASSERT_TRUE(list.GetNext(e, position));
  EXPECT_EQ(e.GetCode(), 3);
  EXPECT_FALSE(position.has_value());
  EXPECT_FALSE(list.GetNext(e, position));
  EXPECT_FALSE(position.has_value());
}

TEST_F(ErrorListTest, APositionOvertakenByClearEndsTheWalk) {
  for (int i = 1; i <= 3; ++i) list.Add(Entry(i));
  Error e;
  ErrorList::Position position;
  ASSERT_TRUE(list.GetFirst(e, position));
  list.Clear();
  for (int i = 10; i <= 13; ++i) list.Add(Entry(i));
  EXPECT_FALSE(list.GetNext(e, position));
  EXPECT_FALSE(position.has_value());
  EXPECT_EQ(e.GetCode(), 1);  // untouched by the failed step
}

TEST_F(ErrorListTest, TakeAllEmptiesInOneStep) {
  CountingObserver observer;
  list.Attach(&observer);
  EXPECT_TRUE(list.TakeAll().empty());
  EXPECT_EQ(observer.updates.load(), 0);
  list.Add(Entry(1));
  list.Add(Entry(2));
  const auto taken = list.TakeAll();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].GetCode(), 2);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(observer.updates.load(), 3);
  list.Detach(&observer);
}

TEST_F(ErrorListTest, EntriesAreFullCopies) {
  const Error original(5, 77, std::string(2047, 'x'), Error::WARNING, 12);
  list.Add(original);
  const Error copy = list.Snapshot().at(0);
  EXPECT_EQ(copy.GetInfo(), original.GetInfo());
  EXPECT_EQ(copy.GetJobID(), 77);
  EXPECT_EQ(copy.GetSystemError(), 12u);
  EXPECT_EQ(copy.GetTime(), original.GetTime());
}

// Taken entries given back serve later Adds: what those Adds list is theirs alone, never a
// rest of the recycled entry (its info, its text, a text made while a formatter was set).
TEST_F(ErrorListTest, RecycledEntriesCarryNothingOfTheirPast) {
  list.SetGuiTextFormatter([](const Error& e, std::string& text) { text += "text of " + e.GetInfo(); });
  for (int i = 0; i < 3; ++i) list.Add(Error(7, std::string(300, 'a'), Error::INFO));
  list.Add(Error(8, std::string(2000, 'b'), Error::INFO));  // too large to be kept for reuse
  std::vector<ErrorList::Taken> taken = list.TakeAllWithTexts();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[3].guiText, "text of " + std::string(2000, 'b'));
  list.Recycle(std::move(taken));

  struct Case {
    std::string info;
    bool formatter;
  };
  const std::vector<Case> cases = {{"short", true}, {"", true}, {"no formatter", false}, {std::string(40, 'c'), true},
                                   {"fifth", true}};
  for (const Case& c : cases) {
    list.SetGuiTextFormatter(c.formatter ? [](const Error& e, std::string& text) { text += "text of " + e.GetInfo(); }
                                         : ErrorList::GuiTextFormatter(nullptr));
    list.Add(Error(9, c.info, Error::INFO));
  }
  list.SetGuiTextFormatter(nullptr);
  taken = list.TakeAllWithTexts();
  ASSERT_EQ(taken.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(taken[i].error.GetCode(), 9);
    EXPECT_EQ(taken[i].error.GetInfo(), cases[i].info);
    EXPECT_EQ(taken[i].guiText, cases[i].formatter ? "text of " + cases[i].info : "");
  }
  // The list still keeps at most 501 entries when every Add reuses a recycled one.
  list.Recycle(std::move(taken));
  for (int i = 0; i < 600; ++i) list.Add(Entry(i));
  EXPECT_EQ(list.Count(), ErrorList::kCapacity + 1);
}

TEST_F(ErrorListTest, ReportsReachTheProcessList) {
  CountingObserver observer;
  ErrorList::Instance().Attach(&observer);
  Error(702, "to the list", Error::WARNING);
  ErrorList::Instance().Detach(&observer);
  EXPECT_EQ(observer.updates.load(), 1);
  ASSERT_EQ(ErrorList::Instance().Count(), 1u);
  EXPECT_EQ(ErrorList::Instance().Snapshot()[0].GetInfo(), "to the list");
}

// Two threads reporting at the same time: every line whole, none lost, none interleaved;
// the list stops at 501 while an observer, attached meanwhile, is told of every report.
TEST_F(ErrorListTest, TwoThreadsReportingLeaveWholeLines) {
  constexpr int kPerThread = 10000;
  CountingObserver observer;
  std::atomic<bool> go{false};
  auto reporter = [&](int thread) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) Error(Error::INFO, 100 + thread, -1, "thread %d line %d", thread, i);
  };
  std::thread a(reporter, 1);
  std::thread b(reporter, 2);
  ErrorList::Instance().Attach(&observer);
  go = true;
  a.join();
  b.join();
  ErrorList::Instance().Detach(&observer);

  EXPECT_EQ(ErrorList::Instance().Count(), ErrorList::kCapacity + 1);
  EXPECT_GE(observer.updates.load(), 1);

  const std::string contents = TestEnvironment::ReadFile(env.ErrLogPath());
  ASSERT_FALSE(contents.empty());
  EXPECT_EQ(contents.back(), '\n');
  const std::regex line("INFO: {10}\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d {4}10([12]):   Info: thread \\1 line (\\d+)");
  std::set<std::pair<int, int>> seen;
  size_t lines = 0;
  size_t start = 0;
  while (start < contents.size()) {
    const size_t end = contents.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string text = contents.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << "line " << lines << ": " << text;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 2u * kPerThread);
  EXPECT_EQ(seen.size(), 2u * kPerThread);
}

}  // namespace
