/*
 * Drives engines through scripts on a manual clock and compares the states reached, the errors
 * reported and the log lines written with expected values. RunScript is the common path: it
 * applies each step to the engine, records the state name after each cycle and then advances the
 * clock by 100 ms. Case tables pair a function that builds the states with a script and the
 * expected visits, while callbacks record what they saw in a Probe. An engine has to be linked
 * before its script runs, since an unlinked one ignores cycles.
 */
#include "automation/framework/ProcessEngine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "automation/framework/AutomationLog.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Cycles are 100 ms apart, so time-outs are noticed on this grid: one that expires after 3000 is
// seen at 3100.
constexpr int64_t kCycleMs = 100;
// The manual clock's wall time starts at 01.01.2026 00:00:00 (UTC in the test environment).
const char kLogPath[] = "logs/AutomationLogFile01.txt";

// What a program's callbacks remember and read.
struct Probe {
  int actions = 0;
  int onTrue = 0;
  int onFalse = 0;
  bool input = false;
  std::vector<int> cyclesSeen;     // cyclesInState as the action saw it
  std::vector<int> switchResults;  // answered in order, the last one repeated
  size_t switchIndex = 0;

  // Needs at least one entry in switchResults: on an empty vector size() - 1 wraps and the index 0
  // would be out of range. With {5, -1, 2} the fourth call answers 2 again.
  int NextSwitch() {
    const int r = switchResults[std::min(switchIndex, switchResults.size() - 1)];
    ++switchIndex;
    return r;
  }
};

// A script step between the cycles of a run.
struct Step {
  // The kinds other than kCycles and kWait ignore count.
  enum Kind { kCycles, kPause, kResume, kAbort, kResetAbort, kRestart, kWait } kind;
  int count = 1;  // cycles, or milliseconds for kWait
};
Step Cycles(int n) { return {Step::kCycles, n}; }
const Step kPause{Step::kPause};
const Step kResume{Step::kResume};
const Step kAbort{Step::kAbort};
const Step kResetAbort{Step::kResetAbort};
const Step kRestart{Step::kRestart};
Step Wait(int ms) { return {Step::kWait, ms}; }

// "A A A B": n times each name.
std::string Visits(std::initializer_list<std::pair<const char*, int>> runs) {
  // Uses the same single-space separator as RunScript, so the two strings can be compared
  // directly.
  std::string text;
  for (const auto& [name, n] : runs)
    for (int i = 0; i < n; ++i) text += (text.empty() ? "" : " ") + std::string(name);
  return text;
}

// Runs a script: each cycle is followed by one step of the clock, and the state the cycle
// left the engine in is recorded.
std::string RunScript(ProcessEngine& engine, platform::ManualClock& clock, const std::vector<Step>& script) {
  std::string visits;
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::kCycles:
        for (int i = 0; i < step.count; ++i) {
          engine.RunCycle();
          visits += (visits.empty() ? "" : " ") + engine.GetCurrentStateName();
          // Advancing after the cycle puts the first cycle at the current time and the nth (n - 1)
          // * 100 ms later. A pause that follows Cycles(2) therefore begins at 200, not at 100.
          clock.Advance(kCycleMs);
        }
        break;
      case Step::kPause: engine.SetPause(true); break;
      case Step::kResume: engine.SetPause(false); break;
      case Step::kAbort: engine.Abort(); break;
      case Step::kResetAbort: engine.ResetAbort(); break;
      case Step::kRestart: engine.Restart(); break;
      case Step::kWait: clock.Advance(step.count); break;
    }
  }
  return visits;
}

// A state whose condition never holds: it stays until something else moves it.
void AddWaitingState(ProcessEngine& e, const std::string& name) {
  // No false successor is named, so linking resolves it to the state itself and each failed
  // condition counts as a stay. Tests may replace the condition afterwards through LastState.
  e.AddState(name, false);
  e.LastState().SetCondition([] { return false; });
}

// A module's engine with the time log on and its state entries counted.
class MagazineEngine : public ProcessEngine {
 public:
  // The name is printed in the finish lines, which the log tests compare as whole lines.
  MagazineEngine() { engineName = "Magazine"; }
  int entered = 0;
  bool timeLog = true;

 protected:
  // Counts accepted changes; stays and changes refused by a pause do not reach this hook.
  void OnStateEntered() override { ++entered; }
  bool IsTimeLogActive() override { return timeLog; }
};

class ProcessEngineTest : public ::testing::Test {
 protected:
  // Returns 0 when the operation throws nothing, so a comparison with 2029 then fails. The FATAL
  // level is checked here for all callers, and text may be null when the wording does not matter.
  static int32_t BuildErrorCode(const std::function<void()>& op, std::string* text) {
    try {
      op();
    } catch (const Error& e) {
      if (text != nullptr) *text = e.GetInfo();
      EXPECT_EQ(e.GetLevel() & Error::FATAL, Error::FATAL);
      return e.GetCode();
    }
    return 0;
  }

  // The automation log's lines after a run.
  std::vector<std::string> RunAndReadLog(ProcessEngine& engine, const std::vector<Step>& script) {
    // The visit string is dropped here; these tests judge the run by its log lines alone.
    RunScript(engine, env.Clock(), script);
    return TestEnvironment::ReadLines(kLogPath);
  }

  TestEnvironment env;
};

// ---- building and linking -------------------------------------------------------------

TEST_F(ProcessEngineTest, LinkRefusesBrokenTablesAndStaysUnlinked) {
  // Long enough to force the cut: the text before the name, up to and including the quote, takes 9
  // characters, so 91 of the 150 x's remain in the message.
  const std::string longName(150, 'x');
  struct Case {
    const char* what;
    std::function<void(ProcessEngine&)> build;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty table", [](ProcessEngine&) {}, "Process without states !!!"},
      {"name twice", [](ProcessEngine& e) { e.AddState("A"); e.AddState("B"); e.AddState("B"); },
       "state <B> double defined !!"},
      {"first repeated name in table order",
       [](ProcessEngine& e) { e.AddState("A"); e.AddState("B"); e.AddState("B"); e.AddState("A"); },
       "state <A> double defined !!"},
      {"missing successor",
       [](ProcessEngine& e) {
         // The message carries the zero-based table index, so the fourth state is reported as 3
         // although its GetNumber would be 4.
         for (const char* n : {"S0", "S1", "S2", "S3"}) e.AddState(n);
         e.LastState().AddTrueNextState("Nowhere");
       },
       "state 3 \"S3\" ,cannot be linked to another state"},
      {"missing switch successor of a middle state",
       [](ProcessEngine& e) {
         // The fault sits in row 1 of 3, which shows that switch successors are resolved for each
         // row and not just for the last one.
         e.AddState("S0");
         e.AddState("S1");
         e.LastState().AddSwitchNextState("s0", 4);  // names compare case-sensitively
         e.AddState("S2");
       },
       "state 1 \"S1\" ,cannot be linked to another state"},
      {"long name cut at 100 characters",
       [&](ProcessEngine& e) {
         e.AddState(longName);
         // The error successor goes through the same lookup as the others, so an unknown name
         // there also stops the link.
         e.LastState().AddErrorState(100, "Nowhere");
       },
       ("state 0 \"" + longName + "\" ,cannot be linked to another state").substr(0, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessEngine engine;
    // The hook runs in each linked cycle whatever the state defines, so a count of 0 shows that
    // RunCycle returned at its linked_ check. For the empty table that check also prevents an
    // access to a missing state 0.
    int hooks = 0;
    engine.SetCycleHook([&] { ++hooks; });
    c.build(engine);
    std::string text;
    EXPECT_EQ(BuildErrorCode([&] { engine.LinkStates(); }, &text), 2029);
    EXPECT_EQ(text, c.text);
    EXPECT_FALSE(engine.IsLinked());
    engine.RunCycle();  // an unusable table is never cycled
    EXPECT_EQ(hooks, 0);
  }
}

TEST_F(ProcessEngineTest, TableHoldsAtMost1200States) {
  ProcessEngine engine;
  // Indices 0 to 1199 fill the table exactly; the state numbers run from 1 to 1200.
  for (int i = 0; i < ProcessEngine::kMaxStates; ++i) engine.AddState("S" + std::to_string(i));
  std::string text;
  EXPECT_EQ(BuildErrorCode([&] { engine.AddState("one too many"); }, &text), 2029);
  EXPECT_EQ(text, "Adding Automation States failed, too many states");
  EXPECT_EQ(engine.StateCount(), 1200);
  EXPECT_EQ(engine.LastState().GetName(), "S1199");
  EXPECT_EQ(engine.LastState().GetNumber(), 1200);
  // The refused call has not damaged the table: it still links, and S0, having no condition, moves
  // on to S1.
  engine.LinkStates();
  engine.RunCycle();
  EXPECT_EQ(engine.GetCurrentStateName(), "S1");
}

TEST_F(ProcessEngineTest, SecondSuccessorIsRefusedAndTheFirstStays) {
  // Table "X", "First", "Second": X names First, then tries Second; the run shows which won.
  struct Case {
    const char* what;
    std::function<void(ProcessState&)> first;
    std::function<void(ProcessState&)> second;
    const char* text;
    const char* visits;
  };
  // Two cycles are enough to tell the successors apart: X normally leaves on the first, and the
  // waiting state it reached stays for the second.
  const std::vector<Case> cases = {
      {"true", [](ProcessState& s) { s.AddTrueNextState("First"); },
       [](ProcessState& s) { s.AddTrueNextState("Second"); }, "Adding TrueNextState failed, double defined !!", "First First"},
      {"false",
       [](ProcessState& s) {
         s.SetCondition([] { return false; });
         s.AddFalseNextState("First");
       },
       [](ProcessState& s) { s.AddFalseNextState("Second"); }, "Adding FalseNextState failed, double defined !!", "First First"},
      {"interrupt", [](ProcessState& s) { s.AddInterrupt([] { return true; }, "First"); },
       [](ProcessState& s) { s.AddInterrupt([] { return false; }, "Second"); },
       "Adding Interrupt to State failed, double defined !!", "First First"},
      {"error",
       [](ProcessState& s) {
         s.SetCondition([] { return false; });
         // The deadline is 1 ms after the cycle at 0, so X stays there and leaves in the cycle at
         // 100. Had the second call's 60000 ms been taken, X would still be current.
         s.AddErrorState(0, "First");
       },
       [](ProcessState& s) { s.AddErrorState(60000, "Second"); }, "Adding ErrorState failed, double defined !!",
       "X First"},  // the 1 ms time-out stays too
      {"switch",
       [](ProcessState& s) {
         // The constant result 2 picks the one switch slot that both calls try to fill.
         s.SetSwitchCondition([] { return 2; });
         s.AddSwitchNextState("First", 2);
       },
       [](ProcessState& s) { s.AddSwitchNextState("Second", 2); },
       "Adding SwitchNextState failed, double defined !!", "First First"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessEngine engine;
    engine.AddState("X");
    c.first(engine.LastState());
    std::string text;
    // The second call must throw before it stores anything, because the same engine is then
    // completed, linked and run.
    EXPECT_EQ(BuildErrorCode([&] { c.second(engine.LastState()); }, &text), 2029);
    EXPECT_EQ(text, c.text);
    AddWaitingState(engine, "First");
    AddWaitingState(engine, "Second");
    engine.LinkStates();
    EXPECT_EQ(RunScript(engine, env.Clock(), {Cycles(2)}), c.visits);
  }
}

TEST_F(ProcessEngineTest, OutOfRangeSwitchIndexAndTimerNumbersChangeNothing) {
  // The time log is on, so a stop that was wrongly kept would write a line and create the log
  // file.
  MagazineEngine engine;
  engine.AddState("A");
  ProcessState& a = engine.LastState();
  // "Nowhere" names no state. A stored entry would make LinkStates throw, so the successful link
  // proves that indices 5 and -1 were dropped.
  a.AddSwitchNextState("Nowhere", 5);
  a.AddSwitchNextState("Nowhere", -1);
  a.StartTimer(10);
  a.StartTimer(-1);
  a.StopTimer(10, "T10");
  a.StopTimer(-1, "T-1");
  a.AddSwitchNextState("B", 4);  // index 4 is still free
  engine.AddState("B");
  EXPECT_NO_THROW(engine.LinkStates());
  // A and B have no condition and leave on each cycle; B is the last row and wraps round to A.
  EXPECT_EQ(RunScript(engine, env.Clock(), {Cycles(3)}), "B A B");
  EXPECT_FALSE(std::filesystem::exists(kLogPath)) << "no timer line without a valid timer";
}

TEST_F(ProcessEngineTest, LastStateWithoutStatesIsABuildError) {
  ProcessEngine engine;
  EXPECT_EQ(BuildErrorCode([&] { engine.LastState(); }, nullptr), 2029);
}

TEST_F(ProcessEngineTest, EmptyUnlinkedOrRelinkFailedEngineDoesNothing) {
  ProcessEngine empty;
  // On an empty table Restart leaves the index at 0, and the name lookup answers with an empty
  // string instead of reading a state.
  empty.Restart();
  empty.RunCycle();
  EXPECT_EQ(empty.GetCurrentStateName(), "");

  ProcessEngine engine;
  int actions = 0;
  engine.AddState("A");
  engine.LastState().SetAction([&] { ++actions; });
  engine.AddState("B");
  // The action would run in any linked cycle, so the count shows that nothing of the state is
  // executed before LinkStates.
  engine.RunCycle();  // not linked yet
  EXPECT_EQ(actions, 0);
  engine.LinkStates();
  engine.RunCycle();
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(engine.GetCurrentStateName(), "B");

  // AddState alone unlinks the engine, and the failed link keeps it so. The current state stays B
  // because neither call touches the index.
  engine.AddState("A");  // a second build: duplicates the name
  EXPECT_FALSE(engine.IsLinked());
  EXPECT_EQ(BuildErrorCode([&] { engine.LinkStates(); }, nullptr), 2029);
  engine.RunCycle();
  EXPECT_EQ(engine.GetCurrentStateName(), "B");
}

// ---- running ---------------------------------------------------------------------------

// A waits with a time-out into E, which waits for ever.
std::function<void(ProcessEngine&, Probe&)> WaitingWithTimeout(uint32_t timeoutMs) {
  // The time-out is captured by value because the returned function outlives this call. With 0 the
  // deadline becomes 1 ms after entry, so the cycle at 100 already takes the error successor.
  return [timeoutMs](ProcessEngine& e, Probe&) {
    AddWaitingState(e, "A");
    e.LastState().AddErrorState(timeoutMs, "E");
    AddWaitingState(e, "E");
  };
}

struct RunCase {
  // Shown through SCOPED_TRACE, so a failure names the program it belongs to.
  const char* what;
  std::function<void(ProcessEngine&, Probe&)> build;
  std::vector<Step> script;
  std::string visits;
  std::function<void(ProcessEngine&, Probe&)> check;  // optional
};

TEST_F(ProcessEngineTest, ProgramsRunCycleByCycle) {
  // The nth name in visits is the state after the nth cycle, not the one that ran in it. A 61
  // times and then E thus means that the cycle at 6100, the 62nd, took the time-out.
  const std::vector<RunCase> cases = {
      {"last state continues with the first; plain states leave on their first cycle",
       [](ProcessEngine& e, Probe&) {
         for (const char* n : {"A", "B", "C"}) e.AddState(n);
       },
       {Cycles(4)}, "B C A B", nullptr},

      {"switch 5 and -1 stay uncounted, 2 takes switch successor 2",
       [](ProcessEngine& e, Probe& p) {
         p.switchResults = {5, -1, 2};
         e.AddState("A");
         // The action runs before the cycle is counted, so it records the stays completed so far.
         e.LastState().SetAction([&] { p.cyclesSeen.push_back(e.cyclesInState); });
         e.LastState().SetSwitchCondition([&] { return p.NextSwitch(); });
         e.LastState().AddSwitchNextState("C", 2);
         // B lies between A and C, so arriving in C shows that the switch successor was taken and
         // not the next row.
         AddWaitingState(e, "B");
         AddWaitingState(e, "C");
       },
       {Cycles(3)}, "A A C",
       [](ProcessEngine&, Probe& p) { EXPECT_EQ(p.cyclesSeen, (std::vector<int>{0, 0, 0})); }},

      {"switch 0 without a successor stays and counts",
       [](ProcessEngine& e, Probe& p) {
         e.AddState("A");
         e.LastState().SetAction([&] { p.cyclesSeen.push_back(e.cyclesInState); });
         // Slot 0 has no name and resolves to A itself. The result is still in range, so the cycle
         // reaches OnStateChange and is counted, unlike results 5 and -1.
         e.LastState().SetSwitchCondition([] { return 0; });
         e.AddState("B");
       },
       {Cycles(3)}, "A A A",
       [](ProcessEngine&, Probe& p) { EXPECT_EQ(p.cyclesSeen, (std::vector<int>{0, 1, 2})); }},

      {"input must hold for ten consecutive cycles",
       [](ProcessEngine& e, Probe& p) {
         e.AddState("A");
         e.LastState().SetAction([&] {
           const bool input = p.actions++ != 5;  // drops once, in cycle 6
           // Cycle 6 sets the count to 0 before the condition is tested and ends with 1. Cycle 7
           // therefore sees 1 and cycle 16 sees 10, where A leaves after 15 recorded visits.
           if (!input) e.cyclesInState = 0;
         });
         e.LastState().SetCondition([&] { return e.cyclesInState >= 10; });
         AddWaitingState(e, "B");
       },
       {Cycles(17)}, Visits({{"A", 15}, {"B", 2}}), nullptr},

      {"AddErrorState(0) leaves on the second cycle",
       WaitingWithTimeout(0),
       {Cycles(3)}, "A E E",
       [](ProcessEngine& e, Probe&) { EXPECT_TRUE(e.IsAbortHandled()); }},

      {"a pause of 5000 ms 200 ms after entry extends a 1000 ms time-out",
       WaitingWithTimeout(1000),
       // Entry at 0; the pause lasts from 200 to 5200; the time-out expires after 6000.
       {Cycles(2), kPause, Cycles(50), kResume, Cycles(10)}, Visits({{"A", 61}, {"E", 1}}), nullptr},

      {"two pauses of 1000 ms add up",
       WaitingWithTimeout(1000),
       // Pauses 200..1200 and 1500..2500: the time-out expires after 3000, seen at 3100.
       {Cycles(2), kPause, Cycles(10), kResume, Cycles(3), kPause, Cycles(10), kResume, Cycles(7)},
       Visits({{"A", 31}, {"E", 1}}), nullptr},

      {"pause and resume without a cycle in between still count",
       WaitingWithTimeout(1000),
       // Deadline 1000 + 3000 paused: seen at 4100.
       {Cycles(1), kPause, Wait(3000), kResume, Cycles(11)}, Visits({{"A", 11}, {"E", 1}}), nullptr},

      {"a pause running into a leave-while-paused change counts for the new state from its entry",
       [](ProcessEngine& e, Probe&) {
         // A may leave during the pause, and on that change the pause start moves to 5000. If it
         // stayed at 0, the wait in A would be added as well and B would time out 5000 ms later.
         e.AddState("A", true);
         AddWaitingState(e, "B");
         e.LastState().AddErrorState(1000, "E");
         AddWaitingState(e, "E");
       },
       // Paused from 0; A leaves at 5000, B arms at 5100; resumed at 8000; 5100 + 1000 + 3000.
       {kPause, Wait(5000), Cycles(30), kResume, Cycles(13)}, Visits({{"B", 42}, {"E", 1}}), nullptr},

      {"a condition turning true during a pause: on-true runs, the change waits for the resume",
       [](ProcessEngine& e, Probe& p) {
         e.AddState("A");
         // Counted before the condition reads it: cycle 1 fails with 1, while cycles 2 to 4 hold
         // but are refused, because A was added without permission to leave while paused.
         e.LastState().SetAction([&] { ++p.actions; });
         e.LastState().SetCondition([&] { return p.actions >= 2; });
         e.LastState().SetOnTrue([&] { ++p.onTrue; });
         e.LastState().SetOnFalse([&] { ++p.onFalse; });
         AddWaitingState(e, "B");
       },
       {kPause, Cycles(4), kResume, Cycles(1)}, Visits({{"A", 4}, {"B", 1}}),
       [](ProcessEngine& e, Probe& p) {
         EXPECT_EQ(p.onFalse, 1);
         EXPECT_EQ(p.onTrue, 4);  // three refused changes and the accepted one
         // The accepted change resets the count; the cycle that leaves A is not charged to B.
         EXPECT_EQ(e.cyclesInState, 0);
       }},

      {"abort without error successor reports, stays and runs on normally",
       [](ProcessEngine& e, Probe& p) {
         AddWaitingState(e, "A");
         e.LastState().SetAction([&] { p.cyclesSeen.push_back(e.cyclesInState); });
         // An abort uses the time-out message as well. A has no time-out, so the one report can
         // come from nowhere but the abort.
         e.LastState().SetTimeoutMessage(4711, "A aborted", Error::WARNING);
       },
       {Cycles(1), kAbort, Cycles(3)}, "A A A A",
       [](ProcessEngine& e, Probe& p) {
         const auto reports = TestEnvironment::ListEntries(4711);
         ASSERT_EQ(reports.size(), 1u);
         EXPECT_EQ(reports[0].GetInfo(), "A aborted");
         EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
         EXPECT_TRUE(e.IsAborted());
         EXPECT_TRUE(e.IsAbortHandled());
         // The cycle that handles the abort resolves to A itself and is counted like any other
         // stay.
         EXPECT_EQ(p.cyclesSeen, (std::vector<int>{0, 1, 2, 3}));
       }},

      {"Abort, ResetAbort, Abort leaves for the error successor twice",
       [](ProcessEngine& e, Probe&) {
         AddWaitingState(e, "A");
         e.LastState().AddErrorState(60000, "E");
         e.AddState("E");
         // E returns to A on its next cycle while the request is still set. A then stays, because
         // abortHandled_ blocks a second exit until ResetAbort clears it.
         e.LastState().AddTrueNextState("A");
       },
       {Cycles(1), kAbort, Cycles(3), kResetAbort, Cycles(1), kAbort, Cycles(2)}, "A E A A A E A",
       [](ProcessEngine& e, Probe&) { EXPECT_TRUE(e.IsAbortHandled()); }},

      {"an abort after a time-out without ResetAbort does not move",
       [](ProcessEngine& e, Probe&) {
         AddWaitingState(e, "A");
         // The cycle at 100 is not yet past the deadline of 100, so A leaves at 200 and the
         // time-out marks the abort as handled.
         e.LastState().AddErrorState(100, "E");
         AddWaitingState(e, "E");
         // E's error successor is A, so an abort that was acted on again would show up as an A in
         // the visits.
         e.LastState().AddErrorState(60000, "A");
       },
       {Cycles(3), kAbort, Cycles(3)}, "A A E E E E",
       [](ProcessEngine& e, Probe&) { EXPECT_TRUE(e.IsAborted()); }},

      {"an interrupt beats an expired time-out and leaves abortHandled alone",
       [](ProcessEngine& e, Probe& p) {
         AddWaitingState(e, "A");
         e.LastState().SetAction([&] { ++p.actions; });
         e.LastState().AddErrorState(100, "E");
         // Becomes true in cycle 3 at 200, the same cycle that finds the deadline of 100 expired,
         // so both compete and the order of the checks decides.
         e.LastState().AddInterrupt([&] { return p.actions >= 3; }, "I");
         AddWaitingState(e, "E");
         AddWaitingState(e, "I");
       },
       {Cycles(3)}, "A A I",
       [](ProcessEngine& e, Probe&) { EXPECT_FALSE(e.IsAbortHandled()); }},

      {"an interrupt beats an abort request",
       [](ProcessEngine& e, Probe&) {
         AddWaitingState(e, "A");
         e.LastState().AddErrorState(60000, "E");
         e.LastState().AddInterrupt([] { return true; }, "I");
         AddWaitingState(e, "E");
         AddWaitingState(e, "I");
       },
       {kAbort, Cycles(2)}, "I I",
       [](ProcessEngine& e, Probe&) { EXPECT_TRUE(e.IsAbortHandled()) << "I took the request"; }},

      {"Restart jumps to the first state and keeps the armed time-out",
       [](ProcessEngine& e, Probe& p) {
         e.AddState("A");
         // A's successor B equals the active state, so its cycle after the restart counts as a
         // stay in B and the deadline of 400 survives. The cycle at 400 is not past it; the one at
         // 500 leaves for E.
         e.LastState().SetAction([&] { ++p.actions; });
         AddWaitingState(e, "B");
         e.LastState().AddErrorState(300, "E");
         AddWaitingState(e, "E");
       },
       // B armed at 100 (deadline 400); after the restart A runs at 300 and "stays" in B.
       {Cycles(3), kRestart, Cycles(3)}, "B B B B B E",
       [](ProcessEngine&, Probe& p) { EXPECT_EQ(p.actions, 2); }},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The error list is shared by the whole process, and some checks count its entries, so reports
    // of an earlier case must go.
    ErrorList::Instance().Clear();
    // The clock runs on from case to case. That does no harm, because an engine takes its times
    // from its own first cycle onwards.
    ProcessEngine engine;
    // The callbacks keep references to the probe and the engine, so both must live until the
    // script and the check are done.
    Probe probe;
    c.build(engine, probe);
    engine.LinkStates();
    EXPECT_EQ(RunScript(engine, env.Clock(), c.script), c.visits);
    if (c.check) c.check(engine, probe);
  }
}

TEST_F(ProcessEngineTest, MessagesAreReportedWithTheirLevels) {
  ProcessEngine engine;
  bool condition = false;
  engine.AddState("A");
  ProcessState& a = engine.LastState();
  a.SetMessage(5001, "in A", Error::INFO);
  // Captured by reference, so the test can switch A's branch between two scripts without building
  // the table again.
  a.SetCondition([&] { return condition; });
  a.SetTrueMessage(5002, "A true", Error::WARNING);
  a.SetFalseMessage(5003, "A false", Error::FATAL);
  // A has no time-out and no abort is requested, so this message must not appear.
  a.SetTimeoutMessage(5004, "never", Error::FATAL);
  engine.AddState("B");  // no condition: its true message counts
  engine.LastState().SetTrueMessage(5005, "B true", Error::INFO);
  engine.LastState().SetMessage(0, "code 0 is silent", Error::FATAL);
  // A state without a condition counts as true, so its false branch and this message are not
  // reached.
  engine.LastState().SetFalseMessage(5006, "B has no condition", Error::FATAL);
  engine.AddState("C");
  engine.LastState().SetMessage(5007, "replaced", Error::FATAL);
  // A message may be set again, unlike a successor name, and the last call wins. The code -1 then
  // silences the state.
  engine.LastState().SetMessage(-1, "no message", Error::FATAL);
  engine.LinkStates();

  // A's own message is reported in both of these cycles and once more when it leaves, which gives
  // the count of 3 for 5001.
  RunScript(engine, env.Clock(), {Cycles(2)});  // A false twice
  condition = true;
  RunScript(engine, env.Clock(), {Cycles(3)});  // A true, B, C

  struct Expect {
    int32_t code;
    size_t count;
    uint32_t level;
    const char* info;
  };
  for (const Expect& x : std::vector<Expect>{{5001, 3, Error::INFO, "in A"},
                                             {5002, 1, Error::WARNING, "A true"},
                                             {5003, 2, Error::FATAL, "A false"},
                                             {5004, 0, 0, ""},
                                             {5005, 1, Error::INFO, "B true"},
                                             {5006, 0, 0, ""},
                                             {5007, 0, 0, ""}}) {
    SCOPED_TRACE(x.code);
    const auto reports = TestEnvironment::ListEntries(x.code);
    ASSERT_EQ(reports.size(), x.count);
    // Rows with a count of 0 have nothing to loop over, so their level and text are not compared.
    for (const Error& r : reports) {
      EXPECT_EQ(r.GetLevel(), x.level);
      EXPECT_EQ(r.GetInfo(), x.info);
    }
  }
}

TEST_F(ProcessEngineTest, OnStateEnteredRunsOncePerAcceptedChange) {
  MagazineEngine engine;
  // The entry hook does not depend on the time log, so it must be called with the log off as well.
  engine.timeLog = false;
  engine.AddState("A");
  engine.AddState("B");
  // B sees the counts 0, 1 and 2 and leaves on its third cycle.
  engine.LastState().SetCondition([&] { return engine.cyclesInState >= 2; });
  engine.LastState().AddTrueNextState("A");
  engine.LinkStates();
  // A->B, B, B, B->A, A->B (3 changes); paused: B stays twice, B->A refused twice.
  EXPECT_EQ(RunScript(engine, env.Clock(), {Cycles(5), kPause, Cycles(4)}), "B B B A B B B B B");
  EXPECT_EQ(engine.entered, 3);
  // Refused changes left the count at 2, so the condition still holds and the first cycle after
  // the resume leaves at once.
  EXPECT_EQ(RunScript(engine, env.Clock(), {kResume, Cycles(1)}), "A");
  EXPECT_EQ(engine.entered, 4);
}

// ---- the time log ----------------------------------------------------------------------

TEST_F(ProcessEngineTest, TimerAndFinishLinesGoToTheDailyAutomationLog) {
  MagazineEngine engine;
  engine.AddState("A");  // timer 3 starts here, at 0, and only then
  engine.LastState().StartTimer(3);
  // A's later cycles see counts of 1 and 2, so they do not start timer 3 again and its span still
  // begins at 0.
  engine.LastState().SetCondition([&] { return engine.cyclesInState >= 2; });  // 0 .. 200
  engine.AddState("B");
  // B has neither a log message nor a timer to stop, so it leaves no line, although timer 3 runs
  // on through it.
  engine.LastState().SetCondition([&] { return engine.cyclesInState >= 18; });  // 300 .. 2100
  engine.AddState("C");
  // C leaves at 2500, which is the moment timer 3 is read: 2500 - 0 gives 2.500 s.
  engine.LastState().SetCondition([&] { return engine.cyclesInState >= 3; });  // 2200 .. 2500
  engine.LastState().StopTimer(3, "T3");
  // Timer 4 was not started, so this stop gives the complaint. Timers are handled in ascending
  // number, which puts it after the line for timer 3.
  engine.LastState().StopTimer(4, "T4");
  engine.AddState("S");  // entered at 2500, left at 3500
  // Entry is the time of the cycle that left C, 2500, while S's first own cycle runs at 2600. Its
  // tenth cycle at 3500 sees the count 9, so the span is 1.000 s.
  engine.LastState().SetCondition([&] { return engine.cyclesInState >= 9; });
  engine.LastState().SetLogMessage("m");
  AddWaitingState(engine, "End");
  engine.LinkStates();

  EXPECT_EQ(RunAndReadLog(engine, {Cycles(40)}),
            (std::vector<std::string>{
                "01.01.2026 00:00:02,Timer 3: T3. Time: <  2.500> s (From state <A> until state <C>)",
                "01.01.2026 00:00:02,StopTimer 4 without StartTimer !!!",
                "01.01.2026 00:00:03,\tMagazine\tFinished state \"S\"\tMessage: m\tTime span(s):\t  1.000",
            }));
}

TEST_F(ProcessEngineTest, UncountedFirstCyclesRestartTheirTimers) {
  MagazineEngine engine;
  engine.AddState("A");
  engine.LastState().StartTimer(1);
  int calls = 0;
  // The first three results are out of range and leave the count at 0, so each following cycle
  // still looks like a first one to the timer code. The fourth call answers 0 and takes slot 0.
  engine.LastState().SetSwitchCondition([&] { return ++calls < 4 ? 5 : 0; });
  engine.LastState().AddSwitchNextState("B", 0);
  engine.AddState("B");
  // B has no condition and leaves on its first cycle at 400, so the timer restarted at 300 shows
  // 0.100 s and not the 0.400 s since A's first cycle.
  engine.LastState().StopTimer(1, "T1");
  AddWaitingState(engine, "End");
  engine.LinkStates();
  // A at 0, 100, 200 uncounted, at 300 the timer starts again and A leaves; B leaves at 400.
  EXPECT_EQ(RunAndReadLog(engine, {Cycles(6)}),
            (std::vector<std::string>{
                "01.01.2026 00:00:00,Timer 1: T1. Time: <  0.100> s (From state <A> until state <B>)"}));
}

TEST_F(ProcessEngineTest, TheFirstStateCountsFromTheFirstCycle) {
  MagazineEngine engine;
  AddWaitingState(engine, "First");
  // The counts 0 to 3 fall on 5000 to 5300, so the span is 0.300 s. Measured from the construction
  // of the engine it would be 5.300 s.
  engine.LastState().SetCondition([&] { return engine.cyclesInState >= 3; });
  engine.LastState().SetLogMessage("start");
  AddWaitingState(engine, "End");
  engine.LinkStates();
  env.Clock().Advance(5000);  // the scan starts well after the build
  EXPECT_EQ(RunAndReadLog(engine, {Cycles(5)}),
            (std::vector<std::string>{
                "01.01.2026 00:00:05,\tMagazine\tFinished state \"First\"\tMessage: start\tTime span(s):\t  0.300"}));
}

TEST_F(ProcessEngineTest, LogAllStateTimesGivesEveryStateItsFinishLine) {
  // Written before the engine exists, because the constructor is what reads the setting.
  ASSERT_TRUE(RegistryAccess().WriteDword(AutomationLog::kKey, AutomationLog::kLogAllStateTimes, 1));
  MagazineEngine engine;
  EXPECT_TRUE(engine.LogAllStateTimes());
  engine.AddState("A");
  engine.AddState("B");
  engine.LastState().SetLogMessage("own text");  // a later message replaces the name
  engine.LinkStates();
  // A leaves in the very first cycle, where entry and exit share one clock reading, hence 0.000.
  // Later states are entered in the cycle that left their predecessor, so each spans 0.100.
  EXPECT_EQ(RunAndReadLog(engine, {Cycles(3)}),
            (std::vector<std::string>{
                "01.01.2026 00:00:00,\tMagazine\tFinished state \"A\"\tMessage: A\tTime span(s):\t  0.000",
                "01.01.2026 00:00:00,\tMagazine\tFinished state \"B\"\tMessage: own text\tTime span(s):\t  0.100",
                "01.01.2026 00:00:00,\tMagazine\tFinished state \"A\"\tMessage: A\tTime span(s):\t  0.100",
            }));
}

TEST_F(ProcessEngineTest, WithTheTimeLogOffNoFileIsMade) {
  ASSERT_TRUE(RegistryAccess().WriteDword(AutomationLog::kKey, AutomationLog::kLogAllStateTimes, 1));
  // A plain engine answers false for IsTimeLogActive. The setting gives each state a finish
  // message but does not switch the writing on.
  ProcessEngine engine;
  engine.AddState("A");
  engine.LastState().StartTimer(0);
  engine.AddState("B");
  engine.LastState().StopTimer(0, "T0");
  // Timer 1 was not started; with the log off even the complaint about it stays unwritten.
  engine.LastState().StopTimer(1, "T1");
  engine.LinkStates();
  RunScript(engine, env.Clock(), {Cycles(5)});
  EXPECT_FALSE(std::filesystem::exists("logs/AutomationLogFile01.txt"));
}

TEST_F(ProcessEngineTest, LogAllStateTimesSetting) {
  {
    ProcessEngine engine;  // missing: reported and written back
    EXPECT_FALSE(engine.LogAllStateTimes());
    const auto reports = TestEnvironment::ListEntries(702);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetInfo(), "Automation\\LogAllStateTimes[bool]");
    EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
    // Starts at 99 so that the 0 compared below must have come from the registry.
    uint32_t stored = 99;
    EXPECT_TRUE(RegistryAccess().ReadDword(AutomationLog::kKey, AutomationLog::kLogAllStateTimes, stored, false));
    EXPECT_EQ(stored, 0u);
  }
  // Removes the first report, so the next check sees nothing but what the second construction
  // adds.
  ErrorList::Instance().Clear();
  {
    ProcessEngine engine;  // now present: silent
    EXPECT_TRUE(TestEnvironment::ListEntries(702).empty());
  }
  // A value of the wrong type is reported and left for the service engineer to mend.
  ASSERT_TRUE(RegistryAccess().WriteString(AutomationLog::kKey, AutomationLog::kLogAllStateTimes, "1"));
  {
    ProcessEngine engine;
    // With a value of the wrong type the engine falls back to not logging all state times.
    EXPECT_FALSE(engine.LogAllStateTimes());
    const auto reports = TestEnvironment::ListEntries(702);
    ASSERT_EQ(reports.size(), 1u);
    // The text holds the full key here, unlike the one for a missing value, and the level is
    // WARNING instead of INFO.
    EXPECT_EQ(reports[0].GetInfo(), std::string(AutomationLog::kKey) + "LogAllStateTimes[bool]");
    EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
    std::string text;
    // Reading the value back as a string shows that it was not replaced by a default, as happens
    // when the value is missing.
    EXPECT_TRUE(RegistryAccess().ReadString(AutomationLog::kKey, AutomationLog::kLogAllStateTimes, text, false));
    EXPECT_EQ(text, "1");
  }
}

TEST_F(ProcessEngineTest, TwoEnginesRunTheirOwnTables) {
  // Callbacks reach their own engine through the lambda, never a process-wide pointer;
  // one engine's error state aborts the other.
  ProcessEngine first;
  ProcessEngine second;
  for (ProcessEngine* e : {&first, &second}) {
    AddWaitingState(*e, "Run");
    // The time-out lies far beyond the few cycles run here, so an abort is what moves an engine to
    // Stopped.
    e->LastState().AddErrorState(60000, "Stopped");
    AddWaitingState(*e, "Stopped");
    // The partner is worked out while the table is built and captured by value, so the callback
    // does not depend on the loop variable e.
    e->LastState().SetAction([other = e == &first ? &second : &first] {
      if (!other->IsAborted()) other->Abort();
    });
    e->LinkStates();
  }
  // The first cycle takes the error successor but does not yet run the action of Stopped, so the
  // second engine is still untouched after it.
  first.Abort();
  RunScript(first, env.Clock(), {Cycles(1)});
  EXPECT_EQ(first.GetCurrentStateName(), "Stopped");
  EXPECT_EQ(second.GetCurrentStateName(), "Run");
  RunScript(first, env.Clock(), {Cycles(1)});  // Stopped's action aborts the second engine
  EXPECT_TRUE(second.IsAborted());
  // The request waited in the second engine until its own next cycle; Abort sets a flag and
  // changes no state by itself.
  RunScript(second, env.Clock(), {Cycles(1)});
  EXPECT_EQ(second.GetCurrentStateName(), "Stopped");
}

}  // namespace
