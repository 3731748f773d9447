// The two-party meeting: many rounds of two threads with random delays (both pass the
// same round, soon after the later arrival), the lone caller's bound, a failing second
// step and an abort failing both sides, a first that stays while the second works for it,
// the cancel object, and the judge's WaitForAllHeads over it.
// ORVIX_CONCURRENCY_TEST: two threads meet in every round.
#include "heads/judges/PairRendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "heads/judges/SetPosJudge.h"
#include "platform/Thread.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/ThrownError.h"

namespace {

// Both parties pass within this of the later arrival; sanitizer builds run several times slower.
constexpr std::chrono::milliseconds kPassBound{kSanitizedBuild ? 100 : 50};

using Clock = std::chrono::steady_clock;
using Result = PairRendezvous::Result;

struct Visit {
  Clock::time_point arrived;
  Clock::time_point passed;
  PairRendezvous::Outcome outcome;
};

TEST(PairRendezvousTest, ManyRoundsOfTwoThreadsPassTogether) {
  constexpr int kRounds = 10000;
  PairRendezvous meeting(5000);
  std::vector<Visit> a(kRounds);
  std::vector<Visit> b(kRounds);
  auto party = [&meeting](std::vector<Visit>& visits, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayUs(0, 200);
    for (Visit& v : visits) {
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
      v.arrived = Clock::now();
      v.outcome = meeting.Arrive();
      v.passed = Clock::now();
    }
  };
  std::thread first(party, std::ref(a), 1u);
  std::thread second(party, std::ref(b), 2u);
  first.join();
  second.join();

  int late = 0;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(a[i].outcome.result, Result::Met) << i;
    ASSERT_EQ(b[i].outcome.result, Result::Met) << i;
    // Both in the same round, one as first and one as second: no pass on a stale signal.
    ASSERT_EQ(a[i].outcome.generation, b[i].outcome.generation) << i;
    ASSERT_EQ(a[i].outcome.generation, static_cast<uint64_t>(i + 1)) << i;
    ASSERT_NE(a[i].outcome.role, b[i].outcome.role) << i;
    const Clock::time_point later = std::max(a[i].arrived, b[i].arrived);
    ASSERT_GE(a[i].passed, later) << i;
    ASSERT_GE(b[i].passed, later) << i;
    if (std::max(a[i].passed, b[i].passed) - later > kPassBound) ++late;
  }
  EXPECT_EQ(late, 0);
}

TEST(PairRendezvousTest, ALoneCallerGivesUpAfterItsBound) {
  PairRendezvous meeting(50);
  const Clock::time_point start = Clock::now();
  const PairRendezvous::Outcome outcome = meeting.Arrive();
  EXPECT_EQ(outcome.result, Result::Timeout);
  EXPECT_EQ(outcome.role, PairRendezvous::Role::First);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  // The next caller opens a new round instead of passing on the old one.
  meeting.SetBound(20);
  EXPECT_EQ(meeting.Arrive().result, Result::Timeout);
  EXPECT_EQ(meeting.Generation(), 2u);
}

TEST(PairRendezvousTest, TheSecondsStepRunsWhileTheFirstWaits) {
  PairRendezvous meeting(5000);
  std::atomic<bool> firstPassed{false};
  bool firstWaitingDuringStep = false;
  std::thread first([&] {
    EXPECT_EQ(meeting.Arrive().result, Result::Met);
    firstPassed = true;
  });
  while (meeting.Generation() == 0) std::this_thread::yield();
  const auto outcome = meeting.Arrive([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    firstWaitingDuringStep = !firstPassed.load();
  });
  first.join();
  EXPECT_EQ(outcome.result, Result::Met);
  EXPECT_EQ(outcome.role, PairRendezvous::Role::Second);
  EXPECT_TRUE(firstWaitingDuringStep);
}

TEST(PairRendezvousTest, AFailingStepFailsBothSides) {
  PairRendezvous meeting(5000);
  Result firstResult = Result::Met;
  std::thread first([&] { firstResult = meeting.Arrive().result; });
  while (meeting.Generation() == 0) std::this_thread::yield();
  EXPECT_THROW(meeting.Arrive([] { throw std::runtime_error("step"); }), std::runtime_error);
  first.join();
  EXPECT_EQ(firstResult, Result::Failed);
}

TEST(PairRendezvousTest, TheFirstStaysWhileTheSecondsStepRunsPastItsBound) {
  PairRendezvous meeting(30);
  Result firstResult = Result::Failed;
  std::atomic<bool> stepDone{false};
  bool stepDoneWhenFirstLeft = false;
  std::thread first([&] {
    firstResult = meeting.Arrive().result;
    stepDoneWhenFirstLeft = stepDone.load();
  });
  while (meeting.Generation() == 0) std::this_thread::yield();
  // The step outlasts the first's bound: the first never leaves while it works on its behalf.
  const auto outcome = meeting.Arrive([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stepDone = true;
  });
  first.join();
  EXPECT_EQ(firstResult, Result::Met);
  EXPECT_EQ(outcome.result, Result::Met);
  EXPECT_TRUE(stepDoneWhenFirstLeft);
}

TEST(PairRendezvousTest, AFirstThatLeftIsNeverMetLater) {
  PairRendezvous meeting(30);
  const auto lone = meeting.Arrive();
  EXPECT_EQ(lone.result, Result::Timeout);
  // The next caller opens a round of its own: no step runs for the party that has gone.
  bool stepRan = false;
  const auto late = meeting.Arrive([&] { stepRan = true; });
  EXPECT_EQ(late.role, PairRendezvous::Role::First);
  EXPECT_EQ(late.result, Result::Timeout);
  EXPECT_FALSE(stepRan);
}

TEST(PairRendezvousTest, TheCancelObjectReleasesAWaitingFirstOnce) {
  PairRendezvous meeting(5000);
  platform::Event cancel(platform::Event::Reset::Auto);
  Result firstResult = Result::Met;
  std::thread first([&] { firstResult = meeting.Arrive({}, &cancel).result; });
  while (meeting.Generation() == 0) std::this_thread::yield();
  cancel.Set();
  first.join();
  EXPECT_EQ(firstResult, Result::Cancelled);
  // The signal was consumed and the round closed: the next two callers meet.
  std::thread again([&] { firstResult = meeting.Arrive({}, &cancel).result; });
  while (meeting.Generation() == 1) std::this_thread::yield();
  EXPECT_EQ(meeting.Arrive().result, Result::Met);
  again.join();
  EXPECT_EQ(firstResult, Result::Met);
}

TEST(PairRendezvousTest, AbortFailsTheOpenRound) {
  PairRendezvous meeting(5000);
  Result firstResult = Result::Met;
  std::thread first([&] { firstResult = meeting.Arrive().result; });
  while (meeting.Generation() == 0) std::this_thread::yield();
  meeting.Abort();
  first.join();
  EXPECT_EQ(firstResult, Result::Failed);
}

TEST(PairRendezvousTest, EndingTheWaitingThreadEndsItsWait) {
  PairRendezvous meeting(60000);
  platform::Thread waiter("waiter", [&] {
    meeting.Arrive();
    return 1;
  });
  while (meeting.Generation() == 0) std::this_thread::yield();
  EXPECT_TRUE(waiter.End(0, 2000));
  EXPECT_EQ(waiter.ExitCode(), 0);
}

TEST(SetPosJudgeWaitTest, ALoneHeadFailsWith1303AfterTheShortenedBound) {
  TestEnvironment env;
  SetPosJudge judge;
  EXPECT_EQ(judge.Rendezvous().GetBound(), SetPosJudge::kWaitForAllHeadsMs);
  judge.Rendezvous().SetBound(30);
  auto error = Thrown([&] { judge.WaitForAllHeads(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 1303);
  EXPECT_EQ(error->GetInfo(), "SetPosJudge::WaitForAllHeads() timeout");
  EXPECT_EQ(error->GetLevel(), Error::WARNING);

  judge.Rendezvous().SetBound(5000);
  std::thread other([&] { judge.WaitForAllHeads(); });
  judge.WaitForAllHeads();
  other.join();
}

}  // namespace
